// Whatever reaches the stretching source from upstream, what its resampler and engine keep from
// block to block stays finite: NaN and infinities in its input count exactly as zeros, at every
// rate and with or without transposition.

#include "playback/StretchAudioSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
using larkpin::StretchAudioSource;
// Both the poisoned source's time base and the stretching source's prepared rate use this value,
// so a sample index maps to the same time on each side.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

// A stereo chord whose samples at the given positions are replaced by `bad`.
class PoisonedSource : public juce::AudioSource
{
public:
    // Each entry in the position list marks where a bad value lands on channel 0; channel c gets
    // it c samples later.
    PoisonedSource (std::vector<juce::int64> at, float value) : badAt (std::move (at)), bad (value) {}

    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            float* out = info.buffer->getWritePointer (c, info.startSample);
            for (int i = 0; i < info.numSamples; ++i)
            {
                // n counts samples across calls, not within the block, so the bad positions are
                // absolute positions in the stream.
                const auto n = position + i;
                const double t = static_cast<double> (n) / sampleRate;
                out[i] = static_cast<float> (0.3 * std::sin (2.0 * 3.141592653589793 * 220.0 * (1 + c) * t)
                                             + 0.2 * std::sin (2.0 * 3.141592653589793 * 330.0 * t));
                // Worked example: with positions 9000, 9001 and 15000, channel 0 is replaced at
                // 9000, 9001 and 15000, and channel 1 at 9001, 9002 and 15001.
                for (auto b : badAt)
                    if (n == b + c)
                        out[i] = bad;
            }
        }
        // One shared position for all channels, advanced once per block, keeps the channels on one
        // timeline.
        position += info.numSamples;
    }

private:
    std::vector<juce::int64> badAt;
    float bad;
    juce::int64 position = 0;
};

// A fresh StretchAudioSource per call means the poisoned and zeroed runs start from the same
// state. Each block appends 256 left samples and then 256 right samples, so 300 blocks give 153600
// floats.
std::vector<float> render (juce::AudioSource& input, double rate, double semitones, int blocks)
{
    StretchAudioSource source (&input);
    source.prepareToPlay (blockSize, sampleRate);
    source.setRate (rate);
    source.setPitch (semitones);
    std::vector<float> all;
    juce::AudioBuffer<float> block (2, blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        block.clear();
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSize));
        all.insert (all.end(), block.getReadPointer (0), block.getReadPointer (0) + blockSize);
        all.insert (all.end(), block.getReadPointer (1), block.getReadPointer (1) + blockSize);
    }
    return all;
}

TEST (StretchAudioSourceNonFinite, NonFiniteInputCountsAsZeroThroughResamplerAndEngine)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Over 300 blocks of 256 the output reaches 76800 samples. Even at rate 0.75 the input
    // advances to about 57600, so every bad sample up to 15001 is pulled.
    const std::vector<juce::int64> badAt { 9000, 9001, 15000 };
    struct Case { double rate, semitones; };
    const Case cases[] = { { 0.75, 0.0 }, { 1.5, 0.0 }, { 1.0, 3.0 }, { 0.75, -5.0 }, { 1.25, 7.0 } };

    for (const auto& c : cases)
    {
        for (float bad : { nan, inf, -inf })
        {
            SCOPED_TRACE ("rate " + std::to_string (c.rate) + ", pitch " + std::to_string (c.semitones) + ", bad " + std::to_string (bad));
            PoisonedSource poisoned (badAt, bad), zeroed (badAt, 0.0f);
            const auto got = render (poisoned, c.rate, c.semitones, 300);
            const auto expected = render (zeroed, c.rate, c.semitones, 300);
            ASSERT_TRUE (std::all_of (got.begin(), got.end(), [] (float v) { return std::isfinite (v); }));
            // Exact equality: a bad sample must leave no trace at all, not merely a small one.
            ASSERT_EQ (got, expected);
            double energy = 0.0;
            // Only the second half is summed, so any silence during the engine's start-up cannot
            // hide a lost signal. The mean square must exceed 1e-3, an RMS of about 0.032.
            for (std::size_t i = got.size() / 2; i < got.size(); ++i)
                energy += static_cast<double> (got[i]) * got[i];
            EXPECT_GT (energy / static_cast<double> (got.size() / 2), 1e-3) << "the output must not be silent";
        }
    }
}

} // namespace
