#pragma once

#include "stretch/StretchEngine.h"

#include <juce_core/juce_core.h>

namespace larkpin
{

struct StretchRenderSettings
{
    double rate = 1.0;       // 0.25 … 2.0
    double semitones = 0.0;  // −12 … 12
    StretchMode mode = StretchMode::smooth;
};

// Renders an audio file through the playback chain as the device callback drives it (the
// transport resampling to 48 kHz, the stretching source, 256-sample blocks) into a 32-bit float
// WAV with the input's channel count (1 or 2; more are rendered as the first two). The latency
// the source reports is trimmed, so output sample j corresponds to input time j × rate.
// Returns an empty string on success, otherwise what went wrong.
juce::String renderStretchedFile (const juce::File& input, const juce::File& output, const StretchRenderSettings& settings);

constexpr double renderSampleRate = 48000.0;
constexpr int renderBlockSize = 256;

} // namespace larkpin
