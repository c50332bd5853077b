#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkpin::test
{

// Frequency of the strongest component near `expected`: the magnitude of the Hann-windowed
// discrete-time Fourier transform, searched on a 0.25 Hz grid over ±100 cents (a tone further off
// shows as an error at the edge) and refined by golden-section search to 0.0001 Hz. With a 2 s
// window the main lobe is ±1 Hz wide, so the grid always lands inside it.
double dominantFrequency (const std::vector<float>& x, double expected, double sampleRate);

// Root mean square of x[from … to).
double rms (const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX);

// The exact zeros in x: how many, and the longest run of them (a hole in what was played).
struct Zeros
{
    size_t count = 0;
    size_t longestRun = 0;
};
Zeros zerosOf (const std::vector<float>& x);
// The same, leaving out the samples where `ignored` is true (a recording's disturbed cycles).
Zeros zerosOf (const std::vector<float>& x, const std::vector<bool>& ignored);

} // namespace larkpin::test
