#include "playback/StretchAudioSource.h"

#include "playback/StretchEngine.h"

#include <atomic>
#include <cmath>

namespace larkpin
{

struct StretchAudioSource::Impl
{
    explicit Impl (juce::AudioSource* source) : input (source) {}

    juce::AudioSource* input;
    StretchEngine engine;
    juce::AudioBuffer<float> inputBuffer { 0, 0 };
    juce::AudioBuffer<float> outputBuffer { 0, 0 };
    double inputPhase = 0.0;  // fraction of an input sample carried between chunks, in [0, 1)
    std::atomic<double> rate { 1.0 };
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<bool> active { false };
    std::atomic<bool> resetRequested { false };

    void flush() noexcept
    {
        engine.reset();
        inputPhase = 0.0;
    }
};

StretchAudioSource::StretchAudioSource (juce::AudioSource* input) : impl (std::make_unique<Impl> (input)) {}

StretchAudioSource::~StretchAudioSource() = default;

void StretchAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    auto& d = *impl;
    const int blockSize = std::max (1, samplesPerBlockExpected);
    // The expected block at the largest rate, plus a margin for the carried fraction.
    const int inputBlock = 2 * blockSize + 4;

    d.input->prepareToPlay (inputBlock, sampleRate);
    d.sampleRate.store (sampleRate);

    d.inputBuffer.setSize (2, inputBlock, false, true, true);
    d.inputBuffer.clear();
    d.outputBuffer.setSize (2, blockSize, false, true, true);
    d.outputBuffer.clear();

    // 120 ms frames every 30 ms, from the rate as a float (44.1 kHz: 5292 and 1323).
    const auto sr = static_cast<double> (static_cast<float> (sampleRate));
    d.engine.setLayout (2, static_cast<int> (sr * 0.12), static_cast<int> (sr * 0.03));

    d.flush();
    d.active.store (false);
}

void StretchAudioSource::releaseResources()
{
    auto& d = *impl;
    d.input->releaseResources();
    d.inputBuffer.setSize (0, 0);
    d.outputBuffer.setSize (0, 0);
    d.active.store (false);
}

void StretchAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto& d = *impl;
    const double rate = d.rate.load();
    const bool resetNow = d.resetRequested.exchange (false);
    const bool wantActive = std::abs (rate - 1.0) > 0.000001;

    if (resetNow || wantActive != d.active.load())
    {
        d.flush();
        d.active.store (wantActive);
    }

    if (! d.active.load())
    {
        d.input->getNextAudioBlock (info);
        return;
    }
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    const int chunk = std::max (1, d.outputBuffer.getNumSamples());
    const int available = d.inputBuffer.getNumSamples();
    const float* const* inputs = d.inputBuffer.getArrayOfReadPointers();
    float* const* outputs = d.outputBuffer.getArrayOfWritePointers();  // marks it as not clear

    for (int done = 0; done < info.numSamples;)
    {
        const int n = std::min (chunk, info.numSamples - done);
        const double wanted = n * rate + d.inputPhase;
        int take = static_cast<int> (std::floor (wanted));
        if (take > available)
        {
            take = available;
            d.inputPhase = 0.0;
        }
        else
        {
            d.inputPhase = wanted - take;
        }

        if (take > 0)
            d.input->getNextAudioBlock (juce::AudioSourceChannelInfo (&d.inputBuffer, 0, take));

        d.engine.process (inputs, take, outputs, n);

        // Left to channel 0, right to channel 1 and to every further channel.
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::copy (info.buffer->getWritePointer (c, info.startSample + done),
                                               outputs[std::min (c, 1)], n);
        done += n;
    }
}

double StretchAudioSource::setRate (double rate)
{
    const double clamped = juce::jlimit (minimumRate, maximumRate, rate);
    impl->rate.store (clamped);
    return clamped;
}

void StretchAudioSource::requestReset()
{
    impl->resetRequested.exchange (true);
}

double StretchAudioSource::getLatencySeconds() const
{
    const auto& d = *impl;
    const double sampleRate = d.sampleRate.load();
    if (! d.active.load() || sampleRate <= 0.0)
        return 0.0;
    return (d.engine.inputLatencySamples() + d.engine.outputLatencySamples() * d.rate.load()) / sampleRate;
}

} // namespace larkpin
