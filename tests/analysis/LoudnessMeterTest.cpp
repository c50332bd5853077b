#include "analysis/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace larkpin
{
namespace
{
using Channels = std::vector<std::vector<float>>;

// A 32-bit float WAV in memory, read back through the framework's reader as a loaded file is.
std::unique_ptr<juce::AudioFormatReader> readerFor (const Channels& channels, double sampleRate)
{
    auto block = std::make_shared<juce::MemoryBlock>();
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::MemoryOutputStream (*block, false), sampleRate,
                                 static_cast<unsigned int> (channels.size()), 32, {}, 0));
        std::vector<const float*> pointers;
        for (const auto& c : channels)
            pointers.push_back (c.data());
        writer->writeFromFloatArrays (pointers.data(), static_cast<int> (channels.size()),
                                      static_cast<int> (channels[0].size()));
    }
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatReader> (
        wav.createReaderFor (new juce::MemoryInputStream (*block, true), true));
}

double amplitudeOf (double dbfs) { return std::pow (10.0, dbfs / 20.0); }

// A sine of the given peak level, in stretches of (seconds, dBFS), the same in every channel.
Channels sineInStretches (double frequency, double sampleRate, int numChannels,
                          std::initializer_list<std::pair<double, double>> stretches, double phase = 0.0)
{
    std::vector<float> samples;
    for (const auto& [seconds, level] : stretches)
    {
        const double a = amplitudeOf (level);
        const auto frames = static_cast<size_t> (std::lround (seconds * sampleRate));
        for (size_t i = 0; i < frames; ++i)
        {
            const double n = static_cast<double> (samples.size());
            samples.push_back (static_cast<float> (a * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * n / sampleRate + phase)));
        }
    }
    return Channels (static_cast<size_t> (numChannels), samples);
}

LoudnessFigures measured (const Channels& channels, double sampleRate)
{
    const auto reader = readerFor (channels, sampleRate);
    const auto figures = measureLoudness (*reader, {});
    EXPECT_TRUE (figures.has_value());
    return figures.value_or (LoudnessFigures {});
}

// The EBU's loudness test signals: integrated loudness within 0.1 LU, loudness range within
// 1 LU of what they are defined to measure.
constexpr double unchecked = std::numeric_limits<double>::quiet_NaN();

struct EbuCase
{
    const char* name;
    double sampleRate;
    int channels;
    std::initializer_list<std::pair<double, double>> stretches;
    double lufs;
    double rangeLu;
};

