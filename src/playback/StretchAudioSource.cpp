#include "playback/StretchAudioSource.h"

#include "playback/FiniteSamples.h"
#include "stretch/FractionalResampler.h"
#include "stretch/StretchEngine.h"

#include <atomic>
#include <cmath>

namespace larkpin
{
namespace
{
constexpr double minimumPitchRatio = 0.5;  // 2^(−12/12)
} // namespace

struct StretchAudioSource::Impl
{
    explicit Impl (juce::AudioSource* source) : input (source) {}

    juce::AudioSource* input;
    StretchEngine engine;
    FractionalResampler resampler;
    juce::AudioBuffer<float> inputBuffer { 0, 0 };
    juce::AudioBuffer<float> outputBuffer { 0, 0 };
    double inputPhase = 0.0;  // fraction of an input sample carried between chunks, in [0, 1)
    std::atomic<double> rate { 1.0 };
    std::atomic<double> pitch { 0.0 };
    std::atomic<bool> pitched { false };  // the resampler is in the chain
    std::atomic<double> sampleRate { 0.0 };
    std::atomic<bool> active { false };
    std::atomic<bool> resetRequested { false };

    void flush() noexcept
    {
        engine.reset();
        resampler.reset();
        inputPhase = 0.0;
    }

    static double pitchRatio (double semitones) noexcept { return std::exp2 (semitones / 12.0); }

    // take samples of engine input into inputBuffer: straight from the source, or resampled.
    void pullInput (int take) noexcept
    {
        if (take <= 0)
            return;
        if (! pitched.load())
        {
            input->getNextAudioBlock (juce::AudioSourceChannelInfo (&inputBuffer, 0, take));
            zeroNonFiniteChannels (inputBuffer.getArrayOfWritePointers(), take);
            return;
        }
        const int need = resampler.inputNeeded (take);
        if (need > 0)
        {
            float* space[] = { resampler.inputSpace (0), resampler.inputSpace (1) };
            juce::AudioBuffer<float> view (space, 2, need);
            input->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, need));
            zeroNonFiniteChannels (space, need);
            resampler.appended (need);
        }
        resampler.produce (inputBuffer.getArrayOfWritePointers(), take);
        // Finite but huge input can still overflow the filter sum: start its history afresh.
        if (! allFinite (inputBuffer.getReadPointer (0), take) || ! allFinite (inputBuffer.getReadPointer (1), take))
        {
            resampler.reset();
            inputBuffer.clear (0, take);
        }
    }

    // What the resampler and the engine carry from block to block must stay finite.
    static void zeroNonFiniteChannels (float* const* channels, int count) noexcept
    {
        for (int c = 0; c < 2; ++c)
            zeroNonFinite (channels[c], count);
    }
};

StretchAudioSource::StretchAudioSource (juce::AudioSource* input) : impl (std::make_unique<Impl> (input)) {}

StretchAudioSource::~StretchAudioSource() = default;

void StretchAudioSource::prepareToPlay (int samplesPerBlockExpected, double sampleRate)
{
    auto& d = *impl;
    const int blockSize = std::max (1, samplesPerBlockExpected);
    // The expected block at the largest stretch factor (rate 2 at pitch −12), plus a margin
    // for the carried fraction; the source is asked for at most the rate's share of it.
    const int inputBlock = static_cast<int> (maximumRate / minimumPitchRatio) * blockSize + 4;

    d.input->prepareToPlay (2 * blockSize + 4 + 2 * FractionalResampler::halfTaps, sampleRate);
    d.resampler.prepare (2, inputBlock, Impl::pitchRatio (maximumPitch));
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
    const double semitones = d.pitch.load();
    const bool resetNow = d.resetRequested.exchange (false);
    const bool wantPitched = semitones != 0.0;
    const bool wantActive = std::abs (rate - 1.0) > 0.000001 || wantPitched;

    if (resetNow || wantActive != d.active.load() || wantPitched != d.pitched.load())
    {
        d.flush();
        d.active.store (wantActive);
        d.pitched.store (wantPitched);
        d.engine.setTransposing (wantPitched);
    }
    const double ratio = wantPitched ? Impl::pitchRatio (semitones) : 1.0;
    if (wantPitched)
        d.resampler.setRatio (ratio);
    // Engine input per output sample.
    const double factor = rate / ratio;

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
        const double wanted = n * factor + d.inputPhase;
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

        d.pullInput (take);

        d.engine.process (inputs, take, outputs, n);

        // Left to channel 0, right to channel 1 and to every further channel.
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::copy (info.buffer->getWritePointer (c, info.startSample + done),
                                               outputs[std::min (c, 1)], n);
        done += n;
    }
}

double StretchAudioSource::setPitch (double semitones)
{
    const double clamped = juce::jlimit (minimumPitch, maximumPitch, semitones);
    impl->pitch.store (clamped);
    return clamped;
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
    const double rate = d.rate.load();
    if (! d.pitched.load())
        return (d.engine.inputLatencySamples() + d.engine.outputLatencySamples() * rate) / sampleRate;
    // The resampler's delay, the engine's input latency in resampled samples (s source samples
    // each) and its output latency (rate source samples each).
    const double ratio = Impl::pitchRatio (d.pitch.load());
    return (d.resampler.latencyInputSamples() + d.engine.inputLatencySamples() * ratio
            + d.engine.outputLatencySamples() * rate) / sampleRate;
}

} // namespace larkpin
