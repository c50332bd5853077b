#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <vector>

namespace larkpin::test
{

// The labelled recordings of guitars and basses (48 kHz mono FLAC) and their labels.
juce::File instrumentFolder();

// The "files" list of labels.json (empty when the data is missing).
juce::Array<juce::var> instrumentLabels();

// Decodes one file of the folder to float samples (empty on failure).
std::vector<float> decodeInstrumentFile (const juce::String& fileName);

} // namespace larkpin::test
