/*
 * Implements the half-bin real FFT of size N with one complex FFTW transform of size N/2, and the
 * size rule the stretch engine uses. setSize must come first: it plans both FFTW directions on two
 * aligned buffers and fills the twiddle tables. forward runs twiddleIn, the forward plan, then
 * unpack; inverse runs pack, the inverse plan, then twiddleOut. Every call reuses the same member
 * buffers, so one object serves one transform at a time.
 */
#include "stretch/HalfBinRealFft.h"
#include "stretch/VectorLoops.h"

#include "input/AnalysisFft.h"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>
#include <new>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846264338327950288;
}

// p is the smallest power of two reaching wantedSize, capped at 16, then doubled until 8p covers
// it, so q lies in 1 … 8. Examples: 100 gives p = 16 and q = 7 raised to 8, so 128; 300 gives p =
// 64 and q = 5, so 320.
int chooseFftSize (int wantedSize) noexcept
{
    int p = 1;
    while (p < wantedSize && p < 16)
        p *= 2;
    while (8 * p < wantedSize)
        p *= 2;
    int q = (wantedSize + p - 1) / p;
    // Raising to 8 instead of lowering to 6 keeps the result at least wantedSize.
    if (q == 7)
        q = 8;
    return q * p;
}

HalfBinRealFft::~HalfBinRealFft()
{
    release();
}

void HalfBinRealFft::release() noexcept
{
    // FFTW's planner, which also destroys plans, must not run on two threads at once, so both plan
    // creation and destruction run under the mutex from fftwPlannerMutex.
    std::lock_guard<std::mutex> lock (fftwPlannerMutex());
    if (forwardPlan != nullptr)
        fftwf_destroy_plan (static_cast<fftwf_plan> (forwardPlan));
    if (inversePlan != nullptr)
        fftwf_destroy_plan (static_cast<fftwf_plan> (inversePlan));
    fftwf_free (packed);
    fftwf_free (transformed);
    forwardPlan = inversePlan = nullptr;
    packed = transformed = nullptr;
    // With size 0, a later setSize rebuilds even for the same N.
    size = half = 0;
}

