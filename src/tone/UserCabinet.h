#pragma once

#include <vector>

namespace larkpin
{

// Longest user cabinet response, in seconds.
inline constexpr double userCabinetMaxSeconds = 1.0;
// Fade over the end of a response that had to be cut to that length, in seconds.
inline constexpr double userCabinetCutFadeSeconds = 0.01;

// Mean energy (sum of squares) of the five synthesised cabinet responses at the rate: the
// loudness a user cabinet is brought to.
double synthesisedCabinetEnergy (double sampleRate);

// A user's cabinet response (mono, at fileRate) made ready for a device at deviceRate:
// resampled, cut to at most 1 s (with a 10 ms fade where it was cut) and scaled to the energy
// of the synthesised cabinets. Empty when the response is silent (energy below 1e-12) or not
// finite. Allocates.
std::vector<float> prepareUserCabinet (const std::vector<float>& response, double fileRate, double deviceRate);

} // namespace larkpin
