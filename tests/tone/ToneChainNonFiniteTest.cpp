// A NaN or infinity reaching the tone chain (from the input or from a level) must cost one
// block of silence, never the rest of the session: the block after it is processed exactly as
// by a chain that never saw it.

#include "ToneTestSignals.h"

#include "playback/FiniteSamples.h"
#include "tone/ToneChain.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

namespace larkpin
{
namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
// Forty blocks warm the chain, one block carries the bad sample, and forty more are compared with
// a fresh chain.
constexpr int blocksBefore = 40, blocksAfter = 40;

// Level, prepare, then preset, in the same order for every chain, so the fresh chain starts
// exactly as the tested one did.
std::unique_ptr<ToneChain> makeChain (const juce::String& preset)
{
    auto chain = std::make_unique<ToneChain>();
    chain->setMonitorLevel (80.0);
    chain->prepare (rate, blockSize);
    chain->setPreset (preset);
    return chain;
}

std::vector<float> processBlock (ToneChain& chain, const float* source)
{
    // Processes a copy, so the shared input stays untouched for the fresh chain that reads the
    // same blocks.
    std::vector<float> block (source, source + blockSize);
    float* channels[] = { block.data() };
    juce::AudioBuffer<float> view (channels, 1, blockSize);
    chain.process (view);
    return block;
}

// A plucked-string-like input: a decaying low note with some noise.
std::vector<float> instrumentInput (int length)
{
    auto x = test::sine (length, 110.0, rate, 0.5f);
    const auto n = test::noise (length, 0.05f, 7);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += n[i];
    return x;
}

// Summed in double; the result is 0.0 only when every sample is exactly zero, and any NaN makes
// the comparison fail.
double energyOf (const std::vector<float>& x)
{
    double e = 0.0;
    for (float v : x)
        e += (double) v * v;
    return e;
}

TEST (ToneChainNonFinite, ABadInputSampleCostsOneBlockThenTheChainRunsAsNew)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const juce::String presets[] = { "direct", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" };
    const float badValues[] = { nan, inf, -inf };

    // 81 blocks of 256 samples: 40 before, the poisoned block at index 40, and 40 after.
    const auto input = instrumentInput ((blocksBefore + 1 + blocksAfter) * blockSize);
    for (const auto& preset : presets)
    {
        for (float bad : badValues)
        {
            SCOPED_TRACE (preset + " with " + juce::String (bad));
            auto chain = makeChain (preset);
            for (int b = 0; b < blocksBefore; ++b)
                processBlock (*chain, input.data() + b * blockSize);

            std::vector<float> poisoned (input.begin() + blocksBefore * blockSize, input.begin() + (blocksBefore + 1) * blockSize);
            // Sample 100 of block 40 becomes NaN, +inf or -inf; the rest of the block stays valid
            // input.
            poisoned[100] = bad;
            const auto dropped = processBlock (*chain, poisoned.data());
            EXPECT_EQ (energyOf (dropped), 0.0) << "the block with the bad sample comes out silent";

            // A chain that starts at the block after the bad one.
            auto fresh = makeChain (preset);
            double energyAfter = 0.0;
            for (int b = blocksBefore + 1; b < blocksBefore + 1 + blocksAfter; ++b)
            {
                const auto got = processBlock (*chain, input.data() + b * blockSize);
                const auto expected = processBlock (*fresh, input.data() + b * blockSize);
                ASSERT_TRUE (allFinite (got.data(), blockSize)) << "block " << b;
                // Exact equality, not a tolerance: any state kept from before the bad block would
                // show up here.
                ASSERT_EQ (got, expected) << "block " << b << " differs from a chain that never saw the bad sample";
                energyAfter += energyOf (got);
            }
            // A chain that stayed silent would pass the comparison with a silent fresh chain, so
            // the output must also carry energy.
            EXPECT_GT (energyAfter, 1.0) << "the monitor must sound again after the bad block";
        }
    }
}

TEST (ToneChainNonFinite, ANonFiniteLevelSilencesTheMonitorUntilAFiniteLevelComes)
{
    const auto input = instrumentInput (60 * blockSize);
    auto chain = makeChain ("guitar-lead");
    for (int b = 0; b < 10; ++b)
        processBlock (*chain, input.data() + b * blockSize);

    // While the level is NaN, only finiteness is required, not silence.
    chain->setMonitorLevel (std::numeric_limits<double>::quiet_NaN());
    for (int b = 10; b < 20; ++b)
        EXPECT_TRUE (allFinite (processBlock (*chain, input.data() + b * blockSize).data(), blockSize)) << "block " << b;

    chain->setMonitorLevel (80.0);
    double energyAfter = 0.0;
    for (int b = 20; b < 60; ++b)
    {
        const auto got = processBlock (*chain, input.data() + b * blockSize);
        ASSERT_TRUE (allFinite (got.data(), blockSize)) << "block " << b;
        // Energy counts from block 30, ten blocks after the level returns, so the result does not
        // depend on how fast the level comes back.
        if (b >= 30)
            energyAfter += energyOf (got);
    }
    EXPECT_GT (energyAfter, 1.0) << "a finite level must bring the monitor back";
}

} // namespace
} // namespace larkpin