void HalfBinRealFft::setSize (int N)
{
    assert (N >= 4 && N % 4 == 0);
    // Nothing is rebuilt, and the buffers keep their contents.
    if (N == size)
        return;
    release();

    const auto M = static_cast<std::size_t> (N / 2);
    {
        std::lock_guard<std::mutex> lock (fftwPlannerMutex());
        packed = fftwf_alloc_real (2 * M);
        transformed = fftwf_alloc_real (2 * M);
        if (packed != nullptr && transformed != nullptr)
        {
            // Estimated rather than measured plans: the same plan, hence the same rounding, in every run.
            auto* in = reinterpret_cast<fftwf_complex*> (packed);
            auto* out = reinterpret_cast<fftwf_complex*> (transformed);
            forwardPlan = fftwf_plan_dft_1d (N / 2, in, out, FFTW_FORWARD, FFTW_ESTIMATE);
            inversePlan = fftwf_plan_dft_1d (N / 2, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
        }
    }
    // Catches a failed allocation, where planning was skipped and the plans are still null, and a
    // failed plan alike; release frees what was obtained and leaves size 0 before the throw.
    if (forwardPlan == nullptr || inversePlan == nullptr)
    {
        release();
        throw std::bad_alloc();
    }
    std::fill_n (packed, 2 * M, 0.0f);
    std::fill_n (transformed, 2 * M, 0.0f);

    size = N;
    half = N / 2;
    preRe.resize (M);
    preIm.resize (M);
    // t[i] gives the even sample n = 2i its half-bin factor e^(−2πi·n·(1/2)/N); the odd sample's
    // remaining factor is folded into w in unpack.
    for (int i = 0; i < half; ++i)
    {
        // Angles in double, rounded to single precision before the single-precision cos / sin.
        const auto angle = static_cast<float> (-2.0 * pi * i / N);
        preRe[static_cast<std::size_t> (i)] = std::cos (angle);
        preIm[static_cast<std::size_t> (i)] = std::sin (angle);
    }
    splitRe.assign (M, 0.0f);
    splitIm.assign (M, 0.0f);
    binsRe.assign (M, 0.0f);
    binsIm.assign (M, 0.0f);
    // Only N/4 + 1 entries: unpack and pack visit i < N/4 and derive bin M − 1 − i from bin i.
    const auto postCount = static_cast<std::size_t> (N / 4 + 1);
    postRe.resize (postCount);
    postIm.resize (postCount);
    for (std::size_t i = 0; i < postCount; ++i)
    {
        const auto angle = static_cast<float> (-2.0 * pi * (static_cast<double> (i) + 0.5) / N - pi / 2.0);
        postRe[i] = std::cos (angle);
        postIm[i] = std::sin (angle);
    }
}

// z[i] = (x[2i] + i·x[2i+1])·t[i], into the transform's input.
LARKPIN_VECTOR_LOOPS void HalfBinRealFft::twiddleIn (const float* __restrict x) noexcept
{
    float* __restrict z = packed;
    const float* __restrict tr = preRe.data();
    const float* __restrict ti = preIm.data();
#pragma GCC ivdep
    for (int i = 0; i < half; ++i)
    {
        const float a = x[2 * i], b = x[2 * i + 1];
        z[2 * i] = a * tr[i] - b * ti[i];
        z[2 * i + 1] = a * ti[i] + b * tr[i];
    }
}

// x[2i] + i·x[2i+1] = result[i]·conj(t[i]), from the transform's output.
LARKPIN_VECTOR_LOOPS void HalfBinRealFft::twiddleOut (float* __restrict x) noexcept
{
    const float* __restrict r = transformed;
    const float* __restrict tr = preRe.data();
    const float* __restrict ti = preIm.data();
#pragma GCC ivdep
    for (int i = 0; i < half; ++i)
    {
        const float rr = r[2 * i], ri = r[2 * i + 1];
        x[2 * i] = rr * tr[i] + ri * ti[i];
        x[2 * i + 1] = ri * tr[i] - rr * ti[i];
    }
}

// Splits the transform Z of the packed input into the transforms of the even and odd samples,
// A and B, and combines them with w = i·u[i] = e^(−2πi(i + 1/2)/N) into the bins. Each pair
// (i, i' = M − 1 − i) is done once. Z is split into real and imaginary arrays first, so that
// the loop vectorises.
LARKPIN_VECTOR_LOOPS void HalfBinRealFft::unpack (float* __restrict Xr, float* __restrict Xi) noexcept
{
    const int M = half;
    const float* __restrict Z = transformed;
    float* __restrict Zr = splitRe.data();
    float* __restrict Zi = splitIm.data();
    for (int i = 0; i < M; ++i)
    {
        Zr[i] = Z[2 * i];
        Zi[i] = Z[2 * i + 1];
    }

    const float* __restrict ur = postRe.data();
    const float* __restrict ui = postIm.data();
#pragma GCC ivdep
    // Because x is real, A at bin j is the conjugate of A at bin i, and likewise B, so A = (Z[i] +
    // conj Z[j]) / 2 and B = (Z[i] − conj Z[j]) / 2i; w at j is −conj(w at i), which gives X[j] =
    // conj(A − w·B). N being a multiple of 4 makes M even, so the pairs cover every bin.
    for (int i = 0; i < M / 2; ++i)
    {
        const int j = M - 1 - i;
        const float Ar = 0.5f * (Zr[i] + Zr[j]), Ai = 0.5f * (Zi[i] - Zi[j]);
        const float Br = 0.5f * (Zi[i] + Zi[j]), Bi = -0.5f * (Zr[i] - Zr[j]);
        const float wr = -ui[i], wi = ur[i];
        const float wBr = wr * Br - wi * Bi, wBi = wr * Bi + wi * Br;
        Xr[i] = Ar + wBr;
        Xi[i] = Ai + wBi;
        Xr[j] = Ar - wBr;
        Xi[j] = -(Ai - wBi);
    }
}

// The exact reverse of unpack: P = X[i] + conj(X[i']) = 2A and Q = X[i] − conj(X[i']) = 2wB
// give back Z[i] = P + i·conj(w)·Q and its partner, interleaved into the transform's input.
LARKPIN_VECTOR_LOOPS void HalfBinRealFft::pack (const float* __restrict re, const float* __restrict im) noexcept
{
    const int M = half;
    float* __restrict zr = splitRe.data();
    float* __restrict zi = splitIm.data();
    const float* __restrict ur = postRe.data();
    const float* __restrict ui = postIm.data();
#pragma GCC ivdep
    for (int i = 0; i < M / 2; ++i)
    {
        const int j = M - 1 - i;
        const float Xr = re[i], Xi = im[i];
        const float Yr = re[j], Yi = im[j];
        // Both are twice the true values, so the packed input is 2Z; the unscaled size-N/2 inverse
        // multiplies by N/2 more, giving the round-trip gain of N.
        const float Pr = Xr + Yr, Pi = Xi - Yi;
        const float Qr = Xr - Yr, Qi = Xi + Yi;
        const float wr = -ui[i], wi = ur[i];
        const float cQr = wr * Qr + wi * Qi, cQi = wr * Qi - wi * Qr;
        zr[i] = Pr - cQi;
        zi[i] = Pi + cQr;
        zr[j] = Pr + cQi;
        zi[j] = -Pi + cQr;
    }

    float* __restrict z = packed;
    for (int i = 0; i < M; ++i)
    {
        z[2 * i] = zr[i];
        z[2 * i + 1] = zi[i];
    }
}

void HalfBinRealFft::forward (const float* x, float* re, float* im) noexcept
{
    twiddleIn (x);
    fftwf_execute (static_cast<fftwf_plan> (forwardPlan));
    unpack (re, im);
}

void HalfBinRealFft::inverse (const float* re, const float* im, float* x) noexcept
{
    pack (re, im);
    fftwf_execute (static_cast<fftwf_plan> (inversePlan));
    twiddleOut (x);
}

// The interleaved overloads copy through binsRe and binsIm, one pass over the N/2 bins each way.
void HalfBinRealFft::forward (const float* x, float* spectrum) noexcept
{
    forward (x, binsRe.data(), binsIm.data());
    for (int k = 0; k < half; ++k)
    {
        spectrum[2 * k] = binsRe[static_cast<std::size_t> (k)];
        spectrum[2 * k + 1] = binsIm[static_cast<std::size_t> (k)];
    }
}

void HalfBinRealFft::inverse (const float* spectrum, float* x) noexcept
{
    for (int k = 0; k < half; ++k)
    {
        binsRe[static_cast<std::size_t> (k)] = spectrum[2 * k];
        binsIm[static_cast<std::size_t> (k)] = spectrum[2 * k + 1];
    }
    inverse (binsRe.data(), binsIm.data(), x);
}

} // namespace larkpin
