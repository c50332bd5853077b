/*
 * Measures a file's integrated loudness, loudness range and true peak with libebur128.
 * measureLoudness reads the file in blocks of 65536 frames, replaces non-finite samples with zero,
 * interleaves the channels and passes each block to a meter state built by makeState; readFigures
 * then turns the meter's results into figures with silence floors. A false return from the
 * optional progress callback, or any failure to read or feed the meter, returns no result.
 */
#include "analysis/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace larkpin
{
namespace
{
constexpr int blockFrames = 1 << 16;

struct StateDeleter
{
    // ebur128_destroy takes the address of the pointer.
    void operator() (ebur128_state* state) const noexcept { ebur128_destroy (&state); }
};
using MeterState = std::unique_ptr<ebur128_state, StateDeleter>;

// What the engine plays of a file: its first two channels, a mono file on both speakers.
// Measured the same way, a mono file counts as heard (dual mono, +3 dB over one channel).
MeterState makeState (unsigned int fileChannels, double sampleRate)
{
    // Only the first two channels are measured, whatever the file holds.
    const unsigned int channels = std::min (fileChannels, 2u);
    MeterState state (ebur128_init (channels, static_cast<unsigned long> (std::lround (sampleRate)),
                                    EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK));
    if (state != nullptr && channels == 1)
        ebur128_set_channel (state.get(), 0, EBUR128_DUAL_MONO);
    return state;
}

double decibels (double amplitude)
{
    return 20.0 * std::log10 (amplitude);
}

LoudnessFigures readFigures (ebur128_state* state)
{
    // These defaults stand if a query fails, and they map to the silence floors below.
    double integrated = -HUGE_VAL, range = 0.0, peak = 0.0;
    ebur128_loudness_global (state, &integrated);
    ebur128_loudness_range (state, &range);
    for (unsigned int c = 0; c < state->channels; ++c)
    {
        double channelPeak = 0.0;
        if (ebur128_true_peak (state, c, &channelPeak) == EBUR128_SUCCESS)
            peak = std::max (peak, channelPeak);
    }

    LoudnessFigures figures;
    figures.integratedLufs = std::isfinite (integrated) ? std::max (integrated, silentLufs) : silentLufs;
    // A zero peak would give minus infinity decibels, so it becomes the floor instead.
    figures.truePeakDbtp = peak > 0.0 ? std::max (decibels (peak), silentDbtp) : silentDbtp;
    figures.rangeLu = std::isfinite (range) ? range : 0.0;
    return figures;
}
} // namespace

std::optional<LoudnessFigures> measureLoudness (juce::AudioFormatReader& reader, const AnalysisProgress& progress)
{
    if (reader.numChannels < 1 || reader.sampleRate < 1.0 || reader.lengthInSamples < 0)
        return std::nullopt;

    auto state = makeState (reader.numChannels, reader.sampleRate);
    if (state == nullptr)
        return std::nullopt;

    // The meter's channel count, at most two, sizes both buffers.
    const int channels = static_cast<int> (state->channels);
    juce::AudioBuffer<float> block (channels, blockFrames);
    std::vector<float> interleaved (static_cast<size_t> (channels) * blockFrames);
    const auto length = reader.lengthInSamples;

    for (juce::int64 position = 0; position < length; position += blockFrames)
    {
        // Progress is checked before each block, so a slow read can be cancelled between blocks.
        if (progress && ! progress (static_cast<double> (position) / static_cast<double> (length)))
            return std::nullopt;

        // Only the last block is short; a 100000-frame file gives blocks of 65536 and 34464
        // frames.
        const int frames = static_cast<int> (std::min<juce::int64> (blockFrames, length - position));
        // The right channel is read only when the meter has two.
        reader.read (&block, 0, frames, position, true, channels > 1);
        for (int c = 0; c < channels; ++c)
        {
            const float* samples = block.getReadPointer (c);
            for (int i = 0; i < frames; ++i)
            {
                // A damaged file's non-finite samples would poison every later block's sum.
                const float x = samples[i];
                interleaved[static_cast<size_t> (i * channels + c)] = std::isfinite (x) ? x : 0.0f;
            }
        }
        if (ebur128_add_frames_float (state.get(), interleaved.data(), static_cast<size_t> (frames)) != EBUR128_SUCCESS)
            return std::nullopt;
    }

    if (progress && ! progress (1.0))
        return std::nullopt;
    return readFigures (state.get());
}

} // namespace larkpin
