/*
 * Reads the reader's whole file in 32768-sample blocks, averages its first one or two channels
 * into a mono block of doubles, and either copies the block straight into one float vector or
 * first passes it through a qm-dsp Resampler to analysisRate. The resampler's latency is dropped
 * from the front of its output. After the last block, silence is pushed through until the expected
 * length has come out. The result is then cut to exactly length × analysisRate / sourceRate
 * samples. Progress is reported after each block, and a false answer abandons the read with
 * nullopt.
 */
#include "analysis/AnalysisSignal.h"

#include <qm-dsp/dsp/rateconversion/Resampler.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace larkpin
{

std::optional<std::vector<float>> readAnalysisSignal (juce::AudioFormatReader& reader, const AnalysisProgress& progress)
{
    const auto length = reader.lengthInSamples;
    // Rounded, so that a reader reporting a rate slightly off an integer still compares equal to
    // analysisRate.
    const int sourceRate = juce::roundToInt (reader.sampleRate);
    if (length <= 0 || sourceRate <= 0)
        return std::vector<float> {};

    // Channels past the second are never read or mixed.
    const int channels = reader.numChannels >= 2 ? 2 : 1;  // left and right, or the one channel
    constexpr int blockLength = 1 << 15;
    juce::AudioBuffer<float> block (channels, blockLength);
    std::vector<double> mono ((size_t) blockLength);

    const bool resample = sourceRate != analysisRate;
    std::unique_ptr<Resampler> resampler;
    if (resample)
        // 60 dB and a 10 % transition band are ample for onsets and pitch classes, and keep the
        // filter short (the library's default is ten times as long).
        resampler = std::make_unique<Resampler> (sourceRate, analysisRate, 60.0, 0.1);
    const double ratio = (double) analysisRate / sourceRate;
    // One block's output with a margin: for 44100 → 22050, ratio 0.5 gives 16384 + 16 doubles.
    std::vector<double> resampled ((size_t) std::ceil (blockLength * ratio) + 16);

    // For example, 240 s at 44100 Hz is 10,584,000 samples, which gives 5,292,000 at 22050 Hz.
    const auto targetLength = (size_t) std::llround ((double) length * ratio);
    std::vector<float> signal;
    signal.reserve (targetLength + 16);
    int latencyToDrop = resample ? resampler->getLatency() : 0;

    auto append = [&] (const double* samples, int count)
    {
        if (! resample)
        {
            for (int i = 0; i < count; ++i)
                signal.push_back ((float) samples[i]);
            return;
        }
        const int produced = resampler->process (samples, resampled.data(), count);
        // The latency can take more than one block's output, so whatever is left to drop carries
        // over to the next call.
        int from = std::min (latencyToDrop, produced);
        latencyToDrop -= from;
        for (int i = from; i < produced; ++i)
            signal.push_back ((float) resampled[(size_t) i]);
    };

    for (juce::int64 start = 0; start < length; start += blockLength)
    {
        const int count = (int) std::min<juce::int64> (blockLength, length - start);
        reader.read (&block, 0, count, start, true, channels > 1);
        const float gain = 1.0f / (float) channels;
        for (int i = 0; i < count; ++i)
        {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += block.getReadPointer (c)[i];
            const float value = sum * gain;
            // A non-finite mix becomes silence, so it cannot spread through the resampler's filter
            // into later samples.
            mono[(size_t) i] = std::isfinite (value) ? value : 0.0;
        }
        append (mono.data(), count);
        if (! progress ((double) (start + count) / (double) length))
            return std::nullopt;
    }

    // Flush the resampler's delay line with silence until the whole file has come out.
    std::fill (mono.begin(), mono.end(), 0.0);
    while (resample && signal.size() < targetLength)
        append (mono.data(), std::min (blockLength, (int) ((targetLength - signal.size()) / ratio) + 64));
    // Cuts off the overshoot of the last flush, so that the length depends only on the file's
    // length and rate.
    signal.resize (targetLength);
    return signal;
}

} // namespace larkpin
