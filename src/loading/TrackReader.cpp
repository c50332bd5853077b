#include "loading/TrackReader.h"

#include "loading/MediaChecks.h"

namespace larkpin
{
namespace
{
std::unique_ptr<juce::AudioFormatReader> readWith (juce::AudioFormat& format, const juce::File& file)
{
    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (! stream->openedOk())
        return nullptr;
    // On success the reader owns the stream; on failure the format leaves it to us.
    std::unique_ptr<juce::AudioFormatReader> reader (format.createReaderFor (stream.get(), false));
    if (reader != nullptr)
        stream.release();
    return reader;
}

// The MP3 reader has no file signature to check: it hunts for frame headers and finds them
// in almost any data, FLAC and Ogg included.
bool huntsForFrames (juce::AudioFormat& format)
{
    return format.getFileExtensions().contains (".mp3", true);
}

// The start of an MPEG audio file: an ID3 tag or a frame header.
bool startsLikeMpegAudio (const juce::File& file)
{
    juce::FileInputStream in (file);
    unsigned char head[3] = {};
    if (! in.openedOk() || in.read (head, 3) != 3)
        return false;
    return (head[0] == 'I' && head[1] == 'D' && head[2] == '3') || (head[0] == 0xff && (head[1] & 0xe0) == 0xe0);
}
bool claims (juce::AudioFormat& format, const char* extension)
{
    return format.getFileExtensions().contains (extension, true);
}

// Frames of the file that really decode, as far as the format lets us tell without trusting
// its header; -1 when the format gives no means to check.
std::int64_t decodableFrames (juce::AudioFormat& format, const juce::File& file, const juce::AudioFormatReader& reader)
{
    if (claims (format, ".wav") || claims (format, ".aiff"))
    {
        const bool whole = reader.bitsPerSample > 0 && reader.bitsPerSample % 8 == 0;
        return whole ? pcmFramesPresent (file, static_cast<int> (reader.numChannels) * reader.bitsPerSample / 8) : -1;
    }
    if (claims (format, ".flac"))
        return flacSamplesDecodable (file);
    if (huntsForFrames (format))
        return mpegSamplesInFrameRun (file);
    return -1;
}

// The reader cut to what decodes: a file cut short, or a header that claims more than there
// is, ends where its audio ends (so playback reaches "ended" there); nothing when no audio
// decodes at all.
std::unique_ptr<juce::AudioFormatReader> boundedToWhatDecodes (juce::AudioFormat& format, const juce::File& file,
                                                               std::unique_ptr<juce::AudioFormatReader> reader)
{
    const auto frames = decodableFrames (format, file, *reader);
    if (frames < 0 && huntsForFrames (format))
        return nullptr;   // no run of MPEG frames: the hunter found its headers in something else
    if (frames < 0 || frames >= reader->lengthInSamples)
        return reader->lengthInSamples > 0 ? std::move (reader) : nullptr;
    if (frames == 0)
        return nullptr;
    const auto length = frames;
    return std::make_unique<juce::AudioSubsectionReader> (reader.release(), 0, length, true);
}
} // namespace

OpenedTrack openTrackReader (juce::AudioFormatManager& formats, const juce::File& file)
{
    // Formats that check a signature first, those the name claims before the others; the
    // frame hunter last, and unclaimed only on content that starts like its own.
    struct Pass { bool hunter; bool claimed; };
    for (const auto pass : { Pass { false, true }, Pass { false, false }, Pass { true, true }, Pass { true, false } })
        for (int i = 0; i < formats.getNumKnownFormats(); ++i)
        {
            auto* format = formats.getKnownFormat (i);
            if (huntsForFrames (*format) != pass.hunter || format->canHandleFile (file) != pass.claimed)
                continue;
            if (pass.hunter && ! pass.claimed && ! startsLikeMpegAudio (file))
                continue;
            if (auto reader = readWith (*format, file))
                if (auto bounded = boundedToWhatDecodes (*format, file, std::move (reader)))
                    return { std::move (bounded), format->getFileExtensions()[0] };
        }
    return {};
}

} // namespace larkpin
