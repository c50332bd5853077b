#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace larkpin
{

// Changes the playback speed of its input without changing the pitch. At rate 1 it passes
// the input through untouched; at any other rate (0.25 … 2.0) it pulls rate × n input samples
// for n output samples and stretches them with a two-channel StretchEngine.
//
// setRate, requestReset and getLatencySeconds are for the message thread; the audio thread
// reads their values once per block through atomics. getNextAudioBlock never allocates or locks.
class StretchAudioSource : public juce::AudioSource
{
public:
    explicit StretchAudioSource (juce::AudioSource* input);
    ~StretchAudioSource() override;

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Clamps to [0.25, 2.0], stores and returns the rate; takes effect at the next block.
    double setRate (double rate);
    // Flushes the engine before the next block (after a load or a seek).
    void requestReset();
    // The latency stretching adds, in seconds of source time; 0 while passing through.
    double getLatencySeconds() const;

    static constexpr double minimumRate = 0.25, maximumRate = 2.0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace larkpin
