#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>

namespace larkpin
{

// How much of a file really decodes, in sample frames, measured from the file itself rather
// than taken from what its header claims. -1 when the file is not of the kind asked about.

// WAV and AIFF: the frames whose bytes are present, from the start of the data chunk to the
// end of the file (a data chunk may claim far more than the file holds).
std::int64_t pcmFramesPresent (const juce::File& file, int bytesPerFrame);

// FLAC: the samples of the frames that decode, up to the first damaged or missing one.
std::int64_t flacSamplesDecodable (const juce::File& file);

// MPEG audio: taken only where a run of consecutive frames with the same version, layer,
// sample rate and channel layout starts the audio (after any ID3v2 tag); then the samples of
// the unbroken run of whole frames from there. -1 when no such run is found.
std::int64_t mpegSamplesInFrameRun (const juce::File& file);

} // namespace larkpin
