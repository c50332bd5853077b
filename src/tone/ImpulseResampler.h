#pragma once

#include <vector>

namespace larkpin
{

// Band-limited resampling of a short response (an impulse response of up to a few seconds)
// from one rate to another by a Blackman-windowed sinc (32 zero crossings a side), evaluated directly for every output
// sample. The pass band reaches 0.45 of the lower of the two rates. Output length is
// ceil(input length x toRate / fromRate). Same rate: the input unchanged. Allocates.
std::vector<float> resampleImpulse (const std::vector<float>& input, double fromRate, double toRate);

} // namespace larkpin
