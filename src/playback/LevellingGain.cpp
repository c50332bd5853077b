/*
 * Converts a decibel setting into a linear gain stored atomically; each block steers a linear ramp
 * toward it, scaling whole channels at once when steady and frame by frame while ramping.
 */
#include "playback/LevellingGain.h"

#include <cmath>

namespace larkpin
{

void LevellingGain::prepare (double sampleRate)
{
    // Unknown rates fall back to 48 kHz; 0.05 s × 48000 gives a 2400-sample ramp.
    gain.reset (sampleRate > 0.0 ? sampleRate : 48000.0, rampSeconds);
    gain.setCurrentAndTargetValue (target.load());
}

void LevellingGain::setGainDb (double decibels) noexcept
{
    // Non-finite input means unity; −6 dB gives 10^−0.3 ≈ 0.501.
    target.store (std::isfinite (decibels) ? static_cast<float> (std::pow (10.0, decibels / 20.0)) : 1.0f);
}

void LevellingGain::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    const float wanted = target.load (std::memory_order_relaxed);
    if (wanted != gain.getTargetValue())
        gain.setTargetValue (wanted);

    if (! gain.isSmoothing())
    {
        const float steady = gain.getCurrentValue();
        if (steady != 1.0f)
            for (int c = 0; c < numChannels; ++c)
                juce::FloatVectorOperations::multiply (channels[c], steady, numSamples);
        return;
    }

    for (int i = 0; i < numSamples; ++i)
    {
        // One gain per frame, shared by all channels, so they ramp together.
        const float g = gain.getNextValue();
        for (int c = 0; c < numChannels; ++c)
            channels[c][i] *= g;
    }
}

} // namespace larkpin
