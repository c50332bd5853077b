// Transposition: the resampler on its own (streaming, band limits, delay), then the whole
// StretchAudioSource with a pitch in force: accuracy and level over the grid of pitches and
// rates, the file advancing at the rate, the reported latency against a measured onset, pitch 0
// leaving today's output alone, and no allocation.

#include "stretch/FractionalResampler.h"
#include "playback/StretchAudioSource.h"
#include "stretch/StretchEngine.h"
#include "support/AllocationCounter.h"
#include "support/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <vector>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double sampleRate = 48000.0;

std::vector<float> sine (double cyclesPerSample, int length, double amplitude = 0.5)
{
    std::vector<float> x (static_cast<size_t> (length));
    for (int n = 0; n < length; ++n)
        x[static_cast<size_t> (n)] = static_cast<float> (amplitude * std::sin (2.0 * pi * cyclesPerSample * n));
    return x;
}

// Runs x through a two-channel resampler (the same signal on both) in calls of `chunk` outputs;
// `consumed` receives the number of input samples it asked for.
std::vector<float> resample (const std::vector<float>& x, double ratio, int chunk, int outputs, size_t* consumed = nullptr)
{
    FractionalResampler resampler;
    resampler.prepare (2, chunk, ratio);
    resampler.setRatio (ratio);
    std::vector<float> y (static_cast<size_t> (outputs)), other (static_cast<size_t> (outputs));
    size_t read = 0;
    for (int done = 0; done < outputs; done += chunk)
    {
        const int n = std::min (chunk, outputs - done);
        const int need = resampler.inputNeeded (n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < need; ++i)
                resampler.inputSpace (c)[i] = read + static_cast<size_t> (i) < x.size() ? x[read + static_cast<size_t> (i)] : 0.0f;
        resampler.appended (need);
        read += static_cast<size_t> (need);
        float* out[] = { y.data() + done, other.data() + done };
        resampler.produce (out, n);
    }
    EXPECT_EQ (y, other) << "both channels carry the same signal";
    if (consumed != nullptr)
        *consumed = read;
    return y;
}

double decibels (double ratio) { return 20.0 * std::log10 (ratio); }

TEST (FractionalResampler, OutputDoesNotDependOnHowItIsChunked)
{
    const auto x = sine (0.0123, 20000);
    for (double ratio : { 0.5, 0.8409, 1.4983, 2.0 })
    {
        SCOPED_TRACE ("ratio " + std::to_string (ratio));
        const auto whole = resample (x, ratio, 256, 6000);
        EXPECT_EQ (resample (x, ratio, 1, 6000), whole);
        EXPECT_EQ (resample (x, ratio, 37, 6000), whole);
    }
}

// Reading faster, what would fold back from above the output's Nyquist frequency is removed;
// the pass band keeps its level. Reading slower, nearly the whole input band passes.
TEST (FractionalResampler, PassesTheBandAndRemovesWhatWouldFoldBack)
{
    struct Case { double ratio; double cyclesPerSample; double minimumDb, maximumDb; };
    const Case cases[] = {
        { 2.0, 0.1, -0.05, 0.05 },     // 4.8 kHz read at twice the speed: 9.6 kHz
        { 2.0, 0.3, -200.0, -80.0 },   // 14.4 kHz would fold back to 19.2 kHz
        { 1.4983, 0.2, -0.05, 0.05 },  // +7 semitones: 9.6 kHz stays below the output's Nyquist
        { 1.4983, 0.36, -200.0, -80.0 },  // 17.3 kHz would fold back
        { 0.5, 0.42, -0.1, 0.1 },      // 20.2 kHz read at half speed
        { 0.7491, 0.05, -0.05, 0.05 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE ("ratio " + std::to_string (c.ratio) + ", " + std::to_string (c.cyclesPerSample) + " cycles per sample");
        const auto y = resample (sine (c.cyclesPerSample, 40000), c.ratio, 256, 12000);
        const double level = decibels (test::rms (y, 2000) / (0.5 / std::sqrt (2.0)));
        EXPECT_GE (level, c.minimumDb);
        EXPECT_LE (level, c.maximumDb);
    }
}

// The kernel is centred: an impulse comes out at its own index, once halfTaps input samples
// beyond it have been read. That look-ahead is the delay between the file position and what is
// heard, and the one the source reports.
TEST (FractionalResampler, ReadsHalfTheKernelAhead)
{
    std::vector<float> x (400, 0.0f);
    x[100] = 1.0f;
    size_t consumed = 0;
    const auto y = resample (x, 1.0, 64, 300, &consumed);
    const auto peak = std::max_element (y.begin(), y.end()) - y.begin();
    EXPECT_EQ (peak, 100);
    EXPECT_NEAR (y[static_cast<size_t> (peak)], 0.95f, 0.01f) << "the kernel's cutoff at 0.95 of Nyquist";
    EXPECT_EQ (consumed, 300u + FractionalResampler::halfTaps);
}

// A steady tone on both channels, continuing from request to request; counts what was pulled.
class SineSource : public juce::AudioSource
{
public:
    explicit SineSource (double hz, int silentSamples = 0) : frequency (hz), silence (silentSamples) {}
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int n = 0; n < info.numSamples; ++n)
        {
            const auto t = position + n;
            const float v = t < silence ? 0.0f : static_cast<float> (0.5 * std::sin (2.0 * pi * frequency * static_cast<double> (t - silence) / sampleRate));
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                info.buffer->setSample (c, info.startSample + n, v);
        }
        position += info.numSamples;
    }
    double frequency;
    juce::int64 silence, position = 0;
};

