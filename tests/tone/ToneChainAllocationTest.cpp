/*
 * Checks that ToneChain::process allocates no heap memory once the chain is prepared, including on
 * the NaN path and around cabinet swaps. Every preset name, level, signal and scratch buffer is
 * made before an AllocationCounter exists, so only the processing calls fall inside its scope.
 * Each block is a juce::AudioBuffer built over the existing scratch pointer, not one that owns its
 * samples.
 */
#include "ToneTestSignals.h"

#include "support/AllocationCounter.h"
#include "tone/ToneChain.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace larkpin
{
namespace
{

TEST (ToneChainRealTime, ProcessAllocatesNothing)
{
    constexpr int blockSize = 256;
    ToneChain chain;
    chain.prepare (48000.0, blockSize);

    // Everything the loop needs is made before counting starts.
    const juce::String presets[] = { "direct", "guitar-clean", "guitar-crunch", "guitar-lead",
                                     "bass-clean", "bass-drive", "off", "unknown", "guitar-lead", "guitar-clean" };
    const double levels[] = { 35.0, 100.0, 0.0, 70.0 };
    const double gateThresholds[] = { -96.0, -50.0, 0.0 };
    // All sizes are at most blockSize, because the copy below takes them from a signal only
    // blockSize samples long.
    const int sizes[] = { blockSize, 1, 100, blockSize, 17 };
    auto signal = test::sine (blockSize, 196, 48000.0, 0.8f);
    std::vector<float> scratch ((size_t) blockSize);
    float* channels[] = { scratch.data() };

    // The counter is built after all setup, so allocations from prepare and from making the arrays
    // above are not counted.
    test::AllocationCounter counter;
    int blocks = 0;
    for (const auto& preset : presets)
    {
        chain.setPreset (preset);
        for (double level : levels)
        {
            chain.setMonitorLevel (level);
            chain.setGateThreshold (gateThresholds[blocks % 3]);
            for (int size : sizes)
            {
                std::copy (signal.begin(), signal.begin() + size, scratch.begin());
                // Wraps the scratch channel pointer; building the buffer this way is itself inside
                // the counted region.
                juce::AudioBuffer<float> buffer (channels, 1, size);
                chain.process (buffer);
                ++blocks;
            }

            // A NaN makes the chain clear its state: that path must not allocate either.
            std::copy (signal.begin(), signal.end(), scratch.begin());
            // One NaN at sample 10 of a full block drives the chain down its state-clearing path.
            scratch[10] = std::numeric_limits<float>::quiet_NaN();
            juce::AudioBuffer<float> poisoned (channels, 1, blockSize);
            chain.process (poisoned);
            ++blocks;
        }
    }

    // The streamed block count only labels a failure; the check is the counter's total.
    EXPECT_EQ (counter.count(), 0) << "over " << blocks << " process calls";
}

// Taking over a user's cabinet and giving it back, with the crossfades and the catch-up on the
// history, allocates nothing on the audio thread: everything is built before it is posted.
TEST (ToneChainRealTime, CabinetSwapsAllocateNothing)
{
    constexpr int blockSize = 256;
    ToneChain chain;
    chain.prepare (48000.0, blockSize);
    chain.setPreset ("guitar-lead");
    auto signal = test::sine (blockSize, 196, 48000.0, 0.3f);
    std::vector<float> scratch ((size_t) blockSize);
    float* channels[] = { scratch.data() };
    const auto run = [&] (int blocks)
    {
        for (int b = 0; b < blocks; ++b)
        {
            std::copy (signal.begin(), signal.end(), scratch.begin());
            juce::AudioBuffer<float> buffer (channels, 1, blockSize);
            chain.process (buffer);
        }
    };
    run (20);

    // A 24000-sample response with impulses at samples 10 and 5000, built once and reused for all
    // three swaps.
    std::vector<float> response (24000, 0.0f);
    response[10] = 1.0f;
    response[5000] = -0.3f;
    long allocations = 0;
    for (int swap = 0; swap < 3; ++swap)
    {
        // useCabinet runs outside any counter, so whatever it builds before posting is not
        // counted; only the 40 blocks after it are.
        ASSERT_TRUE (chain.useCabinet (response, 44100.0).has_value());
        {
            test::AllocationCounter counter;
            run (40);
            allocations += counter.count();
        }
        chain.useSynthesisedCabinets();
        {
            test::AllocationCounter counter;
            run (40);
            allocations += counter.count();
        }
    }
    // The sum covers six counted windows of 40 blocks each: three after a user cabinet and three
    // after the return to the synthesised ones.
    EXPECT_EQ (allocations, 0);
}

} // namespace
} // namespace larkpin
