#include "stretch/StretchEngine.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using larkpin::StretchEngine;
using Channels = std::vector<std::vector<float>>;
constexpr double pi = 3.14159265358979323846;
constexpr double sampleRate = 48000.0;
constexpr int B = 5760, H = 1440;  // the 48 kHz layout

Channels sine (int channels, int length, double frequency, double amplitude, double phaseStep = 0.0)
{
    Channels x (static_cast<std::size_t> (channels), std::vector<float> (static_cast<std::size_t> (length)));
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < length; ++n)
            x[static_cast<std::size_t> (c)][static_cast<std::size_t> (n)]
                = static_cast<float> (amplitude * std::sin (2.0 * pi * frequency * n / sampleRate + c * phaseStep));
    return x;
}

// A music-like test signal: a few partials, a slow tremolo and some noise, identical per channel
// unless `independent`.
Channels richSignal (int length, bool independent)
{
    std::mt19937 random (42);
    std::normal_distribution<float> noise (0.0f, 0.02f);
    Channels x (2, std::vector<float> (static_cast<std::size_t> (length)));
    for (int n = 0; n < length; ++n)
    {
        const double t = n / sampleRate;
        double v = 0;
        for (int h = 1; h <= 5; ++h)
            v += 0.3 / h * std::sin (2.0 * pi * 196.0 * h * t + h);
        v *= 0.75 + 0.25 * std::sin (2.0 * pi * 3.0 * t);
        x[0][static_cast<std::size_t> (n)] = static_cast<float> (v) + noise (random);
        x[1][static_cast<std::size_t> (n)] = independent ? static_cast<float> (0.5 * std::sin (2.0 * pi * 330.0 * t)) + noise (random)
                                                         : x[0][static_cast<std::size_t> (n)];
    }
    return x;
}

// Feeds `input` in calls of inBlock input and outBlock output samples; returns all outputs.
Channels run (StretchEngine& engine, const Channels& input, int inBlock, int outBlock, int calls, int firstInput = 0)
{
    const auto C = input.size();
    Channels output (C, std::vector<float> (static_cast<std::size_t> (calls * outBlock)));
    for (int call = 0; call < calls; ++call)
    {
        std::vector<const float*> in;
        std::vector<float*> out;
        for (std::size_t c = 0; c < C; ++c)
        {
            in.push_back (input[c].data() + firstInput + call * inBlock);
            out.push_back (output[c].data() + call * outBlock);
        }
        engine.process (in.data(), inBlock, out.data(), outBlock);
    }
    return output;
}

