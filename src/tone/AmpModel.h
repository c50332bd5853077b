#pragma once

#include "tone/AmpVoicing.h"

#include <juce_dsp/juce_dsp.h>

namespace larkpin
{

// Corner frequency to design a filter at: the bilinear designs turn unstable once a corner
// reaches the Nyquist frequency, which a low-rate device (16 kHz headsets) would otherwise
// hit with the 5–10 kHz low-passes. Unchanged at 44.1 kHz and above.
float designFrequency (float hz, double sampleRate);

// One amplifier preset: input equaliser, four-times oversampled biased tanh shaper mixed
// with the unshaped signal, cabinet convolution, output equaliser and soft clip.
class AmpModel
{
public:
    explicit AmpModel (const AmpVoicing& voicing);
    // The same, with the cabinet's loads going through a queue shared with other models: the
    // framework's queue is a thread that wakes every 10 ms, one per queue.
    AmpModel (const AmpVoicing& voicing, juce::dsp::ConvolutionMessageQueue& loads);

    // Designs the filters, sizes the buffers and loads the cabinet. Allocates.
    void prepare (double sampleRate, int blockSize);

    // Clears filter, oversampler and convolution state.
    void reset();

    // In place on numSamples <= the prepared block size: the three stages below in order.
    void process (float* samples, int numSamples) noexcept;

    // Input equaliser, oversampled shaper and dry/wet mix.
    void processBeforeCabinet (float* samples, int numSamples) noexcept;
    // The synthesised cabinet's convolution.
    void convolveCabinet (float* samples, int numSamples) noexcept;
    void resetCabinet() noexcept;
    // Output equaliser, soft clip and output gain.
    void processAfterCabinet (float* samples, int numSamples) noexcept;

    int id() const noexcept { return voicing.id; }
    const AmpVoicing& getVoicing() const noexcept { return voicing; }

private:
    using Filter = juce::dsp::IIR::Filter<float>;

    void initialiseShaper();
    void designFilters (double sampleRate);
    void shape (juce::dsp::AudioBlock<float>& oversampled) const noexcept;

    const AmpVoicing voicing;

    Filter inputHighPass, lowShelf, midPeak, highShelf;
    Filter postHighPass, presencePeak, postLowPass;

    juce::AudioBuffer<float> dryBuffer;
    juce::dsp::Oversampling<float> oversampler;
    juce::dsp::Convolution cabinet;

    // Shaper constants: k = drive + 1, its value at zero d and the larger excursion m.
    float k, d, m;
};

} // namespace larkpin
