/*
 * Runs one amplifier preset on a single channel, in place. The constructors fix the shaper
 * constants from the voicing. prepare designs the filters for the sample rate, sizes the dry
 * buffer and the oversampler, loads and prepares the cabinet, then clears all state. process runs
 * the input equaliser, then the oversampled shaper with its dry/wet mix, then the cabinet
 * convolution, then the output equaliser and soft clip. dryBuffer carries the equalised signal,
 * before pre-gain, from the input stage to the mix after downsampling.
 */
#include "tone/AmpModel.h"

#include "tone/CabinetImpulse.h"
#include "tone/SoftClip.h"

#include <cmath>

namespace larkpin
{
namespace
{
using Coefficients = juce::dsp::IIR::Coefficients<float>;

float gain (float dB)
{
    return juce::Decibels::decibelsToGain (dB);
}
} // namespace

// Caps the corner at 0.45 of the sample rate; for example, a 10 kHz low-pass at 16 kHz is designed
// at 7.2 kHz.
float designFrequency (float hz, double sampleRate)
{
    return std::min (hz, static_cast<float> (0.45 * sampleRate));
}

AmpModel::AmpModel (const AmpVoicing& v)
    : voicing (v),
      oversampler (1, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true)
{
    initialiseShaper();
}

AmpModel::AmpModel (const AmpVoicing& v, juce::dsp::ConvolutionMessageQueue& loads)
    : voicing (v),
      oversampler (1, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true),
      cabinet (juce::dsp::Convolution::Latency { 0 }, loads)
{
    initialiseShaper();
}

void AmpModel::initialiseShaper()
{
    k = voicing.drive + 1.0f;
    // d is the shaped value at zero input, subtracted so that silence stays at zero.
    d = std::tanh (voicing.bias * k);
    // m is the larger distance from d at the input extremes ±1, so after dividing by m the output
    // stays within ±1; with bias 0, m is tanh(k) and an input of 1 maps to exactly 1.
    m = std::max (std::abs (std::tanh ((voicing.bias - 1.0f) * k) - d),
                  std::abs (std::tanh ((voicing.bias + 1.0f) * k) - d));
}

void AmpModel::designFilters (double sampleRate)
{
    const auto& v = voicing;
    const auto f = [sampleRate] (float hz) { return designFrequency (hz, sampleRate); };

    inputHighPass.coefficients = Coefficients::makeHighPass (sampleRate, f (v.inputHighPassHz));
    lowShelf.coefficients = Coefficients::makeLowShelf (sampleRate, f (v.lowShelfHz), shelfQ, gain (v.lowShelfDb));
    midPeak.coefficients = Coefficients::makePeakFilter (sampleRate, f (v.midPeakHz), v.midPeakQ, gain (v.midPeakDb));
    highShelf.coefficients = Coefficients::makeHighShelf (sampleRate, f (v.highShelfHz), shelfQ, gain (v.highShelfDb));
    postHighPass.coefficients = Coefficients::makeHighPass (sampleRate, f (v.postHighPassHz));
    presencePeak.coefficients = Coefficients::makePeakFilter (sampleRate, f (v.presencePeakHz), v.presencePeakQ, gain (v.presencePeakDb));
    postLowPass.coefficients = Coefficients::makeLowPass (sampleRate, f (v.postLowPassHz));
}

void AmpModel::prepare (double sampleRate, int blockSize)
{
    // A block size of zero or less still sizes the buffers for one sample.
    const int maxBlock = std::max (1, blockSize);

    designFilters (sampleRate);

    // Sized for one channel, reusing existing storage where it is large enough.
    dryBuffer.setSize (1, maxBlock, false, false, true);
    oversampler.initProcessing ((size_t) maxBlock);

    // Load before prepare: prepare then installs the response synchronously, so the very
    // first block already runs through the cabinet.
    cabinet.loadImpulseResponse (buildCabinetImpulse (voicing.cabinetModel, sampleRate), sampleRate,
                                 juce::dsp::Convolution::Stereo::no, juce::dsp::Convolution::Trim::no,
                                 juce::dsp::Convolution::Normalise::no);
    cabinet.prepare ({ sampleRate, (juce::uint32) maxBlock, 1 });

    reset();
}

void AmpModel::reset()
{
    // Filter::reset also sizes the state for the designed order.
    for (auto* filter : { &inputHighPass, &lowShelf, &midPeak, &highShelf, &postHighPass, &presencePeak, &postLowPass })
        filter->reset();

    oversampler.reset();
    cabinet.reset();
}

void AmpModel::shape (juce::dsp::AudioBlock<float>& oversampled) const noexcept
{
    const float b = voicing.bias;
    auto* u = oversampled.getChannelPointer (0);
    const auto n = oversampled.getNumSamples();

    for (size_t i = 0; i < n; ++i)
    {
        // Clamping keeps the shaper's input within the ±1 range that m was measured over.
        const float x = juce::jlimit (-1.0f, 1.0f, u[i]);
        u[i] = (std::tanh ((x + b) * k) - d) / m;
    }
}

void AmpModel::process (float* x, int numSamples) noexcept
{
    processBeforeCabinet (x, numSamples);
    convolveCabinet (x, numSamples);
    processAfterCabinet (x, numSamples);
}

void AmpModel::processBeforeCabinet (float* x, int numSamples) noexcept
{
    const auto& v = voicing;
    auto* dry = dryBuffer.getWritePointer (0);

    for (int i = 0; i < numSamples; ++i)
    {
        const float s = highShelf.processSample (midPeak.processSample (lowShelf.processSample (inputHighPass.processSample (x[i]))));
        // The dry copy is taken after the equaliser but before preGain, so preGain affects only
        // the shaped path.
        dry[i] = s;
        x[i] = s * v.preGain;
    }

    float* channels[] = { x };
    juce::dsp::AudioBlock<float> block (channels, 1, (size_t) numSamples);

    auto oversampled = oversampler.processSamplesUp (block);
    shape (oversampled);
    // Downsampling writes the shaped signal back into x, which the mix below reads.
    oversampler.processSamplesDown (block);

    // The dry path is deliberately not delayed by the oversampler's latency.
    for (int i = 0; i < numSamples; ++i)
        x[i] = dry[i] * v.dryMix + x[i] * v.wetMix;
}

void AmpModel::convolveCabinet (float* x, int numSamples) noexcept
{
    float* channels[] = { x };
    juce::dsp::AudioBlock<float> block (channels, 1, (size_t) numSamples);
    // The cabinet was built with zero latency, so its output lines up with the block.
    cabinet.process (juce::dsp::ProcessContextReplacing<float> (block));
}

void AmpModel::resetCabinet() noexcept
{
    cabinet.reset();
}

void AmpModel::processAfterCabinet (float* x, int numSamples) noexcept
{
    const auto& v = voicing;
    for (int i = 0; i < numSamples; ++i)
        x[i] = softClip (postLowPass.processSample (presencePeak.processSample (postHighPass.processSample (x[i])))) * v.outputGain;
}

} // namespace larkpin