// Frequency from upward zero crossings (linearly interpolated) of x[from … to).
double measuredFrequency (const std::vector<float>& x, int from, int to)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (int n = from + 1; n < to; ++n)
    {
        const float a = x[static_cast<std::size_t> (n - 1)], b = x[static_cast<std::size_t> (n)];
        if (a < 0.0f && b >= 0.0f)
        {
            const double t = (n - 1) + a / static_cast<double> (a - b);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    return (crossings - 1) / (last - first) * sampleRate;
}

double rms (const std::vector<float>& x, int from, int to)
{
    double sum = 0;
    for (int n = from; n < to; ++n)
        sum += static_cast<double> (x[static_cast<std::size_t> (n)]) * x[static_cast<std::size_t> (n)];
    return std::sqrt (sum / (to - from));
}

TEST (StretchEngine, LatenciesAndWideBinStepPerSampleRate)
{
    const struct { int B, H, wideBinStep, latency; } cases[] = {
        { 5292, 1323, 5, 2646 }, { 5760, 1440, 4, 2880 }, { 11520, 2880, 4, 5760 },
    };
    for (const auto& c : cases)
    {
        StretchEngine engine;
        engine.setLayout (2, c.B, c.H);
        EXPECT_EQ (engine.getWideBinStep(), c.wideBinStep) << c.B;
        EXPECT_EQ (engine.inputLatencySamples(), c.latency) << c.B;
        EXPECT_EQ (engine.outputLatencySamples(), c.latency) << c.B;
    }
}

TEST (StretchEngine, StationarySineKeepsItsFrequencyAndLevelAtRateZeroPointEight)
{
    StretchEngine engine;
    engine.setLayout (2, B, H);
    const double frequency = 441.3, amplitude = 0.5;
    const int calls = 600;  // 320 output samples from 256 input samples each: rate 0.8, 4 s out
    const auto input = sine (2, calls * 256, frequency, amplitude, 0.7);
    const auto output = run (engine, input, 256, 320, calls);

    const int from = 2 * 48000, to = calls * 320;
    for (int c = 0; c < 2; ++c)
    {
        SCOPED_TRACE (c);
        EXPECT_NEAR (measuredFrequency (output[static_cast<std::size_t> (c)], from, to), frequency, 0.01);
        const double levelDb = 20.0 * std::log10 (rms (output[static_cast<std::size_t> (c)], from, to) / (amplitude / std::sqrt (2.0)));
        EXPECT_NEAR (levelDb, 0.0, 0.1);
    }
}

TEST (StretchEngine, OutputIsExactlyZeroUntilAudibleInputReachesAFrame)
{
    // Rate 1.25: 320 input samples per 256 output samples. Frames start every H output
    // samples from the first output sample; the frame at output i of a call has copied the
    // input up to round(i × 320 / 256) of that call.
    const int inBlock = 320, outBlock = 256, calls = 80, audibleFrom = 10 * inBlock + 100;
    Channels input (2, std::vector<float> (static_cast<std::size_t> (calls * inBlock), 0.0f));
    const auto tone = sine (2, calls * inBlock, 300.0, 0.5);
    for (int c = 0; c < 2; ++c)
        for (int n = audibleFrom; n < calls * inBlock; ++n)
            input[static_cast<std::size_t> (c)][static_cast<std::size_t> (n)] = tone[static_cast<std::size_t> (c)][static_cast<std::size_t> (n)];

    int firstAudibleFrame = -1;
    for (int frame = 0; firstAudibleFrame < 0; frame += H)
    {
        const int call = frame / outBlock, i = frame % outBlock;
        if (call * inBlock + static_cast<int> (std::lround (i * 1.25)) > audibleFrom)
            firstAudibleFrame = frame;
    }

    StretchEngine engine;
    engine.setLayout (2, B, H);
    for (int pass = 0; pass < 2; ++pass)  // fresh, then after reset
    {
        SCOPED_TRACE (pass);
        engine.reset();
        const auto output = run (engine, input, inBlock, outBlock, calls);
        for (int c = 0; c < 2; ++c)
        {
            const auto& y = output[static_cast<std::size_t> (c)];
            for (int n = 0; n < firstAudibleFrame; ++n)
                ASSERT_EQ (y[static_cast<std::size_t> (n)], 0.0f) << n;
            // The first audible frames fade in (0.1-weighted window products) below the level
            // reached in steady state.
            const double firstHop = rms (y, firstAudibleFrame, firstAudibleFrame + H);
            const double steady = rms (y, calls * outBlock - 4 * H, calls * outBlock);
            EXPECT_GT (firstHop, 0.0);
            EXPECT_LT (firstHop, 0.5 * steady);
            EXPECT_NEAR (steady, 0.5 / std::sqrt (2.0), 0.02);
        }
    }
}

TEST (StretchEngine, CallWithoutInputProducesOutputFromTheHistory)
{
    StretchEngine engine;
    engine.setLayout (2, B, H);
    const auto input = sine (2, 100 * 320, 500.0, 0.5);
    run (engine, input, 320, 256, 100);

    std::vector<float> left (3000, 7.0f), right (3000, 7.0f);
    float* outputs[] = { left.data(), right.data() };
    const float* inputs[] = { input[0].data(), input[1].data() };
    engine.process (inputs, 0, outputs, 3000);
    for (std::size_t n = 0; n < left.size(); ++n)
        ASSERT_TRUE (std::isfinite (left[n]) && std::isfinite (right[n])) << n;
    EXPECT_GT (rms (left, 0, 1000), 0.1);  // the latency's worth of audible history keeps playing
    EXPECT_NE (left[0], 7.0f);
}

TEST (StretchEngine, LongSilenceIsPassedThroughSampleForSample)
{
    // Rate 0.75 (192 in, 256 out): silent calls wrap their input block. Audible input first,
    // then input far below the silence threshold (energy per call < 1e-15) but not zero.
    const int inBlock = 192, outBlock = 256;
    StretchEngine engine;
    engine.setLayout (2, B, H);
    const auto audible = sine (2, 40 * inBlock, 700.0, 0.5);
    run (engine, audible, inBlock, outBlock, 40);

    const int silentCalls = 70;
    Channels faint (2, std::vector<float> (static_cast<std::size_t> (silentCalls * inBlock)));
    for (int c = 0; c < 2; ++c)
        for (int n = 0; n < silentCalls * inBlock; ++n)
            faint[static_cast<std::size_t> (c)][static_cast<std::size_t> (n)] = static_cast<float> ((n % 17 - 8 + 3 * c) * 1e-10);
    const auto output = run (engine, faint, inBlock, outBlock, silentCalls);

    auto passedThrough = [&] (int call)
    {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < outBlock; ++i)
                if (output[static_cast<std::size_t> (c)][static_cast<std::size_t> (call * outBlock + i)]
                    != faint[static_cast<std::size_t> (c)][static_cast<std::size_t> (call * inBlock + i % inBlock)])
                    return false;
        return true;
    };
    // 2 × B = 11520 silent input samples are 60 calls of 192: call 60 is the first bypassed.
    EXPECT_FALSE (passedThrough (59));
    for (int call = 60; call < silentCalls; ++call)
        EXPECT_TRUE (passedThrough (call)) << call;

    // No input at all while bypassed gives zeros; the next audible call is stretched again.
    std::vector<float> left (256, 1.0f), right (256, 1.0f);
    float* outputs[] = { left.data(), right.data() };
    const float* inputs[] = { audible[0].data(), audible[1].data() };
    engine.process (inputs, 0, outputs, 256);
    for (std::size_t n = 0; n < left.size(); ++n)
        ASSERT_TRUE (left[n] == 0.0f && right[n] == 0.0f) << n;
    engine.process (inputs, inBlock, outputs, 256);
    EXPECT_NE (left[0], audible[0][0]);
}

