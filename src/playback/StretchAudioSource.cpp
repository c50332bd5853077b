#include "playback/StretchAudioSource.h"

#include "playback/FiniteSamples.h"
#include "stretch/FractionalResampler.h"
#include "stretch/StretchEngine.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace larkpin
{
namespace
{
constexpr double minimumPitchRatio = 0.5;  // 2^(−12/12)
constexpr double fadeSeconds = 0.005;
// Frames the stretcher synthesises from the primed history before the output is heard: with
// the frame four hops long, the output after three is covered by as many frames as in steady state.
constexpr int primeFrames = 3;

// The stage of a move of the input, message thread to audio thread and back.
enum Stage : int
{
    running,           // pulling as usual
    holdRequested,     // the next block renders as usual, then keeps a tail and stops pulling
    capturing,         // that block is under way
    held,              // not pulling; playing the tail
    heldWithoutTail,   // not pulling; nothing was captured (no block came)
    resumeRequested,   // the next block primes, plays on and crossfades from the tail
    resuming           // that block is under way
};

int frameSamplesAt (double sampleRate) { return static_cast<int> (static_cast<double> (static_cast<float> (sampleRate)) * 0.12); }
int hopSamplesAt (double sampleRate) { return static_cast<int> (static_cast<double> (static_cast<float> (sampleRate)) * 0.03); }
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
    std::atomic<int> blockSamples { 0 };
    // Buffers sized for the device: set last by prepareToPlay, cleared first by releaseResources.
    std::atomic<bool> prepared { false };
    std::atomic<bool> active { false };
    std::atomic<bool> resetRequested { false };
    std::atomic<StretchMode> mode { StretchMode::smooth };

    std::atomic<int> stage { running };
    std::atomic<int> resumeSilent { 0 }, resumeSamples { 0 };

    // Audio thread: the tail played while the input is held, and the crossfade out of it.
    juce::AudioBuffer<float> tail { 0, 0 };
    int tailLength = 0, tailRead = 0;
    int fadeSamples = 1;
    int crossfadeLength = 0, crossfadeDone = 0;
    // Audio thread, while priming: silence still to hand out before the input.
    int silentLeft = 0;
    int largestPull = 1;  // the input's prepared block

    void flush() noexcept
    {
        engine.reset();
        resampler.reset();
        inputPhase = 0.0;
    }

    static double pitchRatio (double semitones) noexcept { return std::exp2 (semitones / 12.0); }

    // count source samples into channels: the silence still due, then the input.
    void takeSource (float* const* channels, int count) noexcept
    {
        const int silent = std::min (silentLeft, count);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::clear (channels[c], silent);
        silentLeft -= silent;
        // In pieces no larger than the input was prepared for (a larger request makes its
        // stages grow their buffers).
        for (int done = silent; done < count;)
        {
            const int n = std::min (count - done, largestPull);
            float* rest[] = { channels[0] + done, channels[1] + done };
            juce::AudioBuffer<float> view (rest, 2, n);
            input->getNextAudioBlock (juce::AudioSourceChannelInfo (&view, 0, n));
            done += n;
        }
        zeroNonFiniteChannels (channels, count);
    }

    // take samples of engine input into inputBuffer: straight from the source, or resampled.
    void pullInput (int take) noexcept
    {
        if (take <= 0)
            return;
        if (! pitched.load())
        {
            takeSource (inputBuffer.getArrayOfWritePointers(), take);
            return;
        }
        const int need = resampler.inputNeeded (take);
        if (need > 0)
            appendToResampler (need);
        resampler.produce (inputBuffer.getArrayOfWritePointers(), take);
        keepResampledFinite (take);
    }

    void appendToResampler (int count) noexcept
    {
        float* space[] = { resampler.inputSpace (0), resampler.inputSpace (1) };
        takeSource (space, count);
        resampler.appended (count);
    }

    // Finite but huge input can still overflow the filter sum: start its history afresh.
    void keepResampledFinite (int count) noexcept
    {
        if (! allFinite (inputBuffer.getReadPointer (0), count) || ! allFinite (inputBuffer.getReadPointer (1), count))
        {
            resampler.reset();
            inputBuffer.clear (0, count);
        }
    }

    // What the resampler and the engine carry from block to block must stay finite.
    static void zeroNonFiniteChannels (float* const* channels, int count) noexcept
    {
        for (int c = 0; c < 2; ++c)
            zeroNonFinite (channels[c], count);
    }

    // n samples of stretched output into outputBuffer, pulling the input the rate asks for.
    void stretchChunk (int n, double factor) noexcept
    {
        const int available = inputBuffer.getNumSamples();
        const double wanted = n * factor + inputPhase;
        int take = static_cast<int> (std::floor (wanted));
        if (take > available)
        {
            take = available;
            inputPhase = 0.0;
        }
        else
        {
            inputPhase = wanted - take;
        }
        pullInput (take);
        engine.process (inputBuffer.getArrayOfReadPointers(), take, outputBuffer.getArrayOfWritePointers(), n);
    }

    // Outputs the resampler can produce from what it holds, up to inputBuffer's size.
    int resampledAvailable() const noexcept
    {
        int low = 0, high = inputBuffer.getNumSamples();
        while (low < high)
        {
            const int middle = (low + high + 1) / 2;
            if (resampler.inputNeeded (middle) == 0)
                low = middle;
            else
                high = middle - 1;
        }
        return low;
    }

    // Feeds silent + samples source samples to a flushed stretcher: all but the last
    // primeFrames hops' worth as history, then primeFrames hops of output (not heard), so that
    // the next output is what steady playing would have produced at this input position.
    void prime (int silent, int samples, double sourcePerOutput, double factor) noexcept
    {
        const int hop = engine.getFrames().getHopSamples();
        const int frameOutput = primeFrames * hop;
        const int forFrames = static_cast<int> (std::ceil (frameOutput * sourcePerOutput));
        int history = std::max (0, silent + samples - forFrames);
        silentLeft = silent;

        const float* const* inputs = inputBuffer.getArrayOfReadPointers();
        float* const* outputs = outputBuffer.getArrayOfWritePointers();
        while (history > 0)
        {
            if (! pitched.load())
            {
                const int m = std::min (history, inputBuffer.getNumSamples());
                takeSource (inputBuffer.getArrayOfWritePointers(), m);
                engine.process (inputs, m, outputs, 0);
                history -= m;
                continue;
            }
            const int m = std::min (history, resampler.inputCapacity());
            if (m > 0)
            {
                appendToResampler (m);
                history -= m;
            }
            for (int k = resampledAvailable(); k > 0; k = resampledAvailable())
            {
                resampler.produce (inputBuffer.getArrayOfWritePointers(), k);
                keepResampledFinite (k);
                engine.process (inputs, k, outputs, 0);
            }
            if (m <= 0)
                break;
        }

        const int chunk = std::max (1, outputBuffer.getNumSamples());
        for (int done = 0; done < frameOutput; done += chunk)
            stretchChunk (std::min (chunk, frameOutput - done), factor);
        silentLeft = 0;
    }

    // The engine's output carried on from its history alone (no input) into the tail, faded
    // out over its last fadeSamples.
    void captureEngineTail (int length) noexcept
    {
        length = std::min (length, tail.getNumSamples());
        engine.process (inputBuffer.getArrayOfReadPointers(), 0, tail.getArrayOfWritePointers(), length);
        finishTail (length);
    }

    void captureInputTail (int length) noexcept
    {
        length = std::min (length, tail.getNumSamples());
        takeSource (tail.getArrayOfWritePointers(), length);
        finishTail (length);
    }

    void finishTail (int length) noexcept
    {
        tailLength = length;
        tailRead = 0;
        crossfadeLength = crossfadeDone = 0;
        const int fade = std::min (fadeSamples, length);
        for (int c = 0; c < 2; ++c)
            tail.applyGainRamp (c, length - fade, fade, 1.0f, 0.0f);
    }

    void dropTail() noexcept { tailLength = tailRead = crossfadeLength = crossfadeDone = 0; }

    // Held: the tail, then silence.
    void playTail (const juce::AudioSourceChannelInfo& info) noexcept
    {
        const int n = std::max (0, std::min (info.numSamples, tailLength - tailRead));
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            float* out = info.buffer->getWritePointer (c, info.startSample);
            juce::FloatVectorOperations::copy (out, tail.getReadPointer (std::min (c, 1), tailRead), n);
            juce::FloatVectorOperations::clear (out + n, info.numSamples - n);
        }
        tailRead += n;
    }

    // From here on, what is left of the tail (silence past its end) fades out while the
    // output fades in.
    void startCrossfade() noexcept
    {
        crossfadeLength = fadeSamples;
        crossfadeDone = 0;
    }

    void mixCrossfade (const juce::AudioSourceChannelInfo& info) noexcept
    {
        const int n = std::min (info.numSamples, crossfadeLength - crossfadeDone);
        if (n <= 0)
            return;
        const auto length = static_cast<float> (crossfadeLength);
        const int old = std::max (0, std::min (n, tailLength - tailRead));
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            float* out = info.buffer->getWritePointer (c, info.startSample);
            const float* before = tail.getReadPointer (std::min (c, 1), std::min (tailRead, tail.getNumSamples() - 1));
            for (int i = 0; i < n; ++i)
            {
                const float in = (static_cast<float> (crossfadeDone + i) + 0.5f) / length;
                out[i] = out[i] * in + (i < old ? before[i] * (1.0f - in) : 0.0f);
            }
        }
        tailRead += old;
        crossfadeDone += n;
    }

    // Sets the path for the rate and pitch in force; a change of path, or a reset, flushes.
    // Returns the engine input per output sample.
    double choosePath (bool flushNow, bool fadeOut) noexcept
    {
        const double semitones = pitch.load();
        const bool wantPitched = semitones != 0.0;
        const bool wantActive = std::abs (rate.load() - 1.0) > 0.000001 || wantPitched;
        if (flushNow || wantActive != active.load() || wantPitched != pitched.load())
        {
            if (fadeOut && active.load())
            {
                captureEngineTail (fadeSamples);
                startCrossfade();
            }
            flush();
            active.store (wantActive);
            pitched.store (wantPitched);
            engine.setTransposing (wantPitched);
        }
        engine.setMode (mode.load());
        const double ratio = wantPitched ? pitchRatio (semitones) : 1.0;
        if (wantPitched)
            resampler.setRatio (ratio);
        return rate.load() / ratio;
    }

    // The block as steady playing renders it.
    void render (const juce::AudioSourceChannelInfo& info, double factor) noexcept
    {
        if (! active.load())
        {
            input->getNextAudioBlock (info);
            return;
        }
        const int chunk = std::max (1, outputBuffer.getNumSamples());
        const float* const* outputs = outputBuffer.getArrayOfReadPointers();
        for (int done = 0; done < info.numSamples;)
        {
            const int n = std::min (chunk, info.numSamples - done);
            stretchChunk (n, factor);
            // Left to channel 0, right to channel 1 and to every further channel.
            for (int c = 0; c < info.buffer->getNumChannels(); ++c)
                juce::FloatVectorOperations::copy (info.buffer->getWritePointer (c, info.startSample + done),
                                                   outputs[std::min (c, 1)], n);
            done += n;
        }
    }

    double latencySeconds (double atRate, bool withResampler, double semitones) const noexcept
    {
        const double rateOfDevice = sampleRate.load();
        if (rateOfDevice <= 0.0)
            return 0.0;
        if (! withResampler)
            return (engine.inputLatencySamples() + engine.outputLatencySamples() * atRate) / rateOfDevice;
        // The resampler's delay, the engine's input latency in resampled samples (s source
        // samples each) and its output latency (rate source samples each).
        return (resampler.latencyInputSamples() + engine.inputLatencySamples() * pitchRatio (semitones)
                + engine.outputLatencySamples() * atRate) / rateOfDevice;
    }

    // Four device blocks, and at least 40 ms: the time a move of the input usually takes.
    int tailCapacity() const noexcept { return std::max (4 * std::max (1, blockSamples.load()), 8 * fadeSamples) + fadeSamples; }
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

    d.largestPull = 2 * blockSize + 4 + 2 * FractionalResampler::halfTaps;
    d.input->prepareToPlay (d.largestPull, sampleRate);
    d.resampler.prepare (2, inputBlock, Impl::pitchRatio (maximumPitch));
    d.sampleRate.store (sampleRate);
    d.blockSamples.store (blockSize);
    d.fadeSamples = std::max (1, static_cast<int> (sampleRate * fadeSeconds));

    d.inputBuffer.setSize (2, inputBlock, false, true, true);
    d.inputBuffer.clear();
    d.outputBuffer.setSize (2, blockSize, false, true, true);
    d.outputBuffer.clear();
    d.tail.setSize (2, d.tailCapacity(), false, true, true);
    d.tail.clear();
    d.dropTail();

    // 120 ms frames every 30 ms, from the rate as a float (44.1 kHz: 5292 and 1323).
    d.engine.setLayout (2, frameSamplesAt (sampleRate), hopSamplesAt (sampleRate));

    d.flush();
    d.active.store (false);
    // A hold that no block answered is answered here; a resume waits for the first block.
    int expected = holdRequested;
    d.stage.compare_exchange_strong (expected, heldWithoutTail);
    d.prepared.store (true);
}

