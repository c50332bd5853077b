#pragma once

// Marks a function whose loops vectorise: it is built for the baseline processor and for AVX2
// (without FMA), and the loader picks the version the processor runs. Without fused
// multiply-adds both versions do the same IEEE operations, so the output is the same bit for bit.
#if defined(__GNUC__) && defined(__x86_64__) && ! defined(__clang__)
#define LARKPIN_VECTOR_LOOPS __attribute__ ((target_clones ("avx2", "default")))
#else
#define LARKPIN_VECTOR_LOOPS
#endif