TEST (StretchEngine, RunsAreReproducibleWhileHopRatiosStayAtMostTwo)
{
    const auto input = richSignal (48000 * 3, true);
    const struct { int inBlock, outBlock; bool reproducible; } cases[] = {
        { 256, 512, true },   // 0.5: frames every 1440 outputs fall on even i, input hop exactly 720
        { 192, 256, true },   // 0.75
        { 320, 256, true },   // 1.25
        { 512, 256, true },   // 2.0
        { 64, 256, false },   // 0.25: hop ratios are drawn at random
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.inBlock * 1000 / c.outBlock);
        const int calls = static_cast<int> (input[0].size()) / c.inBlock - 1;
        const int callsUsed = std::min (calls, 400);
        StretchEngine first, second;
        first.setLayout (2, B, H);
        second.setLayout (2, B, H);
        const auto a = run (first, input, c.inBlock, c.outBlock, callsUsed);
        const auto b = run (second, input, c.inBlock, c.outBlock, callsUsed);
        EXPECT_EQ (a == b, c.reproducible);
    }
}

TEST (StretchEngine, IdenticalChannelsStayIdentical)
{
    const auto input = richSignal (48000 * 2, false);
    for (int inBlock : { 64, 192, 320, 512 })
    {
        SCOPED_TRACE (inBlock);
        StretchEngine engine;
        engine.setLayout (2, B, H);
        const int calls = std::min (300, static_cast<int> (input[0].size()) / inBlock - 1);
        const auto output = run (engine, input, inBlock, 256, calls);
        double worst = 0, peak = 0;
        for (std::size_t n = 0; n < output[0].size(); ++n)
        {
            worst = std::max (worst, static_cast<double> (std::abs (output[0][n] - output[1][n])));
            peak = std::max (peak, static_cast<double> (std::abs (output[0][n])));
        }
        EXPECT_GT (peak, 0.1);
        EXPECT_LT (worst, 1e-4 * peak) << worst / peak;  // rounding, far below any audible difference
    }
}

TEST (StretchEngine, AnyChannelCountFollowsTheLoudestChannel)
{
    // (L, R, R) through three channels gives exactly the (L, R) of two channels: the leader of
    // each bin is the same channel (ties go to the lower index) and the extra channel only
    // follows (and matches channel 1 to rounding). Two channels take a dedicated path; this
    // checks it against the general one.
    const auto input = richSignal (48000, true);
    const Channels three = { input[0], input[1], input[1] };
    StretchEngine stereo, triple;
    stereo.setLayout (2, B, H);
    triple.setLayout (3, B, H);
    const auto a = run (stereo, input, 192, 256, 200);
    const auto b = run (triple, three, 192, 256, 200);
    for (int c = 0; c < 2; ++c)
        for (std::size_t n = 0; n < a[0].size(); ++n)
            ASSERT_EQ (a[static_cast<std::size_t> (c)][n], b[static_cast<std::size_t> (c)][n]) << c << " " << n;
    for (std::size_t n = 0; n < a[0].size(); ++n)  // a follower copy of channel 1, to rounding
        ASSERT_NEAR (b[2][n], b[1][n], 1e-4f) << n;
}

