#pragma once

#include <string>
#include <vector>

namespace larkpin::test
{
// A stereo 32-bit float WAV, written byte by byte so the decoded samples are known exactly
// (also non-finite ones).
std::string floatWav (const std::vector<float>& left, const std::vector<float>& right, int sampleRate);

// Noise-like content with no zero sample and different channels, so any shift, gap, repeat or
// swap shows.
struct StereoSignal
{
    std::vector<float> left, right;
};

StereoSignal distinctSamples (int frames);
} // namespace larkpin::test
