// Non-finite audio through the whole device callback: a float file with NaN, infinities and
// 1e30 among its samples plays through transport, resampler, stretching source and player at
// several rates, and a NaN reaches the monitored input. Nothing non-finite may reach the
// outputs, the output must come back to what a clean file gives right after the bad samples,
// and rate 1 must still pass finite samples with their bits.

#include "host/AudioHost.h"
#include "playback/FiniteSamples.h"
#include "support/CapturedEvents.h"
#include "support/HostCallbackRig.h"
#include "support/TestAudio.h"

#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace larkpin
{
namespace
{
using namespace std::chrono_literals;

constexpr double deviceRate = 48000.0;
constexpr int blockSize = 256;
constexpr double badAtSeconds = 0.8;   // source time of the bad samples
constexpr double fileSeconds = 2.5;

using Stereo = test::StereoSignal;

// The first seconds of a real backing track as float samples.
Stereo backingExcerpt()
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const juce::File track (juce::String (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.wav");
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (track));
    if (reader == nullptr)
        return {};
    const int length = (int) (fileSeconds * reader->sampleRate);
    juce::AudioBuffer<float> buffer (2, length);
    reader->read (&buffer, 0, length, 0, true, true);
    Stereo s;
    s.left.assign (buffer.getReadPointer (0), buffer.getReadPointer (0) + length);
    s.right.assign (buffer.getReadPointer (1), buffer.getReadPointer (1) + length);
    return s;
}

// Writes the samples as a 32-bit float WAV that claims the given rate.
juce::File writeFloatWav (const juce::File& file, const Stereo& s, double rate)
{
    const auto bytes = test::floatWav (s.left, s.right, (int) rate);
    file.replaceWithData (bytes.data(), bytes.size());
    return file;
}

// NaN, both infinities and 1e30 around badAtSeconds, on both channels.
Stereo withBadSamples (Stereo s, double rate)
{
    const auto at = (std::size_t) (badAtSeconds * rate);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    s.left[at] = nan;
    s.right[at + 10] = inf;
    s.left[at + 200] = -inf;
    s.right[at + 300] = 1e30f;
    s.left[at + 301] = -1e30f;
    return s;
}

// Renders seconds of output through the whole callback. monitorInput, when given, is fed to
// input 1 with the "guitar-lead" monitor on.
Stereo render (const juce::File& file, double rate, double seconds, const std::vector<float>* monitorInput = nullptr,
               double semitones = 0.0)
{
    static juce::ScopedJuceInitialiser_GUI juceInitialiser;
    test::CapturedEvents events;
    test::HostCallbackRig rig { deviceRate, blockSize };
    rig.host.loadFromUrl ("nonfinite", juce::URL (file));
    rig.host.setPlaybackRate (rate);
    if (semitones != 0.0)
        rig.host.setPitch (semitones);
    if (monitorInput != nullptr)
        rig.monitorOn ("guitar-lead", 60.0);
    rig.host.play();

    const int blocks = (int) (seconds * deviceRate / blockSize);
    std::vector<float> in0 ((size_t) blockSize), in1 ((size_t) blockSize, 0.0f), out0 ((size_t) blockSize), out1 ((size_t) blockSize);
    const float* inputs[] = { in0.data(), in1.data() };
    float* outputs[] = { out0.data(), out1.data() };
    Stereo result;

    // Paced at twice real time so that the read-ahead keeps the transport fed.
    auto next = std::chrono::steady_clock::now();
    for (int b = 0; b < blocks; ++b)
    {
        if (monitorInput != nullptr)
            std::copy_n (monitorInput->begin() + b * blockSize, blockSize, in0.begin());
        std::this_thread::sleep_until (next);
        next += std::chrono::microseconds (2667);
        rig.runBlock (inputs, outputs, blockSize);
        result.left.insert (result.left.end(), out0.begin(), out0.end());
        result.right.insert (result.right.end(), out1.begin(), out1.end());
    }

    rig.stopWithBlocksRunning (inputs, outputs, blockSize);
    return result;
}

int nonFiniteCount (const Stereo& s)
{
    int n = 0;
    for (const auto* channel : { &s.left, &s.right })
        for (float v : *channel)
            n += isFiniteSample (v) ? 0 : 1;
    return n;
}

double rms (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double e = 0.0;
    for (std::size_t i = from; i < to; ++i)
        e += (double) x[i] * x[i];
    return std::sqrt (e / (double) (to - from));
}

std::uint32_t bitsOf (float x)
{
    std::uint32_t b;
    std::memcpy (&b, &x, sizeof b);
    return b;
}

class CallbackNonFinite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        excerpt = backingExcerpt();
        ASSERT_FALSE (excerpt.left.empty());
        directory = juce::File::createTempFile ("");
        directory.createDirectory();
    }
    static void TearDownTestSuite() { directory.deleteRecursively(); }

    static juce::File file (const char* name) { return directory.getChildFile (name); }

    static inline Stereo excerpt;
    static inline juce::File directory;
};