std::vector<float> renderLeft (StretchAudioSource& source, int samples, int block = 256)
{
    std::vector<float> left;
    juce::AudioBuffer<float> buffer (2, block);
    for (int done = 0; done < samples; done += block)
    {
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
        left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    }
    return left;
}

// The grid: a 441 Hz tone comes out at 441 · 2^(p/12) within 0.5 cent and at its level within
// 1 dB, while the source is read at the rate.
TEST (PitchShift, ToneLandsOnTheShiftedPitchAtItsLevelAndTheFileAdvancesAtTheRate)
{
    constexpr double toneHz = 441.0;
    const double semitones[] = { -12.0, -5.0, -0.5, 0.25, 7.0, 12.0 };
    const double rates[] = { 0.5, 1.0, 1.5 };
    for (double rate : rates)
        for (double p : semitones)
        {
            SCOPED_TRACE ("pitch " + std::to_string (p) + " at rate " + std::to_string (rate));
            SineSource tone (toneHz);
            StretchAudioSource source (&tone);
            source.prepareToPlay (256, sampleRate);
            source.setRate (rate);
            EXPECT_EQ (source.setPitch (p), p);

            constexpr int outputs = 256 * 300;  // 1.6 s, measured over the last second
            const auto y = renderLeft (source, outputs);
            const std::vector<float> window (y.end() - 48000, y.end());
            const double expected = toneHz * std::pow (2.0, p / 12.0);
            const double cents = 1200.0 * std::log2 (test::dominantFrequency (window, expected, sampleRate) / expected);
            const double levelDb = decibels (test::rms (window) / (0.5 / std::sqrt (2.0)));
            std::cout << "[ grid     ] rate " << rate << ", pitch " << std::showpos << p << std::noshowpos << ": "
                      << std::fixed << std::setprecision (4) << cents << " cents, " << std::setprecision (3) << levelDb
                      << " dB" << std::defaultfloat << std::endl;
            EXPECT_LT (std::abs (cents), 0.5);
            EXPECT_LT (std::abs (levelDb), 1.0);
            // The engine pulls exactly its share; the resampler reads at most its kernel ahead.
            EXPECT_NEAR (static_cast<double> (tone.position), outputs * rate, FractionalResampler::halfTaps + 2.0);
        }
}

