#pragma once

namespace larkpin
{

// One sample of the selected input: channel selector -1 averages every present channel,
// a selector beyond the available channels reads channel 0. Gain applied, clamped to [-1, 1];
// a sample that is not a finite number reads as 0.
float readInputSample (const float* const* inputs, int numInputs, int sampleIndex, int selector, float gain) noexcept;

// Writes playback plus monitor into the output pair that starts at firstOutput (or at 0 when
// that channel does not exist). With a single available channel the pair is folded to mono.
// With a monitor the result is clamped to +-0.985. NaN and infinite results are written as 0.
// Any of the three sources may be null.
void mixToOutputs (const float* playbackLeft, const float* playbackRight, const float* monitor,
                   float* const* outputs, int numOutputs, int firstOutput, int start, int count) noexcept;

// System wall clock in milliseconds since 1970 at microsecond resolution.
double wallClockMs() noexcept;

} // namespace larkpin