// At 44.1 kHz the transport resamples before the stretching source; a pitch shift adds the
// stretching source's own resampler.
TEST_F (CallbackNonFinite, BadSamplesInAFileCostAFrameAtMostAtEveryRate)
{
    constexpr double sourceRate = 44100.0;
    const auto clean = writeFloatWav (file ("clean44.wav"), excerpt, sourceRate);
    const auto bad = writeFloatWav (file ("bad44.wav"), withBadSamples (excerpt, sourceRate), sourceRate);

    struct Case { double rate, semitones; };
    for (const auto [rate, semitones] : { Case { 0.75, 0.0 }, Case { 1.0, 0.0 }, Case { 1.5, 0.0 }, Case { 1.0, 3.0 } })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate) + ", pitch " + std::to_string (semitones));
        const double seconds = std::min (2.0, (fileSeconds - 0.2) / rate);
        const auto reference = render (clean, rate, seconds, nullptr, semitones);
        const auto got = render (bad, rate, seconds, nullptr, semitones);
        ASSERT_EQ (nonFiniteCount (reference), 0);
        EXPECT_EQ (nonFiniteCount (got), 0) << "non-finite samples at the outputs";

        // The bad samples are pulled at about badAtSeconds / rate of output time: the same
        // output as the clean file until shortly before.
        const auto pulledAt = (std::size_t) (badAtSeconds / rate * deviceRate);
        const std::size_t sameUntil = pulledAt - (std::size_t) (0.02 * deviceRate);
        for (std::size_t i = 0; i < sameUntil; ++i)
        {
            ASSERT_EQ (bitsOf (got.left[i]), bitsOf (reference.left[i])) << "sample " << i;
            ASSERT_EQ (bitsOf (got.right[i]), bitsOf (reference.right[i])) << "sample " << i;
        }

        if (rate == 1.0 && semitones == 0.0)
        {
            // Passing through, only the resampler's short memory of the zeroed samples differs.
            for (std::size_t i = pulledAt + (std::size_t) (0.02 * deviceRate); i < got.left.size(); ++i)
            {
                ASSERT_NEAR (got.left[i], reference.left[i], 1e-5) << "sample " << i;
                ASSERT_NEAR (got.right[i], reference.right[i], 1e-5) << "sample " << i;
            }
        }
        else
        {
            // Stretching (and transposing, through the resampler before the engine) restarts from
            // silence: within a frame (120 ms) and the engine's latency the level is back to the
            // clean file's, window by window.
            const auto window = (std::size_t) (0.05 * deviceRate);
            for (std::size_t from = pulledAt + (std::size_t) (0.3 * deviceRate); from + window <= got.left.size(); from += window)
            {
                for (const auto& [g, r] : { std::pair { &got.left, &reference.left }, std::pair { &got.right, &reference.right } })
                {
                    const double level = rms (*g, from, from + window), expected = rms (*r, from, from + window);
                    ASSERT_GT (expected, 1e-3) << "the excerpt must not be silent here";
                    EXPECT_NEAR (20.0 * std::log10 (level / expected), 0.0, 3.0) << "window at output sample " << from;
                }
            }
        }
    }
}

// At the device's own rate and rate 1 nothing is resampled or stretched: every finite sample
// of the file comes out with its bits, the bad ones as 0.
TEST_F (CallbackNonFinite, RateOnePassesFiniteSamplesWithTheirBitsAndBadOnesAsZero)
{
    const auto poisoned = withBadSamples (excerpt, deviceRate);
    const auto bad = writeFloatWav (file ("bad48.wav"), poisoned, deviceRate);
    const auto got = render (bad, 1.0, 1.5);

    for (const auto& [out, in] : { std::pair { &got.left, &poisoned.left }, std::pair { &got.right, &poisoned.right } })
        for (std::size_t i = 0; i < out->size(); ++i)
            ASSERT_EQ (bitsOf ((*out)[i]), bitsOf (isFiniteSample ((*in)[i]) ? (*in)[i] : 0.0f)) << "sample " << i;
}

// A NaN and an infinity on the monitored input, with the track playing: the outputs stay
// finite and within the monitor's clamp, and the monitor is back at once.
TEST_F (CallbackNonFinite, BadInputSamplesNeverReachTheOutputsAndTheMonitorStaysOn)
{
    const auto clean = writeFloatWav (file ("clean48.wav"), excerpt, deviceRate);
    constexpr double seconds = 1.2;
    std::vector<float> input ((std::size_t) (seconds * deviceRate) + blockSize);
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 110.0 * (double) i / deviceRate);
    auto poisonedInput = input;
    const std::size_t badAt = 100 * blockSize + 17;
    poisonedInput[badAt] = std::numeric_limits<float>::quiet_NaN();
    poisonedInput[badAt + 3000] = std::numeric_limits<float>::infinity();
    poisonedInput[badAt + 6000] = -std::numeric_limits<float>::infinity();

    const auto reference = render (clean, 1.0, seconds, &input);
    const auto got = render (clean, 1.0, seconds, &poisonedInput);
    EXPECT_EQ (nonFiniteCount (got), 0);
    for (const auto* channel : { &got.left, &got.right })
        for (std::size_t i = 0; i < channel->size(); ++i)
            ASSERT_LE (std::abs ((*channel)[i]), 0.985f) << "sample " << i;

    const auto window = (std::size_t) (0.05 * deviceRate);
    for (std::size_t from = badAt; from + window <= got.left.size(); from += window)
    {
        const double level = rms (got.left, from, from + window), expected = rms (reference.left, from, from + window);
        ASSERT_GT (expected, 1e-3);
        EXPECT_NEAR (20.0 * std::log10 (level / expected), 0.0, 1.0) << "window at output sample " << from;
    }
}

} // namespace
} // namespace larkpin
