#include "ToneTestSignals.h"

#include "tone/AmpVoicing.h"
#include "tone/ToneChain.h"
#include "tone/UserCabinet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace larkpin
{
namespace
{
using test::processInBlocks;

constexpr double rate = 48000.0;
constexpr int blockSize = 256;

std::unique_ptr<ToneChain> makeChain (const char* preset, double level = 100.0, double sampleRate = rate, int block = blockSize)
{
    auto chain = std::make_unique<ToneChain>();
    chain->setMonitorLevel (level);
    chain->prepare (sampleRate, block);
    chain->setPreset (preset);
    return chain;
}

juce::AudioBuffer<float> twoChannels (const std::vector<float>& left, float right)
{
    juce::AudioBuffer<float> buffer (2, (int) left.size());
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        buffer.setSample (0, i, left[(size_t) i]);
        buffer.setSample (1, i, right);
    }
    return buffer;
}

bool isSilent (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (buffer.getSample (c, i) != 0.0f)
                return false;
    return true;
}

TEST (ToneChain, ClearsTheBufferBeforePrepare)
{
    ToneChain chain;
    chain.setPreset ("direct");
    auto buffer = twoChannels (test::sine (blockSize, 440, rate, 0.5f), 0.25f);
    chain.process (buffer);
    EXPECT_TRUE (isSilent (buffer));
}

TEST (ToneChain, SilencesEveryBufferWithoutAPreset)
{
    for (const char* name : { "off", "", "Guitar-Clean", "guitar_clean", "bass", "direct " })
    {
        auto chain = makeChain (name);
        for (int block = 0; block < 3; ++block)
        {
            auto buffer = twoChannels (test::noise (blockSize, 0.9f, 1u + (unsigned) block), 0.25f);
            chain->process (buffer);
            EXPECT_TRUE (isSilent (buffer)) << '"' << name << '"';
        }
    }

    // A preset switched off silences from the next block on.
    auto chain = makeChain ("guitar-lead");
    auto loud = twoChannels (test::noise (blockSize, 0.9f, 7), 0.0f);
    chain->process (loud);
    chain->setPreset ("off");
    auto buffer = twoChannels (test::noise (blockSize, 0.9f, 8), 0.25f);
    chain->process (buffer);
    EXPECT_TRUE (isSilent (buffer));
}

TEST (ToneChain, ProcessesOnlyChannelZero)
{
    for (const char* preset : { "direct", "guitar-clean", "bass-drive" })
    {
        auto chain = makeChain (preset);
        const auto input = test::sine (blockSize, 440, rate, 0.5f);
        auto buffer = twoChannels (input, 0.25f);
        chain->process (buffer);

        double change = 0;
        for (int i = 0; i < blockSize; ++i)
        {
            EXPECT_EQ (buffer.getSample (1, i), 0.25f) << preset;
            change += std::abs (buffer.getSample (0, i) - input[(size_t) i]);
        }
        EXPECT_GT (change, 1.0) << preset << ": channel 0 was not processed";
    }
}

TEST (ToneChain, DirectIsAHighPassedSoftClipAt072)
{
    const float level = 0.8f; // monitor level 100

    // Half scale passes the clipper: the output is the 25 Hz high-pass times 0.72.
    {
        auto chain = makeChain ("direct");
        auto x = test::sine (9600, 997, rate, 0.5f);
        const auto input = x;
        processInBlocks (*chain, x, blockSize);

        test::ReferenceHighPass highPass (rate, 25.0);
        double worst = 0;
        for (size_t n = 0; n < x.size(); ++n)
            worst = std::max (worst, std::abs (x[n] - highPass (input[n]) * 0.72 * level));
        EXPECT_LT (worst, 1e-4);
    }

    // Full scale and beyond reach the clipper's ceiling, 0.985 × 0.72, and never exceed it.
    {
        auto chain = makeChain ("direct");
        auto x = test::sine (9600, 997, rate, 1.6f);
        processInBlocks (*chain, x, blockSize);

        float peak = 0;
        for (size_t n = 4800; n < x.size(); ++n)
            peak = std::max (peak, std::abs (x[n]));
        EXPECT_NEAR (peak, 0.985f * 0.72f * level, 1e-5f);
        for (float s : x)
            EXPECT_LE (std::abs (s), 0.985f * 0.72f * level + 1e-6f);
    }
}

TEST (ToneChain, LevelChangeRampsLinearlyOver12Milliseconds)
{
    // Chain A starts at level 35 and is turned to 100; chain B runs at 100 throughout.
    // Their ratio is the ramp divided by 0.8.
    auto a = makeChain ("direct", 35.0);
    auto b = makeChain ("direct", 100.0);

    auto input = test::sine (blockSize, 441, rate, 0.5f);
    auto warmA = input, warmB = input;
    processInBlocks (*a, warmA, blockSize);
    processInBlocks (*b, warmB, blockSize);
    for (size_t n = 0; n < warmA.size(); ++n)
    {
        if (std::abs (warmB[n]) > 1e-3f)
        {
            EXPECT_NEAR (warmA[n] / warmB[n] * 0.8, 0.098, 1e-5);
        }
    }

    a->setMonitorLevel (100.0);

    // 576 samples at 48 kHz, spread over calls of 100 samples.
    auto x = test::sine (1000, 441, rate, 0.5f);
    auto outA = x, outB = x;
    processInBlocks (*a, outA, 100);
    processInBlocks (*b, outB, 100);

    const double step = (0.8 - 0.098) / 576.0;
    int compared = 0;
    for (size_t n = 0; n < outA.size(); ++n)
    {
        if (std::abs (outB[n]) < 1e-3f)
            continue;
        const double expected = n < 576 ? 0.098 + step * (double) (n + 1) : 0.8;
        EXPECT_NEAR (outA[n] / outB[n] * 0.8, expected, 1e-4) << "sample " << n;
        ++compared;
    }
    EXPECT_GT (compared, 900);
}

TEST (ToneChain, RampLengthFollowsTheSampleRate)
{
    // floor(0.012 × rate) samples: 529 at 44.1 kHz. Level 0 → 100 makes the ramp (n + 1) / 529 × 0.8.
    auto chain = makeChain ("direct", 0.0, 44100.0);
    auto reference = makeChain ("direct", 100.0, 44100.0);
    auto warm = test::sine (blockSize, 441, 44100.0, 0.5f);
    auto warmRef = warm;
    processInBlocks (*chain, warm, blockSize);
    processInBlocks (*reference, warmRef, blockSize);

    chain->setMonitorLevel (100.0);
    auto x = test::sine (1024, 441, 44100.0, 0.5f);
    auto y = x;
    processInBlocks (*chain, x, blockSize);
    processInBlocks (*reference, y, blockSize);
    for (size_t n = 0; n < x.size(); ++n)
    {
        if (std::abs (y[n]) > 1e-3f)
        {
            EXPECT_NEAR (x[n] / y[n], n < 529 ? (n + 1) / 529.0 : 1.0, 1e-4) << "sample " << n;
        }
    }
}

TEST (ToneChain, ReselectedModelStartsFromSilence)
{
    // Clean, then lead, then clean again: the second clean run must sound exactly like a
    // freshly prepared clean chain, with nothing of the first run's tail.
    const auto history = test::noise (4 * blockSize, 0.5f, 11);
    const auto leadBlock = test::noise (blockSize, 0.5f, 12);
    const auto probe = test::noise (blockSize, 0.05f, 13);

    auto switched = makeChain ("guitar-clean");
    auto h = history;
    processInBlocks (*switched, h, blockSize);
    switched->setPreset ("guitar-lead");
    auto l = leadBlock;
    processInBlocks (*switched, l, blockSize);
    switched->setPreset ("guitar-clean");
    auto afterSwitch = probe;
    processInBlocks (*switched, afterSwitch, blockSize);

    auto fresh = makeChain ("guitar-clean");
    auto expected = probe;
    processInBlocks (*fresh, expected, blockSize);

    for (int i = 0; i < blockSize; ++i)
        EXPECT_FLOAT_EQ (afterSwitch[(size_t) i], expected[(size_t) i]) << "sample " << i;
}

TEST (ToneChain, OversizedBuffersAreProcessedLikePreparedBlocks)
{
    const auto input = test::noise (4 * blockSize, 0.3f, 21);
    auto whole = makeChain ("guitar-crunch");
    auto blocks = makeChain ("guitar-crunch");

    auto x = input, y = input;
    processInBlocks (*whole, x, (int) x.size());
    processInBlocks (*blocks, y, blockSize);
    for (size_t n = 0; n < x.size(); ++n)
        EXPECT_FLOAT_EQ (x[n], y[n]) << "sample " << n;
}

TEST (ToneChain, DeviceRestartLoadsTheNewRateBeforeTheFirstBlock)
{
    // Prepared again at another rate and block size, the chain must sound exactly like one
    // prepared only for the new device: new designs and cabinets in place, old state gone.
    auto restarted = makeChain ("guitar-lead", 100.0, 44100.0, 128);
    auto earlier = test::noise (4096, 0.5f, 31);
    processInBlocks (*restarted, earlier, 128);
    restarted->prepare (rate, blockSize);

    auto fresh = makeChain ("guitar-lead");
    const auto probe = test::noise (4 * blockSize, 0.2f, 32);
    auto x = probe, y = probe;
    processInBlocks (*restarted, x, blockSize);
    processInBlocks (*fresh, y, blockSize);
    for (size_t n = 0; n < x.size(); ++n)
        EXPECT_FLOAT_EQ (x[n], y[n]) << "sample " << n;
}

TEST (ToneChain, SettingsChangeWhileProcessing)
{
    // The message thread may change preset and level at any moment; every block must still
    // come out finite and within the clipper's ceiling times the largest gain.
    auto chain = makeChain ("guitar-clean");
    std::atomic<bool> running { true };
    std::thread messageThread ([&]
    {
        const juce::String names[] = { "direct", "guitar-crunch", "off", "bass-drive", "guitar-lead", "bass-clean" };
        for (int i = 0; running.load(); ++i)
        {
            chain->setPreset (names[i % 6]);
            chain->setMonitorLevel ((i * 37) % 101);
            std::this_thread::yield();
        }
    });

    auto x = test::noise (48000, 1.0f, 41);
    processInBlocks (*chain, x, blockSize);
    running = false;
    messageThread.join();

    for (float s : x)
    {
        ASSERT_TRUE (std::isfinite (s));
        ASSERT_LE (std::abs (s), 0.985f * 0.72f * 0.8f + 1e-6f); // "direct" has the largest output gain
    }
}

TEST (ToneChain, StaysStableAtLowDeviceRates)
{
    // A burst, then silence: every preset must ring out to nothing, even where the
    // output low-passes lie above the Nyquist frequency.
    for (double sampleRate : { 8000.0, 16000.0, 22050.0 })
    {
        for (const char* preset : { "direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" })
        {
            auto chain = makeChain (preset, 100.0, sampleRate);
            auto x = test::noise ((int) sampleRate / 10, 0.8f, 5);
            x.resize ((size_t) sampleRate * 2, 0.0f);
            processInBlocks (*chain, x, blockSize);

            for (float s : x)
                ASSERT_TRUE (std::isfinite (s)) << preset << " at " << sampleRate;
            float tail = 0;
            for (size_t n = x.size() - (size_t) sampleRate / 2; n < x.size(); ++n)
                tail = std::max (tail, std::abs (x[n]));
            EXPECT_LT (tail, 1e-4f) << preset << " at " << sampleRate;
        }
    }
}

// With the gate at its default (-96 dBFS) every amplifier preset sounds exactly as the bare
// amplifier model times the level, bit for bit, silence included.
TEST (ToneChain, DefaultGateLeavesTheAmplifierOutputBitExact)
{
    std::vector<float> input = test::noise (4 * blockSize, 0.4f, 51);
    input.resize (input.size() + 8 * blockSize, 0.0f);

    for (const auto& voicing : ampVoicings)
    {
        auto chain = makeChain ("off");
        const char* names[] = { "", "", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" };
        chain->setPreset (names[voicing.id]);

        AmpModel model (voicing);
        model.prepare (rate, blockSize);

        auto x = input, y = input;
        processInBlocks (*chain, x, blockSize);
        for (size_t start = 0; start < y.size(); start += blockSize)
            model.process (y.data() + start, blockSize);
        for (auto& s : y)
            s *= 0.8f;

        EXPECT_EQ (x, y) << names[voicing.id];
    }
}

// Gated at -50 dBFS, "guitar-lead" turns -60 dBFS hiss into silence, while a note played over
// the hiss comes out as it does ungated once the gate has opened.
TEST (ToneChain, GateSilencesHissBeforeTheDrive)
{
    std::vector<float> hiss = test::noise ((int) rate, 0.001f * std::sqrt (3.0f), 61); // -60 dBFS RMS
    auto note = test::sine ((int) rate / 4, 196.0, rate, 0.1f);
    std::vector<float> input = hiss;
    for (size_t n = 0; n < note.size(); ++n)
        input[(size_t) rate / 2 + n] += note[n];

    auto ungated = makeChain ("guitar-lead");
    auto gated = makeChain ("guitar-lead");
    gated->setGateThreshold (-50.0);

    auto x = input, y = input;
    processInBlocks (*ungated, x, blockSize);
    processInBlocks (*gated, y, blockSize);

    const auto rmsOf = [] (const std::vector<float>& v, size_t from, size_t to)
    {
        double sum = 0;
        for (size_t n = from; n < to; ++n)
            sum += (double) v[n] * v[n];
        return std::sqrt (sum / (double) (to - from));
    };

    // Hiss alone, once the gate had 130 ms to close.
    const size_t hissFrom = (size_t) (0.2 * rate), hissTo = (size_t) (0.5 * rate);
    EXPECT_GT (rmsOf (x, hissFrom, hissTo), 1e-3) << "ungated, the drive makes the hiss audible";
    EXPECT_LT (test::toDb (rmsOf (y, hissFrom, hissTo) / rmsOf (x, hissFrom, hissTo)), -40.0);

    // The note, from 5 ms after its start.
    const size_t noteFrom = (size_t) (0.505 * rate), noteTo = (size_t) (0.7 * rate);
    EXPECT_NEAR (test::toDb (rmsOf (y, noteFrom, noteTo) / rmsOf (x, noteFrom, noteTo)), 0.0, 0.5);
}

std::vector<float> impulseAt (size_t position, size_t length)
{
    std::vector<float> h (length, 0.0f);
    h[position] = 1.0f;
    return h;
}

// A user's response given before the device starts is in place from the first block, for every
// amplifier preset: the amplifier's stages around a plain delay of 100 samples, at the
// synthesised cabinets' loudness.
TEST (ToneChain, UserCabinetReplacesTheCabinetOfEveryAmplifier)
{
    const auto input = test::noise (8 * blockSize, 0.05f, 71);
    const auto gain = (float) std::sqrt (synthesisedCabinetEnergy (rate));
    const char* names[] = { "", "", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" };

    for (const auto& voicing : ampVoicings)
    {
        SCOPED_TRACE (names[voicing.id]);
        ToneChain chain;
        chain.setMonitorLevel (100.0);
        const auto inUse = chain.useCabinet (impulseAt (100, 1000), rate);
        ASSERT_TRUE (inUse.has_value());
        EXPECT_EQ (inUse->samples, 1000);
        EXPECT_EQ (inUse->sampleRate, rate);
        chain.prepare (rate, blockSize);
        chain.setPreset (names[voicing.id]);
        auto x = input;
        processInBlocks (chain, x, blockSize);

        AmpModel model (voicing);
        model.prepare (rate, blockSize);
        auto y = input;
        std::vector<float> delayed (y.size(), 0.0f);
        for (size_t start = 0; start < y.size(); start += blockSize)
            model.processBeforeCabinet (y.data() + start, blockSize);
        for (size_t n = 100; n < y.size(); ++n)
            delayed[n] = y[n - 100] * gain;
        for (size_t start = 0; start < y.size(); start += blockSize)
            model.processAfterCabinet (delayed.data() + start, blockSize);

        double worst = 0.0, peak = 0.0;
        for (size_t n = 0; n < x.size(); ++n)
        {
            worst = std::max (worst, (double) std::abs (x[n] - delayed[n] * 0.8f));
            peak = std::max (peak, (double) std::abs (x[n]));
        }
        EXPECT_GT (peak, 1e-3);
        // Float rounding of the two convolutions' transforms, nothing more.
        EXPECT_LT (worst, 1e-3 * peak) << "peak " << peak;
    }
}

// Prepared again at 44.1 kHz, the chain runs the same response resampled: a delay of 480
// samples at 48 kHz becomes one of 441.
TEST (ToneChain, UserCabinetFollowsTheDeviceRate)
{
    const auto probe = [] (ToneChain& chain)
    {
        std::vector<float> click (4096, 0.0f);
        click[10] = 0.02f;
        processInBlocks (chain, click, 128);
        return click;
    };
    const auto bestLag = [] (const std::vector<float>& a, const std::vector<float>& b)
    {
        size_t best = 0;
        double bestValue = 0.0;
        for (size_t lag = 0; lag < 1000; ++lag)
        {
            double c = 0.0;
            for (size_t n = lag; n < a.size(); ++n)
                c += (double) a[n] * b[n - lag];
            if (std::abs (c) > bestValue)
                bestValue = std::abs (c), best = lag;
        }
        return best;
    };

    auto delayedChain = makeChain ("guitar-clean");
    ASSERT_TRUE (delayedChain->useCabinet (impulseAt (480, 4800), rate).has_value());
    delayedChain->prepare (44100.0, 128);
    delayedChain->setPreset ("guitar-clean");

    ToneChain unitChain;
    unitChain.setMonitorLevel (100.0);
    ASSERT_TRUE (unitChain.useCabinet (impulseAt (0, 4800), rate).has_value());
    unitChain.prepare (44100.0, 128);
    unitChain.setPreset ("guitar-clean");

    EXPECT_EQ (bestLag (probe (*delayedChain), probe (unitChain)), 441u);
}

// Back to the synthesised cabinet while playing: once the crossfade is over and the filters
// after the cabinet have forgotten the user's, the output is the synthesised chain's.
TEST (ToneChain, SynthesisedCabinetComesBackInFull)
{
    const auto input = test::noise ((int) rate, 0.05f, 81);
    auto returned = makeChain ("guitar-crunch");
    auto plain = makeChain ("guitar-crunch");
    ASSERT_TRUE (returned->useCabinet (impulseAt (50, 2000), rate).has_value());

    auto x = input, y = input;
    const size_t half = x.size() / 2;
    std::vector<float> first (x.begin(), x.begin() + (long) half), second (x.begin() + (long) half, x.end());
    processInBlocks (*returned, first, blockSize);
    returned->useSynthesisedCabinets();
    processInBlocks (*returned, second, blockSize);
    processInBlocks (*plain, y, blockSize);

    double userDifference = 0.0, endDifference = 0.0, peak = 0.0;
    for (float v : y)
        peak = std::max (peak, (double) std::abs (v));
    for (size_t n = half / 2; n < half; ++n)
        userDifference = std::max (userDifference, (double) std::abs (first[n] - y[n]));
    for (size_t n = half + 12000; n < x.size(); ++n)
        endDifference = std::max (endDifference, (double) std::abs (second[n - half] - y[n]));
    EXPECT_GT (userDifference, 1e-2) << "the user's cabinet was in use";
    EXPECT_LT (endDifference, 1e-3 * peak) << "peak " << peak;
}

} // namespace
} // namespace larkpin
