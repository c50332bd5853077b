/*
 * Finds the labelled recordings under the data directory, reads their label list from labels.json
 * and decodes single files to float samples; each lookup returns an empty result when the file,
 * the "files" array or the audio is missing or unreadable.
 */
#include "InstrumentData.h"

namespace larkpin::test
{

juce::File instrumentFolder()
{
    return juce::File (LARKPIN_DATA_DIR).getChildFile ("instruments");
}

juce::Array<juce::var> instrumentLabels()
{
    const auto parsed = juce::JSON::parse (instrumentFolder().getChildFile ("labels.json"));
    if (const auto* files = parsed["files"].getArray())
        return *files;
    return {};
}

std::vector<float> decodeInstrumentFile (const juce::String& fileName)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (instrumentFolder().getChildFile (fileName)));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return {};

    const auto length = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, length);
    if (! reader->read (&buffer, 0, length, 0, true, true))
        return {};

    // Only channel 0 is copied, so a multichannel file yields just its first channel.
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + length };
}

} // namespace larkpin::test
