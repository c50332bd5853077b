#include "input/LatencyProbe.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkpin
{
namespace
{
// Runs the probe over blocks of `block` samples of a pair that holds 0.5 (the mixed backing
// track and monitor) and an input that holds the sample index; gives the pair's left channel.
std::vector<float> runBlocks (LatencyProbe& probe, int total, int block, std::vector<float>* right = nullptr)
{
    std::vector<float> left ((size_t) total, 0.5f), r ((size_t) total, 0.5f), input ((size_t) total);
    for (int n = 0; n < total; ++n)
        input[(size_t) n] = (float) n / 100000.0f;

    for (int start = 0; start < total; start += block)
    {
        const int count = std::min (block, total - start);
        const float* inputs[] = { input.data() + start };
        probe.process (inputs, 1, 0, left.data() + start, r.data() + start, count);
    }
    if (right != nullptr)
        *right = r;
    return left;
}

TEST (LatencyProbe, FadesOutPlaysRecordsAndFadesBackIn)
{
    LatencyProbe probe;
    const std::vector<float> signal { 0.25f, -0.25f, 0.125f };
    constexpr int fade = 4, listen = 10;
    ASSERT_TRUE (probe.arm (signal, listen, fade));
    EXPECT_TRUE (probe.isRunning());
    EXPECT_FALSE (probe.finished());

    std::vector<float> right;
    const auto left = runBlocks (probe, 24, 5, &right);
    const std::vector<float> expected {
        0.375f, 0.25f, 0.125f, 0.0f,                                   // fade-out over 4 samples
        0.25f, -0.25f, 0.125f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, // the signal, then silence while listening
        0.125f, 0.25f, 0.375f, 0.5f,                                   // fade-in
        0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f,                            // as it was
    };
    EXPECT_EQ (left, expected);
    EXPECT_EQ (right, expected);

    ASSERT_TRUE (probe.finished());
    EXPECT_FALSE (probe.isRunning());
    // The input from the first sample of the signal on.
    std::vector<float> recorded;
    for (int n = fade; n < fade + listen; ++n)
        recorded.push_back ((float) n / 100000.0f);
    EXPECT_EQ (probe.recording(), recorded);

    // Ready again; an idle probe leaves the pair alone.
    const auto untouched = runBlocks (probe, 8, 8);
    EXPECT_EQ (untouched, std::vector<float> (8, 0.5f));
    EXPECT_TRUE (probe.arm (signal, listen, fade));
}

TEST (LatencyProbe, RefusesASecondArmWhileRunning)
{
    LatencyProbe probe;
    ASSERT_TRUE (probe.arm ({ 0.1f }, 100, 10));
    EXPECT_FALSE (probe.arm ({ 0.1f }, 100, 10));
    runBlocks (probe, 50, 16);
    EXPECT_FALSE (probe.arm ({ 0.1f }, 100, 10));
}

// Given up while listening or while fading out, the pair fades back in from the gain it has.
TEST (LatencyProbe, AbandonedMeasurementFadesBackInAndEndsIdle)
{
    const struct { int samplesBefore; std::vector<float> after; } cases[] {
        { 6, { 0.125f, 0.25f, 0.375f, 0.5f, 0.5f, 0.5f } },  // listening: from silence
        { 2, { 0.375f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f } },     // after 0.375, 0.25 of the fade-out
    };
    for (const auto& c : cases)
    {
        LatencyProbe probe;
        ASSERT_TRUE (probe.arm ({ 0.2f, 0.2f }, 1000, 4));
        runBlocks (probe, c.samplesBefore, c.samplesBefore);
        probe.abandon();
        EXPECT_EQ (runBlocks (probe, 6, 6), c.after) << c.samplesBefore;
        EXPECT_FALSE (probe.isRunning());
        EXPECT_FALSE (probe.finished()) << "an abandoned recording is not a result";
        EXPECT_TRUE (probe.arm ({ 0.2f }, 10, 4));
    }
}

TEST (LatencyProbe, ProcessAllocatesNothing)
{
    LatencyProbe probe;
    ASSERT_TRUE (probe.arm (std::vector<float> (4800, 0.1f), 48000, 240));
    std::vector<float> left (256), right (256), input (256, 0.01f);
    const float* inputs[] = { input.data() };

    test::AllocationCounter counter;
    for (int block = 0; block < 200; ++block)
        probe.process (inputs, 1, 0, left.data(), right.data(), 256);
    EXPECT_EQ (counter.count(), 0);
    EXPECT_TRUE (probe.finished());
}

} // namespace
} // namespace larkpin
