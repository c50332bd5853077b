/*
 * Serves the "cabinet-ir" command. handle fetches the URL into a temporary file under a byte limit
 * and a cancel token, then readCabinetFile decodes it (WAV, AIFF or FLAC), keeps at most
 * readSeconds of audio and averages the channels into one. The samples go to the tone chain, and
 * the answer carries the length and rate the chain reports. A command without a URL switches the
 * chain back to its synthesised cabinets instead.
 */
#include "host/CabinetCommand.h"

#include "host/EventWriter.h"
#include "loading/DownloadAddress.h"
#include "host/ProtocolMode.h"
#include "loading/UrlDownload.h"
#include "tone/ToneChain.h"
#include "tone/UserCabinet.h"

#include <cmath>

namespace larkpin
{
namespace
{
const char* const downloadError = "The cabinet file could not be downloaded.";
const char* const readError = "The cabinet file could not be read.";
constexpr double readSeconds = userCabinetMaxSeconds + 0.1;

void sendCabinet (const juce::String& requestId, const juce::String& name, int samples, double sampleRate)
{
    auto event = makeEvent ("requestId", requestId, "cabinet-ir");
    event->setProperty ("name", name);
    event->setProperty ("samples", samples);
    event->setProperty ("sampleRate", sampleRate);
    emitEvent (juce::var (event.get()));
}
} // namespace

std::optional<DecodedCabinet> readCabinetFile (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);

    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    // The rate test is written negated so that a NaN rate is refused too, since both comparisons
    // are false for it. Any refusal here ends as "decode-failed".
    if (reader == nullptr || ! (reader->sampleRate >= 8000.0 && reader->sampleRate <= 768000.0)
        || reader->numChannels < 1 || reader->numChannels > 64 || reader->lengthInSamples < 1)
        return std::nullopt;

    // The length is the file's own length or readSeconds worth of samples, whichever is shorter,
    // so a long file is cut and a short one is read whole.
    const auto length = (int) std::min<juce::int64> (reader->lengthInSamples, (juce::int64) std::ceil (readSeconds * reader->sampleRate));
    juce::AudioBuffer<float> audio ((int) reader->numChannels, length);
    if (! reader->read (&audio, 0, length, 0, true, true))
        return std::nullopt;

    DecodedCabinet decoded { std::vector<float> ((size_t) length, 0.0f), reader->sampleRate };
    // Scaling each channel by 1/channels before summing gives the mean: a stereo pair of 0.4 and
    // 0.2 becomes 0.3.
    const float scale = 1.0f / (float) audio.getNumChannels();
    for (int c = 0; c < audio.getNumChannels(); ++c)
    {
        const float* x = audio.getReadPointer (c);
        for (int n = 0; n < length; ++n)
            decoded.samples[(size_t) n] += x[n] * scale;
    }
    // The check runs after mixing, so a non-finite value in any one channel refuses the whole
    // file.
    for (float s : decoded.samples)
        if (! std::isfinite (s))
            return std::nullopt;
    return decoded;
}

CabinetCommand::CabinetCommand (ToneChain& chain) : toneChain (chain)
{
}

bool CabinetCommand::handle (const juce::String& requestId, const juce::var& urlText, const CancelToken& cancel)
{
    // Only a void value means the command had no url member. An empty string is a present URL and
    // goes to the download path.
    if (urlText.isVoid())
    {
        toneChain.useSynthesisedCabinets();
        sendCabinet (requestId, {}, 0, 0.0);
        return false;
    }

    const auto url = juce::URL::createWithoutParsing (urlText.toString());
    const auto name = juce::URL::removeEscapeChars (fileNameOf (url));

    DownloadOptions options;
    options.maxBytes = cabinetFileLimitBytes;
    options.fileSuffix = fileExtensionOf (url);
    options.cancel = &cancel;
    const auto download = downloadUrl (url, options);
    if (! download.succeeded())
    {
        // Only strict-protocol clients are told that a download was cancelled; other clients get
        // the generic download error. The return value reports the cancellation either way.
        const bool cancelled = download.failure == DownloadFailure::cancelled;
        if (cancelled && speaksStrictProtocol())
            sendRequestError (requestId, "The cabinet download was cancelled.", "cancelled");
        else
            sendRequestError (requestId, downloadError, "download-failed");
        return cancelled;
    }

    const auto decoded = readCabinetFile (download.file);
    // The temporary file is removed whether or not decoding worked.
    download.file.deleteFile();
    // useCabinet can still refuse decoded samples, and that gets the same "decode-failed" answer
    // as an unreadable file.
    const auto inUse = decoded ? toneChain.useCabinet (decoded->samples, decoded->sampleRate) : std::nullopt;
    if (! inUse)
    {
        sendRequestError (requestId, readError, "decode-failed");
        return false;
    }

    sendCabinet (requestId, name, inUse->samples, inUse->sampleRate);
    return false;
}

} // namespace larkpin