void StretchAudioSource::releaseResources()
{
    auto& d = *impl;
    d.prepared.store (false);
    d.input->releaseResources();
    d.inputBuffer.setSize (0, 0);
    d.outputBuffer.setSize (0, 0);
    d.tail.setSize (0, 0);
    d.dropTail();
    d.blockSamples.store (0);
    d.active.store (false);
}

void StretchAudioSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    auto& d = *impl;
    const bool audible = info.buffer != nullptr && info.numSamples > 0;
    // A device that calls back before its start was announced, or after its stop, finds no
    // buffers to render with: silence rather than a write through an empty one.
    if (! d.prepared.load())
    {
        if (audible)
            info.clearActiveBufferRegion();
        return;
    }
    int stage = d.stage.load();
    if (stage == resumeRequested && d.stage.compare_exchange_strong (stage, resuming))
    {
        d.resetRequested.store (false);
        const double factor = d.choosePath (true, false);
        if (d.active.load())
            d.prime (d.resumeSilent.load(), d.resumeSamples.load(), d.rate.load(), factor);
        d.startCrossfade();
        if (audible)
        {
            d.render (info, factor);
            d.mixCrossfade (info);
        }
        d.stage.store (running);
        return;
    }
    if (stage == held || stage == heldWithoutTail || stage == resumeRequested)
    {
        if (stage == heldWithoutTail)
            d.dropTail();
        if (audible)
            d.playTail (info);
        return;
    }

    const bool capture = stage == holdRequested && d.stage.compare_exchange_strong (stage, capturing);
    const double factor = d.choosePath (d.resetRequested.exchange (false), true);
    if (audible)
    {
        d.render (info, factor);
        d.mixCrossfade (info);
    }
    if (capture)
    {
        // The rest of what was playing, for the blocks until the input is back.
        if (d.active.load())
            d.captureEngineTail (d.tail.getNumSamples());
        else
            d.captureInputTail (d.tail.getNumSamples());
        d.stage.store (held);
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

void StretchAudioSource::setMode (StretchMode mode)
{
    impl->mode.store (mode);
}

StretchMode StretchAudioSource::getMode() const
{
    return impl->mode.load();
}

void StretchAudioSource::requestReset()
{
    impl->resetRequested.exchange (true);
}

void StretchAudioSource::holdInput()
{
    auto& d = *impl;
    const double sampleRate = d.sampleRate.load();
    const int block = d.blockSamples.load();
    // Long enough for a running device to come round a few times; a device that is not
    // running (or not there) is not waited for beyond that.
    const auto limit = std::chrono::microseconds (block > 0 && sampleRate > 0.0
                                                      ? static_cast<long> (4.0e6 * block / sampleRate) + 20000
                                                      : 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        int stage = d.stage.load();
        switch (stage)
        {
            case held:
            case heldWithoutTail:
                return;
            case resumeRequested:   // a resume no block took yet: the tail plays on
                if (d.stage.compare_exchange_strong (stage, held))
                    return;
                continue;
            case running:
                d.stage.compare_exchange_strong (stage, holdRequested);
                continue;
            case holdRequested:
                if (std::chrono::steady_clock::now() >= deadline && d.stage.compare_exchange_strong (stage, heldWithoutTail))
                    return;
                break;
            default:   // a block is capturing or resuming
                break;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
}

int StretchAudioSource::primeSamplesFor (double rate, double semitones) const
{
    const double sampleRate = impl->sampleRate.load();
    rate = juce::jlimit (minimumRate, maximumRate, rate);
    semitones = juce::jlimit (minimumPitch, maximumPitch, semitones);
    const bool pitched = semitones != 0.0;
    if (sampleRate <= 0.0 || (! pitched && std::abs (rate - 1.0) <= 0.000001))
        return 0;
    const double ratio = pitched ? Impl::pitchRatio (semitones) : 1.0;
    // A frame's history, in source samples, then the frames' own input; the resampler reads
    // its taps ahead.
    return static_cast<int> (std::ceil (frameSamplesAt (sampleRate) * ratio))
         + static_cast<int> (std::ceil (primeFrames * hopSamplesAt (sampleRate) * rate))
         + (pitched ? 2 * FractionalResampler::halfTaps + 2 : 0);
}

void StretchAudioSource::resumeInput (int silentSamples, int inputSamples)
{
    auto& d = *impl;
    d.resumeSilent.store (std::max (0, silentSamples));
    d.resumeSamples.store (std::max (0, inputSamples));
    d.stage.store (resumeRequested);
}

bool StretchAudioSource::isHeld() const
{
    return impl->stage.load() != running;
}

double StretchAudioSource::getSampleRate() const
{
    return impl->sampleRate.load();
}

double StretchAudioSource::getLatencySeconds() const
{
    const auto& d = *impl;
    return d.active.load() ? d.latencySeconds (d.rate.load(), d.pitched.load(), d.pitch.load()) : 0.0;
}

double StretchAudioSource::latencySecondsFor (double rate, double semitones) const
{
    const bool pitched = semitones != 0.0;
    if (! pitched && std::abs (rate - 1.0) <= 0.000001)
        return 0.0;
    return impl->latencySeconds (rate, pitched, semitones);
}

} // namespace larkpin