TEST (LoudnessMeter, EbuTestSignalsMeasureTheirDefinedLoudnessAndRange)
{
    const EbuCase cases[] = {
        { "sine at -23 dBFS",                  48000.0, 2, { { 20.0, -23.0 } }, -23.0, 0.0 },
        { "sine at -33 dBFS",                  48000.0, 2, { { 20.0, -33.0 } }, -33.0, 0.0 },
        { "sine at -23 dBFS at 44.1 kHz",      44100.0, 2, { { 20.0, -23.0 } }, -23.0, 0.0 },
        // Quiet stretches below the relative gate do not pull the integrated loudness down.
        { "gated -36/-23/-36",                 48000.0, 2, { { 10.0, -36.0 }, { 60.0, -23.0 }, { 10.0, -36.0 } }, -23.0, unchecked },
        // Loudness range of two levels: their difference.
        { "range -20 then -30",                48000.0, 2, { { 20.0, -20.0 }, { 20.0, -30.0 } }, unchecked, 10.0 },
        { "range -20 then -15",                48000.0, 2, { { 20.0, -20.0 }, { 20.0, -15.0 } }, unchecked, 5.0 },
        { "range -40 then -20",                48000.0, 2, { { 20.0, -40.0 }, { 20.0, -20.0 } }, unchecked, 20.0 },
        // A mono file plays on both speakers: it measures as the same sine in both channels.
        { "mono sine at -23 dBFS",             48000.0, 1, { { 20.0, -23.0 } }, -23.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto figures = measured (sineInStretches (1000.0, c.sampleRate, c.channels, c.stretches), c.sampleRate);
        std::cout << "[ loudness ] " << c.name << ": " << figures.integratedLufs << " LUFS, range " << figures.rangeLu
                  << " LU, true peak " << figures.truePeakDbtp << " dBTP" << std::endl;
        if (! std::isnan (c.lufs))
            EXPECT_NEAR (figures.integratedLufs, c.lufs, 0.1);
        if (! std::isnan (c.rangeLu))
            EXPECT_NEAR (figures.rangeLu, c.rangeLu, 1.0);
    }
}

// A sine at a quarter of the sample rate, sampled 45 degrees off its crests: every sample is
// 3 dB below the wave's peak, which only a true-peak meter sees.
TEST (LoudnessMeter, TruePeakSeesTheCrestBetweenSamples)
{
    for (const double level : { -6.0, -1.0, 0.0 })
    {
        SCOPED_TRACE (level);
        const auto channels = sineInStretches (12000.0, 48000.0, 2, { { 5.0, level } }, juce::MathConstants<double>::pi / 4.0);
        float samplePeak = 0.0f;
        for (float x : channels[0])
            samplePeak = std::max (samplePeak, std::abs (x));
        ASSERT_NEAR (20.0 * std::log10 (samplePeak), level - 3.01, 0.01);

        const double truePeak = measured (channels, 48000.0).truePeakDbtp;
        std::cout << "[ loudness ] true peak of a crest at " << level << " dBFS between samples at " << level - 3.01
                  << " dBFS: " << truePeak << " dBTP" << std::endl;
        EXPECT_NEAR (truePeak, level, 0.4);
    }
}

TEST (LoudnessMeter, TruePeakIsTheLouderChannels)
{
    auto channels = sineInStretches (1000.0, 48000.0, 2, { { 5.0, -12.0 } });
    for (auto& x : channels[1])
        x *= 0.25f;   // -24 dBFS
    EXPECT_NEAR (measured (channels, 48000.0).truePeakDbtp, -12.0, 0.4);
}

// BS.1770's K-weighting at 48 kHz (its two published biquads) and the mean square over the
// whole signal: for steady noise every gating block passes both gates, so the gated
// measurement must agree with this plain one.
double kWeightedLoudness (const Channels& channels)
{
    struct Biquad
    {
        double b0, b1, b2, a1, a2, z1 = 0.0, z2 = 0.0;
        double operator() (double x)
        {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };
    double power = 0.0;
    for (const auto& samples : channels)
    {
        Biquad shelf { 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585 };
        Biquad highPass { 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621 };
        double sum = 0.0;
        for (float x : samples)
        {
            const double y = highPass (shelf (x));
            sum += y * y;
        }
        power += sum / static_cast<double> (samples.size());
    }
    return -0.691 + 10.0 * std::log10 (power);
}

TEST (LoudnessMeter, BroadbandNoiseAgreesWithAPlainKWeightedMeasurement)
{
    std::mt19937 random (7);
    for (const double level : { 0.02, 0.1, 0.3 })
    {
        SCOPED_TRACE (level);
        std::normal_distribution<float> noise (0.0f, static_cast<float> (level));
        Channels channels (2, std::vector<float> (48000 * 20));
        for (auto& c : channels)
            for (auto& x : c)
                x = noise (random);
        const double meter = measured (channels, 48000.0).integratedLufs, plain = kWeightedLoudness (channels);
        std::cout << "[ loudness ] noise, sigma " << level << ": meter " << meter << " LUFS, plain K-weighting " << plain << std::endl;
        EXPECT_NEAR (meter, plain, 0.1);
    }
}

TEST (LoudnessMeter, SilenceReportsTheFloors)
{
    const auto figures = measured (Channels (2, std::vector<float> (48000 * 5, 0.0f)), 48000.0);
    EXPECT_EQ (figures.integratedLufs, silentLufs);
    EXPECT_EQ (figures.truePeakDbtp, silentDbtp);
    EXPECT_EQ (figures.rangeLu, 0.0);
}

TEST (LoudnessMeter, NonFiniteSamplesCountAsZeros)
{
    auto channels = sineInStretches (1000.0, 48000.0, 2, { { 20.0, -23.0 } });
    // At zero crossings of the sine, so that zeros in their place leave the wave whole.
    channels[0][960] = std::numeric_limits<float>::quiet_NaN();
    channels[1][1920] = std::numeric_limits<float>::infinity();
    const auto figures = measured (channels, 48000.0);
    EXPECT_NEAR (figures.integratedLufs, -23.0, 0.1);
    EXPECT_NEAR (figures.truePeakDbtp, -23.0, 0.4);
}

TEST (LoudnessMeter, ProgressRisesToOneAndFalseStopsTheMeasurement)
{
    const auto channels = sineInStretches (1000.0, 48000.0, 2, { { 10.0, -23.0 } });
    std::vector<double> seen;
    const auto reader = readerFor (channels, 48000.0);
    ASSERT_TRUE (measureLoudness (*reader, [&] (double f) { seen.push_back (f); return true; }).has_value());
    ASSERT_GE (seen.size(), 3u);
    EXPECT_TRUE (std::is_sorted (seen.begin(), seen.end()));
    EXPECT_EQ (seen.front(), 0.0);
    EXPECT_EQ (seen.back(), 1.0);

    int calls = 0;
    const auto stopped = measureLoudness (*readerFor (channels, 48000.0), [&] (double) { return ++calls < 2; });
    EXPECT_FALSE (stopped.has_value());
    EXPECT_EQ (calls, 2);
}

struct LevellingCase
{
    double integrated, truePeak, target, gain;
};

TEST (LoudnessMeter, LevellingReachesTheTargetButKeepsTheTruePeakAtTheCeiling)
{
    const LevellingCase cases[] = {
        { -10.0, -0.5, -16.0, -6.0 },    // loud track: down to the target
        { -22.0, -10.0, -16.0, 6.0 },    // quiet with headroom: up to the target
        { -22.0, -4.0, -16.0, 3.0 },     // quiet but peaky: up until the peak is at -1 dBTP
        { -15.0, 0.5, -16.0, -1.5 },     // the target would leave the peak above -1 dBTP
        { silentLufs, silentDbtp, -16.0, 0.0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (levellingGainDb ({ c.integrated, c.truePeak, 0.0 }, c.target), c.gain) << c.integrated << " " << c.truePeak;
}

} // namespace
} // namespace larkpin
