#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace larkpin
{

struct OpenedTrack
{
    std::unique_ptr<juce::AudioFormatReader> reader;   // null when no format reads the file
    juce::String extension;                            // the decoding format's first extension, e.g. ".flac"
};

// Opens a reader for the file: first with the formats that claim its extension, then, since
// names lie (signed URLs carry no extension, servers mislabel files), with every other
// registered format on the content.
OpenedTrack openTrackReader (juce::AudioFormatManager& formats, const juce::File& file);

} // namespace larkpin
