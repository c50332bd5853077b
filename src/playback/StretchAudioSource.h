#pragma once

#include "stretch/StretchEngine.h"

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
// Moving the input (a seek, a start, a switch between passing through and stretching) goes
// without a hole: holdInput stops the pulls and lets the output run on from a short tail of
// what it was playing; the owner moves the input back by primeSamplesFor samples; resumeInput
// has the next block feed those samples to the stretcher, so that it is in its steady state at
// the new position at once, and crossfade from the tail over 5 ms. Every flush of the stretcher
// (a reset, a switch of the path) also fades its old output out over 5 ms.
//
// setRate, setPitch, requestReset, holdInput, resumeInput and getLatencySeconds are for the
// message thread; the audio thread reads their values once per block through atomics.
// getNextAudioBlock never allocates or locks.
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
    // Smooth (the default) or crisp, where drum hits and pick attacks keep their edge; takes
    // effect at the next block without a flush and is kept across loads and seeks.
    void setMode (StretchMode mode);
    StretchMode getMode() const;
    // Flushes the engine before the next block (after a load or a seek).
    void requestReset();
    // The latency stretching and transposing add, in seconds of source time; 0 while passing
    // through.
    double getLatencySeconds() const;
    // The same for a rate and pitch that are not (yet) in force.
    double latencySecondsFor (double rate, double semitones) const;

    // From the next block on, the input is not pulled; the output plays a tail of what it was
    // playing (at most about four device blocks, faded out at its end). Returns once no block
    // that may still pull is running (at most a block or two; at once without a running device).
    void holdInput();
    // Input samples (at the device rate) that resumeInput needs before a position so that the
    // output is steady from there on, at this rate and pitch; 0 while passing through.
    int primeSamplesFor (double rate, double semitones) const;
    // The next block takes `silentSamples` of silence and then `inputSamples` from the input as
    // the stretcher's history, then plays on, crossfading from the held tail over 5 ms.
    void resumeInput (int silentSamples, int inputSamples);
    // Between holdInput and the block that resumed.
    bool isHeld() const;
    // The device sample rate the source was prepared for (0 before).
    double getSampleRate() const;

    static constexpr double minimumRate = 0.25, maximumRate = 2.0;
    static constexpr double minimumPitch = -12.0, maximumPitch = 12.0;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace larkpin
