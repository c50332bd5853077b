#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

namespace larkpin
{

// Changes the playback speed of its input without changing the pitch, and transposes it
// without changing the speed. At rate 1 and pitch 0 it passes the input through untouched; at
// any other rate (0.25 … 2.0) it pulls rate × n input samples for n output samples and
// stretches them with a two-channel StretchEngine. A pitch p (semitones, −12 … 12) first
// resamples the input by s = 2^(p/12) (s input samples per sample, FractionalResampler) and
// then stretches the result by rate / s, so that the engine's output hop, and with it most of
// the cost, stays the same; the stretch factor then spans 0.125 … 4.
//
// setRate, setPitch, requestReset and getLatencySeconds are for the message thread; the audio
// thread reads their values once per block through atomics. getNextAudioBlock never allocates
// or locks.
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
    // Clamps to [−12, 12], stores and returns the pitch in semitones; takes effect at the next
    // block. Turning a pitch on or off flushes the engine, like a switch to or from rate 1.
    double setPitch (double semitones);
    // Flushes the engine before the next block (after a load or a seek).
    void requestReset();
    // The latency stretching and transposing add, in seconds of source time; 0 while passing
    // through.
    double getLatencySeconds() const;

    static constexpr double minimumRate = 0.25, maximumRate = 2.0;
    static constexpr double minimumPitch = -12.0, maximumPitch = 12.0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace larkpin
