#include "ToneTestSignals.h"

#include "tone/NoiseGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace larkpin
{
namespace
{
constexpr double rate = 48000.0;

std::vector<float> gaussianNoise (int length, double rmsDbfs, unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> normal (0.0, std::pow (10.0, rmsDbfs / 20.0));
    std::vector<float> x ((size_t) length);
    for (auto& s : x)
        s = (float) normal (generator);
    return x;
}

// Runs the gate one sample at a time and gives its gain after every sample.
std::vector<float> gainTrace (NoiseGate& gate, std::vector<float> x)
{
    std::vector<float> gains (x.size());
    for (size_t n = 0; n < x.size(); ++n)
    {
        gate.process (&x[n], 1);
        gains[n] = gate.currentGain();
    }
    return gains;
}

NoiseGate preparedGate (double sampleRate, float thresholdDb)
{
    NoiseGate gate;
    gate.prepare (sampleRate);
    gate.setThresholdDb (thresholdDb);
    return gate;
}

int samplesOf (double seconds, double sampleRate)
{
    return (int) std::lround (seconds * sampleRate);
}

// At -96 dBFS the gate is a wire: silence, hiss far below -96 dBFS and loud signals all pass
// bit for bit, in any block size.
TEST (NoiseGate, LowestThresholdPassesEverySampleUnchanged)
{
    const struct { const char* name; std::vector<float> signal; } signals[] {
        { "silence", std::vector<float> (48000, 0.0f) },
        { "hiss at -140 dBFS", gaussianNoise (48000, -140.0, 1) },
        { "noise at -60 dBFS", gaussianNoise (48000, -60.0, 2) },
        { "full-scale sine", test::sine (48000, 82.41, rate, 1.0f) },
    };

    for (const auto& s : signals)
        for (int block : { 1, 17, 256 })
        {
            auto gate = preparedGate (rate, -96.0f);
            auto x = s.signal;
            for (size_t start = 0; start < x.size(); start += (size_t) block)
                gate.process (x.data() + start, (int) std::min ((size_t) block, x.size() - start));
            EXPECT_EQ (x, s.signal) << s.name << ", blocks of " << block;
        }
}

TEST (NoiseGate, ThresholdIsClampedToItsRange)
{
    const struct { float requested, expected; } cases[] {
        { -50.0f, -50.0f }, { 0.0f, 0.0f }, { 12.0f, 0.0f }, { -96.0f, -96.0f }, { -200.0f, -96.0f },
        { std::numeric_limits<float>::quiet_NaN(), -96.0f }, { -std::numeric_limits<float>::infinity(), -96.0f },
        { std::numeric_limits<float>::infinity(), 0.0f },
    };
    for (const auto& c : cases)
    {
        NoiseGate gate;
        gate.setThresholdDb (c.requested);
        EXPECT_EQ (gate.getThresholdDb(), c.expected) << c.requested;
    }
}

// A -20 dBFS note after silence, then silence again: open within 1 ms of the note, held for
// 50 ms after the key falls below -50 dBFS, then closed linearly over 80 ms.
TEST (NoiseGate, OpensHoldsAndClosesOnTime)
{
    for (double sampleRate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (sampleRate);
        auto gate = preparedGate (sampleRate, -50.0f);

        const int silence = samplesOf (0.3, sampleRate);
        const int noteLength = samplesOf (0.2, sampleRate);
        std::vector<float> x ((size_t) (silence + noteLength + samplesOf (0.4, sampleRate)), 0.0f);
        const auto note = test::sine (noteLength, 440.0, sampleRate, 0.1f);
        std::copy (note.begin(), note.end(), x.begin() + silence);

        const auto gains = gainTrace (gate, x);
        ASSERT_EQ (gains[(size_t) silence - 1], 0.0f) << "closed after 300 ms of silence";

        // Open.
        const auto opened = std::find (gains.begin() + silence, gains.end(), 1.0f) - gains.begin();
        EXPECT_LE (opened - silence, samplesOf (0.001, sampleRate));
        EXPECT_GT (opened - silence, 1) << "the gain ramps up instead of jumping";

        // Held, then closed over 80 ms, never rising on the way down.
        const int noteEnd = silence + noteLength;
        const auto lastOpen = std::find_if (gains.begin() + noteEnd, gains.end(), [] (float g) { return g < 1.0f; }) - gains.begin() - 1;
        const auto closed = std::find (gains.begin() + lastOpen, gains.end(), 0.0f) - gains.begin();
        EXPECT_GE (lastOpen - noteEnd, samplesOf (0.05, sampleRate)) << "held for 50 ms";
        EXPECT_LE (lastOpen - noteEnd, samplesOf (0.05 + 0.02, sampleRate)) << "the key falls 30 dB within 20 ms";
        EXPECT_NEAR ((double) (closed - lastOpen), 0.08 * sampleRate, 2.0);
        for (auto n = lastOpen + 1; n <= closed; ++n)
            ASSERT_LE (gains[(size_t) n], gains[(size_t) n - 1]) << n;
        EXPECT_TRUE (std::all_of (gains.begin() + closed, gains.end(), [] (float g) { return g == 0.0f; }));
    }
}

// Gaussian noise at -60 dBFS RMS has peaks above -50 dBFS; the mean-square key does not open for them.
TEST (NoiseGate, NoiseBelowTheThresholdStaysGated)
{
    auto gate = preparedGate (rate, -50.0f);
    auto x = gaussianNoise (samplesOf (3.0, rate), -60.0, 3);
    const float peak = std::abs (*std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    ASSERT_GT (peak, std::pow (10.0f, -50.0f / 20.0f)) << "the noise peaks above the threshold";

    const auto gains = gainTrace (gate, x);
    const int closedBy = samplesOf (0.05 + 0.08, rate) + 1;
    EXPECT_TRUE (std::all_of (gains.begin() + closedBy, gains.end(), [] (float g) { return g == 0.0f; }));
}

// Lowering the threshold to -96 while closed opens the gate with the same ramp, after which the
// samples pass unchanged again.
TEST (NoiseGate, ReturningToTheLowestThresholdReopens)
{
    auto gate = preparedGate (rate, -40.0f);
    std::vector<float> quiet (samplesOf (0.2, rate), 0.0f);
    gate.process (quiet.data(), (int) quiet.size());
    ASSERT_EQ (gate.currentGain(), 0.0f);

    gate.setThresholdDb (-96.0f);
    const auto sine = test::sine (256, 1000.0, rate, 0.5f);
    auto ramp = sine;
    gate.process (ramp.data(), (int) ramp.size());
    EXPECT_EQ (gate.currentGain(), 1.0f);
    EXPECT_LT (std::abs (ramp[5]), std::abs (sine[5])) << "the first block ramps up";

    auto after = sine;
    gate.process (after.data(), (int) after.size());
    EXPECT_EQ (after, sine);
}

// A non-finite sample that reaches the gate does not leave it stuck closed.
TEST (NoiseGate, RecoversFromANonFiniteSample)
{
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        auto gate = preparedGate (rate, -50.0f);
        std::vector<float> x (256, 0.0f);
        x[10] = bad;
        gate.process (x.data(), (int) x.size());

        auto note = test::sine (samplesOf (0.01, rate), 440.0, rate, 0.1f);
        gate.process (note.data(), (int) note.size());
        EXPECT_EQ (gate.currentGain(), 1.0f) << bad;
    }
}

} // namespace
} // namespace larkpin