TEST (StretchEngine, ProcessAndResetDoNotAllocate)
{
    StretchEngine engine;
    engine.setLayout (2, B, H);
    const auto input = richSignal (48000 * 2, true);
    const std::vector<float> silence (48000, 0.0f);
    std::vector<float> left (256), right (256);
    float* outputs[] = { left.data(), right.data() };
    const std::vector<float> withNaN (256, std::numeric_limits<float>::quiet_NaN());
    const float* poisoned[] = { withNaN.data(), input[1].data() };

    larkpin::test::AllocationCounter counter;
    for (int inBlock : { 64, 128, 192, 320, 512, 0 })
    {
        engine.reset();
        for (int call = 0; call < 100; ++call)
        {
            const float* inputs[] = { input[0].data() + call * inBlock, input[1].data() + call * inBlock };
            engine.process (inputs, inBlock, outputs, 256);
        }
    }
    for (int call = 0; call < 100; ++call)  // into the silence bypass
    {
        const float* inputs[] = { silence.data(), silence.data() };
        engine.process (inputs, 256, outputs, 256);
    }
    engine.reset();
    engine.process (poisoned, 256, outputs, 256);  // the restart after a NaN
    EXPECT_EQ (counter.count(), 0);
}

// A NaN, an infinity or a sample whose square overflows costs the call it arrives in: that
// call's output is silent, and from the next call on the engine runs exactly as a fresh one
// fed from there. Before, the per-bin state stayed non-finite for good.
TEST (StretchEngine, NonFiniteInputSilencesItsCallThenTheEngineRunsAsNew)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case { int inBlock; float bad; };
    const Case cases[] = { { 192, nan }, { 192, inf }, { 192, -inf }, { 192, 1e30f }, { 384, nan }, { 384, -inf }, { 384, 1e30f } };
    constexpr int outBlock = 256, badCall = 60, callsAfter = 120;

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("input block " + std::to_string (c.inBlock) + ", bad value " + std::to_string (c.bad));
        auto input = richSignal ((badCall + 1 + callsAfter) * c.inBlock, true);
        input[1][static_cast<std::size_t> (badCall * c.inBlock + 37)] = c.bad;

        StretchEngine engine;
        engine.setLayout (2, B, H);
        run (engine, input, c.inBlock, outBlock, badCall);
        const auto dropped = run (engine, input, c.inBlock, outBlock, 1, badCall * c.inBlock);
        const auto after = run (engine, input, c.inBlock, outBlock, callsAfter, (badCall + 1) * c.inBlock);

        StretchEngine fresh;
        fresh.setLayout (2, B, H);
        const auto expected = run (fresh, input, c.inBlock, outBlock, callsAfter, (badCall + 1) * c.inBlock);

        for (std::size_t ch = 0; ch < 2; ++ch)
        {
            EXPECT_TRUE (std::all_of (dropped[ch].begin(), dropped[ch].end(), [] (float v) { return v == 0.0f; }))
                << "channel " << ch << ": the call with the bad sample must be silent";
            ASSERT_TRUE (std::all_of (after[ch].begin(), after[ch].end(), [] (float v) { return std::isfinite (v); }))
                << "channel " << ch;
            EXPECT_EQ (after[ch], expected[ch]) << "channel " << ch << ": not the output of a fresh engine";
        }
        double energy = 0.0;
        for (std::size_t n = after[0].size() / 2; n < after[0].size(); ++n)
            energy += static_cast<double> (after[0][n]) * after[0][n];
        EXPECT_GT (energy / static_cast<double> (after[0].size() / 2), 1e-3) << "the engine must sound again";
    }
}

// Finite input whose frames overflow (a run of huge samples): no non-finite output ever, and
// the engine plays again once the run has left its frames.
TEST (StretchEngine, FramesThatOverflowNeverReachTheOutput)
{
    constexpr int inBlock = 192, outBlock = 256, calls = 200, hugeFrom = 50 * inBlock;
    auto input = richSignal (calls * inBlock, false);
    // Energy of the call 1.5e38, still finite; a frame's spectrum around 1e20, its square not.
    for (int n = hugeFrom; n < hugeFrom + 150; ++n)
        input[0][static_cast<std::size_t> (n)] = 1e18f;

    StretchEngine engine;
    engine.setLayout (2, B, H);
    const auto output = run (engine, input, inBlock, outBlock, calls);
    for (std::size_t ch = 0; ch < 2; ++ch)
        ASSERT_TRUE (std::all_of (output[ch].begin(), output[ch].end(), [] (float v) { return std::isfinite (v); })) << "channel " << ch;

    double energy = 0.0;
    const std::size_t tail = static_cast<std::size_t> (60 * outBlock);
    for (std::size_t n = output[0].size() - tail; n < output[0].size(); ++n)
        energy += static_cast<double> (output[0][n]) * output[0][n];
    EXPECT_GT (energy / static_cast<double> (tail), 1e-3) << "the engine must sound again";
}

} // namespace
