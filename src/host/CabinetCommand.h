#pragma once

#include "loading/RunningCommands.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <optional>
#include <vector>

namespace larkpin
{

class ToneChain;

// Largest cabinet file a "cabinet-ir" downloads: 4 MiB.
inline constexpr std::int64_t cabinetFileLimitBytes = std::int64_t { 4 } << 20;

// A cabinet response as decoded: every channel mixed to mono, at the file's rate.
struct DecodedCabinet
{
    std::vector<float> samples;
    double sampleRate = 0.0;
};

// Reads a WAV, AIFF or FLAC file into one channel (the mean of all channels), at most the
// first 1.1 s (the resampler reads a little past the 1 s kept). Nothing when the file is of
// another format, damaged, empty, has an implausible rate or channel count, or holds a
// non-finite sample.
std::optional<DecodedCabinet> readCabinetFile (const juce::File& file);

// The "cabinet-ir" command: with a URL, download (at most 4 MiB), decode and hand the response
// to the tone chain; without one, back to the synthesised cabinets. Answers "cabinet-ir" or
// "request-error". Message thread.
class CabinetCommand
{
public:
    explicit CabinetCommand (ToneChain& toneChain);

    // url: void when the command has no "url" member, otherwise its text. The download gives
    // up when `cancel` is raised; true when it ended that way.
    bool handle (const juce::String& requestId, const juce::var& url, const CancelToken& cancel = CancelToken::never());

private:
    ToneChain& toneChain;
};

} // namespace larkpin
