#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace larkpin
{

// The backing track's loudness levelling: a gain set from any thread, applied in the device
// callback with a 50 ms linear ramp between values. At unity and not ramping it leaves the
// samples untouched, so pass-through stays bit-exact while levelling is off.
class LevellingGain
{
public:
    static constexpr double rampSeconds = 0.05;

    // Before the callback starts (device about to start): the ramp length in samples.
    void prepare (double sampleRate);

    // Any thread.
    void setGainDb (double decibels) noexcept;

    // Device callback: no allocation, no lock.
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

private:
    std::atomic<float> target { 1.0f };
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gain { 1.0f };
};

} // namespace larkpin
