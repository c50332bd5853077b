/*
 * Tests the round-trip chirp made by makeRoundTripSignal and findEcho, which looks for a copy of
 * that chirp in a recording. Two helpers build seeded Gaussian noise and add scaled copies of the
 * chirp at chosen offsets. The tests check the chirp's length, peak level, faded ends and rising
 * sweep. They check that findEcho reports the lag where a copy starts, also between two samples,
 * and that recordings without a copy report nothing found.
 */
#include "input/EchoSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace larkpin
{
namespace
{
// A fixed seed makes the noise the same on every run; mean 0 with standard deviation rms gives an
// expected RMS of rms.
std::vector<float> noise (size_t length, double rms, unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> normal (0.0, rms);
    std::vector<float> x (length);
    for (auto& s : x)
        s = (float) normal (generator);
    return x;
}

// Samples that would land past the end of the recording are dropped, so a copy placed near the end
// is cut short.
void addAt (std::vector<float>& recording, const std::vector<float>& signal, size_t at, float gain)
{
    for (size_t n = 0; n < signal.size() && at + n < recording.size(); ++n)
        recording[at + n] += gain * signal[n];
}

TEST (RoundTripSignal, IsAHundredMillisecondChirpPeakingAtMinus12Dbfs)
{
    for (double rate : { 16000.0, 44100.0, 48000.0, 96000.0 })
    {
        const auto x = makeRoundTripSignal (rate);
        // 0.1 s rounded to whole samples: 1600 at 16 kHz, 4410 at 44.1 kHz.
        ASSERT_EQ (x.size(), (size_t) std::lround (0.1 * rate)) << rate;
        // The sample of largest magnitude is found whatever its sign, then its absolute value is
        // taken.
        const float peak = std::abs (*std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
        // A peak of about 0.251 gives 20·log10 of −12 dB.
        EXPECT_NEAR (20.0 * std::log10 (peak), -12.0, 0.001) << rate;
        EXPECT_NEAR (x.front(), 0.0f, 1e-6f) << "the ends fade";
        EXPECT_LT (std::abs (x.back()), 0.01f);

        // Zero crossings rise from about 2 x 300 Hz at the start to 2 x min(8 kHz, 0.4 rate) at the end.
        const auto crossings = [&x, rate] (size_t from, size_t to)
        {
            int count = 0;
            // Each sign change between neighbouring samples counts once; dividing by the window's
            // duration gives crossings per second, which is twice the frequency of a sine.
            for (size_t n = from + 1; n < to; ++n)
                count += (x[n - 1] < 0.0f) != (x[n] < 0.0f);
            return count / ((double) (to - from) / rate);
        };
        // One tenth of the chirp, e.g. 480 samples at 48 kHz.
        const size_t tenth = x.size() / 10;
        // The middle of the second tenth lies 0.15 along a linear sweep. At 48 kHz the top is 8000
        // Hz, giving 300 + 7700 × 0.15 = 1455 Hz. At 16 kHz the top is 0.4 × 16000 = 6400 Hz,
        // giving 1215 Hz.
        EXPECT_NEAR (crossings (tenth, 2 * tenth) / 2.0, 300.0 + (std::min (8000.0, 0.4 * rate) - 300.0) * 0.15, 150.0) << rate;
        // At 0.85 of the sweep: 6845 Hz at 48 kHz, with a wider allowance of 250 Hz.
        EXPECT_NEAR (crossings (8 * tenth, 9 * tenth) / 2.0, 300.0 + (std::min (8000.0, 0.4 * rate) - 300.0) * 0.85, 250.0) << rate;
    }
}

// Copies of the signal in a one-second recording, with what a room and an interface add.
TEST (EchoSearch, FindsTheSignalWhereItStarts)
{
    constexpr double rate = 48000.0;
    const auto signal = makeRoundTripSignal (rate);
    const size_t length = 48000;

    struct Case
    {
        const char* name;
        size_t at;
        float gain;
        double noiseRms;
    };
    // At 48 kHz the last lag that fits is 48000 − 4800 = 43200, where the copy ends on the
    // recording's last sample.
    const Case cases[] {
        { "at once", 0, 1.0f, 0.0 },
        { "one sample", 1, 1.0f, 0.0 },
        { "a period", 256, 1.0f, 0.0 },
        { "late", 40000, 1.0f, 0.0 },
        { "the last lag that fits", length - signal.size(), 1.0f, 0.0 },
        { "inverted", 1234, -1.0f, 0.0 },
        { "40 dB down", 777, 0.01f, 0.0 },
        { "in noise 20 dB below its peak", 5000, 1.0f, 0.025 },
        { "in noise at its own RMS", 5000, 1.0f, 0.12 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Every noisy case uses seed 5; the others start from exact silence.
        auto recording = c.noiseRms > 0.0 ? noise (length, c.noiseRms, 5) : std::vector<float> (length, 0.0f);
        addAt (recording, signal, c.at, c.gain);

        const auto echo = findEcho (recording, signal, rate);
        EXPECT_TRUE (echo.found);
        // The lag must be within 0.05 samples of the placed start.
        EXPECT_NEAR (echo.lagSamples, (double) c.at, 0.05);
        // Only the 0.12 noise case falls above 0.05 and gets the lower floor of 0.5.
        EXPECT_GE (echo.confidence, c.noiseRms > 0.05 ? 0.5 : 0.8);
        EXPECT_LE (echo.confidence, 1.0);
        // The noiseless cases include the inverted and 40 dB-down copies, so a correlation of 1 is
        // expected whatever the copy's sign or gain.
        if (c.noiseRms == 0.0)
        {
            EXPECT_NEAR (echo.correlation, 1.0, 1e-6);
        }
    }
}

// A path that smears the signal over two samples (a half-sample delay) is placed between them.
TEST (EchoSearch, PlacesTheSignalBetweenSamples)
{
    constexpr double rate = 48000.0;
    const auto signal = makeRoundTripSignal (rate);
    std::vector<float> recording (24000, 0.0f);
    // Two half-gain copies one sample apart average to a copy centred at 1000.5, which is the lag
    // expected below.
    addAt (recording, signal, 1000, 0.5f);
    addAt (recording, signal, 1001, 0.5f);

    const auto echo = findEcho (recording, signal, rate);
    EXPECT_TRUE (echo.found);
    EXPECT_NEAR (echo.lagSamples, 1000.5, 0.1);
}

// What a recording without the signal holds: nothing is found there.
TEST (EchoSearch, NothingIsFoundWithoutTheSignal)
{
    constexpr double rate = 48000.0;
    const auto signal = makeRoundTripSignal (rate);
    // A one-second 1 kHz sine of amplitude 0.3: a steady tone with no sweep.
    std::vector<float> sine (48000);
    for (size_t n = 0; n < sine.size(); ++n)
        sine[n] = 0.3f * (float) std::sin (2.0 * 3.14159265358979 * 1000.0 * (double) n / rate);

    struct Case
    {
        const char* name;
        std::vector<float> recording;
    };
    const Case cases[] {
        { "silence", std::vector<float> (48000, 0.0f) },
        { "noise", noise (48000, 0.1, 9) },
        { "a held 1 kHz note", sine },
        { "shorter than the signal", std::vector<float> (signal.size() - 1, 0.1f) },
        { "empty", {} },
    };

    for (const auto& c : cases)
    {
        const auto echo = findEcho (c.recording, signal, rate);
        // Confidence and correlation are printed only when a case wrongly reports a find.
        EXPECT_FALSE (echo.found) << c.name << ": confidence " << echo.confidence << ", correlation " << echo.correlation;
    }
}

} // namespace
} // namespace larkpin
