#include "ToneTestSignals.h"

#include "support/AllocationCounter.h"
#include "tone/ToneChain.h"

#include <gtest/gtest.h>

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
    const int sizes[] = { blockSize, 1, 100, blockSize, 17 };
    auto signal = test::sine (blockSize, 196, 48000.0, 0.8f);
    std::vector<float> scratch ((size_t) blockSize);
    float* channels[] = { scratch.data() };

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
                juce::AudioBuffer<float> buffer (channels, 1, size);
                chain.process (buffer);
                ++blocks;
            }
        }
    }

    EXPECT_EQ (counter.count(), 0) << "over " << blocks << " process calls";
}

} // namespace
} // namespace larkpin