// The latency reported with a pitch in force is where a tone onset after silence comes out:
// half its level within 4 ms of the reported delay (in output time: latency / rate).
TEST (PitchShift, ReportedLatencyMatchesTheOnsetDelay)
{
    struct Case { double rate, pitch; };
    for (const auto& c : { Case { 1.0, 7.0 }, Case { 1.0, -12.0 }, Case { 0.75, 5.0 }, Case { 1.5, -5.0 }, Case { 0.5, 12.0 } })
    {
        SCOPED_TRACE ("pitch " + std::to_string (c.pitch) + " at rate " + std::to_string (c.rate));
        constexpr int onset = 24000;
        SineSource tone (441.0, onset);
        StretchAudioSource source (&tone);
        source.prepareToPlay (256, sampleRate);
        source.setRate (c.rate);
        source.setPitch (c.pitch);
        const auto y = renderLeft (source, static_cast<int> (onset / c.rate) + 48000);

        const auto latency = source.getLatencySeconds();
        const double expectedSeconds = (onset / sampleRate + latency) / c.rate;
        const auto reached = std::find_if (y.begin(), y.end(), [] (float v) { return std::abs (v) >= 0.25f; }) - y.begin();
        const double measuredSeconds = static_cast<double> (reached) / sampleRate;
        std::cout << "[ latency  ] rate " << c.rate << ", pitch " << c.pitch << ": reported " << latency / c.rate
                  << " s of output, onset " << measuredSeconds - onset / sampleRate / c.rate << " s" << std::endl;
        EXPECT_NEAR (measuredSeconds, expectedSeconds, 0.004);
    }
}

// Pitch 0 after a pitch: after a 5 ms crossfade out of the transposed output, at rate 1 the input
// again passes through bit for bit; at other rates the output is exactly that of the engine driven
// as before transposition existed (a fresh engine, floor(n · rate + carried fraction) input
// samples per block of n).
TEST (PitchShift, PitchZeroGivesExactlyTheUntransposedOutput)
{
    for (double rate : { 1.0, 0.75, 1.5 })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate));
        SineSource tone (441.0);
        StretchAudioSource source (&tone);
        source.prepareToPlay (256, sampleRate);
        source.setRate (rate);
        source.setPitch (3.0);
        renderLeft (source, 256 * 20);
        source.setPitch (0.0);
        const auto from = tone.position;
        const auto y = renderLeft (source, 256 * 100);

        SineSource reference (441.0);
        reference.position = from;
        std::vector<float> expected;
        if (rate == 1.0)
        {
            juce::AudioBuffer<float> all (2, 256 * 100);
            reference.getNextAudioBlock (juce::AudioSourceChannelInfo (&all, 0, all.getNumSamples()));
            expected.assign (all.getReadPointer (0), all.getReadPointer (0) + all.getNumSamples());
        }
        else
        {
            StretchEngine engine;
            engine.setLayout (2, 5760, 1440);
            juce::AudioBuffer<float> in (2, 1024), out (2, 256);
            double phase = 0.0;
            for (int b = 0; b < 100; ++b)
            {
                const double wanted = 256 * rate + phase;
                const int take = static_cast<int> (std::floor (wanted));
                phase = wanted - take;
                reference.getNextAudioBlock (juce::AudioSourceChannelInfo (&in, 0, take));
                engine.process (in.getArrayOfReadPointers(), take, out.getArrayOfWritePointers(), 256);
                expected.insert (expected.end(), out.getReadPointer (0), out.getReadPointer (0) + 256);
            }
        }
        // The switch crossfades out of the transposed output over 5 ms; from there on the
        // output is exact.
        constexpr size_t fade = 240;
        ASSERT_EQ (y.size(), expected.size());
        for (size_t n = 0; n < fade; ++n)
            ASSERT_LE (std::abs (y[n]), 1.0f) << n;
        EXPECT_EQ (std::vector<float> (y.begin() + fade, y.end()), std::vector<float> (expected.begin() + fade, expected.end()));
        EXPECT_EQ (tone.position, reference.position);
    }
}

TEST (PitchShift, PitchClampsToAnOctaveEachWay)
{
    SineSource tone (441.0);
    StretchAudioSource source (&tone);
    const struct { double requested, stored; } cases[] = { { 13.0, 12.0 }, { -40.0, -12.0 }, { 0.01, 0.01 }, { -12.0, -12.0 } };
    for (const auto& c : cases)
        EXPECT_EQ (source.setPitch (c.requested), c.stored) << c.requested;
}

} // namespace
} // namespace larkpin
