/*
 * Renders a file offline by driving the playback chain block by block, as a device callback would:
 * a reader source feeds a transport that resamples to renderSampleRate, the transport feeds the
 * stretching source, and each block is copied into one result buffer. The latency the stretch
 * source reports is measured after the first block and dropped from the front, then the buffer is
 * written as a WAV.
 */
#include "playback/StretchFileRenderer.h"

#include "loading/FiniteReaderSource.h"
#include "loading/TrackReader.h"
#include "playback/StretchAudioSource.h"
#include "stretch/FractionalResampler.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace larkpin
{

juce::String renderStretchedFile (const juce::File& input, const juce::File& output, const StretchRenderSettings& settings)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto opened = openTrackReader (formats, input);
    if (opened.reader == nullptr)
        return "cannot read " + input.getFullPathName();
    auto& reader = *opened.reader;
    const int channels = reader.numChannels >= 2 ? 2 : 1;
    // Input duration; at rate r the output lasts seconds / r.
    const double seconds = static_cast<double> (reader.lengthInSamples) / reader.sampleRate;

    FiniteReaderSource source (&reader, false);
    juce::AudioTransportSource transport;
    transport.setSource (&source, 0, nullptr, reader.sampleRate, 2);
    StretchAudioSource stretch (&transport);
    const double rate = stretch.setRate (settings.rate);
    stretch.setPitch (settings.semitones);
    stretch.setMode (settings.mode);
    stretch.prepareToPlay (renderBlockSize, renderSampleRate);
    transport.start();

    // E.g. 10 s at rate 0.5: ceil (10 × 48000 / 0.5) = 960000 output samples.
    const auto wanted = static_cast<juce::int64> (std::ceil (seconds * renderSampleRate / rate));
    juce::AudioBuffer<float> result (channels, static_cast<int> (wanted));
    result.clear();
    juce::AudioBuffer<float> block (2, renderBlockSize);

    // skip of −1 means the latency is not measured yet; after that it counts output samples still
    // to drop.
    juce::int64 skip = -1, written = 0;
    while (written < wanted)
    {
        block.clear();
        stretch.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        // The latency is known once the first block has decided to stretch. Transposed, the
        // reported latency includes the resampler's read-ahead, which moves the transport on
        // without delaying the sound.
        if (skip < 0)
            skip = std::llround ((stretch.getLatencySeconds() - (settings.semitones != 0.0 ? FractionalResampler::halfTaps / renderSampleRate : 0.0))
                                 * renderSampleRate / rate);
        // Dropping can span several blocks; from is where this block's kept samples start.
        int from = 0;
        if (skip > 0)
        {
            from = static_cast<int> (std::min<juce::int64> (skip, renderBlockSize));
            skip -= from;
        }
        // Clipped so the last block never writes past the end of result.
        const int count = static_cast<int> (std::min<juce::int64> (renderBlockSize - from, wanted - written));
        for (int c = 0; c < channels; ++c)
            result.copyFrom (c, static_cast<int> (written), block, c, from, count);
        written += count;
    }
    stretch.releaseResources();
    transport.setSource (nullptr);

    output.deleteFile();
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream> (output);
    if (static_cast<juce::FileOutputStream*> (stream.get())->failedToOpen())
        return "cannot write " + output.getFullPathName();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), renderSampleRate, static_cast<unsigned int> (channels), 32, {}, 0));
    if (writer == nullptr)
        return "cannot write " + output.getFullPathName();
    // Only after the writer exists: if createWriterFor fails, the unique_ptr still deletes the
    // stream.
    stream.release();  // owned by the writer now
    if (! writer->writeFromAudioSampleBuffer (result, 0, result.getNumSamples()))
        return "cannot write " + output.getFullPathName();
    return {};
}

} // namespace larkpin
