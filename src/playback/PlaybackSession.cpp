#include "playback/PlaybackSession.h"

#include "host/EventWriter.h"
#include "loading/DownloadAddress.h"
#include "host/JsonText.h"
#include "host/ProtocolMode.h"
#include "loading/FiniteReaderSource.h"
#include "loading/TrackReader.h"
#include "loading/UrlDownload.h"

#include <cmath>
#include <limits>
#include <chrono>

namespace larkpin
{
namespace
{
// 2.7 s at 48 kHz (1.4 s at the fastest rate): what plays on while a loaded machine does not run
// the read-ahead thread.
constexpr int readAheadSamples = 131072;
const juce::String downloadError ("Desktop audio could not download the audio file.");
const juce::String saveError ("Desktop audio could not save the downloaded audio file.");
const juce::String decodeError ("Desktop audio could not decode the downloaded audio file.");
constexpr double minimumLoopSeconds = 0.05;
const juce::String cancelledMessage ("The load was cancelled.");
constexpr auto progressInterval = std::chrono::milliseconds (100);

// Decoders are picked by extension first; the download keeps the URL's.
juce::String downloadSuffixOf (const juce::URL& url)
{
    const auto extension = fileExtensionOf (url);
    return extension.isEmpty() ? juce::String (".audio") : extension;
}

// Sample rates are whole numbers in practice; written as such they read "48000", not "48000.0".
juce::var wholeNumberOrValue (double value)
{
    const auto whole = static_cast<juce::int64> (value);
    return static_cast<double> (whole) == value ? juce::var (whole) : juce::var (value);
}

// A header can claim anything; the resampler and the buffers are sized from these values.
bool isPlausibleAudio (const juce::AudioFormatReader& reader)
{
    return reader.sampleRate >= 1000.0 && reader.sampleRate <= 768000.0
        && reader.numChannels >= 1 && reader.numChannels <= 64
        && reader.lengthInSamples >= 0;
}

// "loadprogress" of a download that runs while other commands do: at most one line per
// interval, the first one interval after the start.
std::function<void (std::int64_t, std::int64_t)> progressReporter (const juce::String& sessionId)
{
    const auto started = std::chrono::steady_clock::now();
    return [sessionId, started, lastReport = started - progressInterval] (std::int64_t received, std::int64_t total) mutable {
        const auto now = std::chrono::steady_clock::now();
        if (now - started < progressInterval || now - lastReport < progressInterval)
            return;
        lastReport = now;
        auto event = makeEvent ("sessionId", sessionId, "loadprogress");
        event->setProperty ("receivedBytes", static_cast<juce::int64> (received));
        event->setProperty ("totalBytes", static_cast<juce::int64> (total));
        emitEvent (juce::var (event.get()));
    };
}
} // namespace

PlaybackSession::PlaybackSession (juce::AudioDeviceManager& manager, TrackDownloadLimits limits)
    : deviceManager (manager), downloadLimits (limits)
{
    formatManager.registerBasicFormats();
    player.setSource (&stretchSource);
}

PlaybackSession::~PlaybackSession()
{
    detachFromPlayer();
    releaseTransportSource();
    loopingSource.reset();
    readerSource.reset();
    reader.reset();
    // Nobody can use the last download once the engine is gone.
    tempAudioFile.deleteFile();
    preloaded.release();
}

void PlaybackSession::FetchedTrack::release()
{
    looping.reset();
    source.reset();
    reader.reset();
    file.deleteFile();
}

void PlaybackSession::makeSources (FetchedTrack& track, bool prefill)
{
    track.source = std::make_unique<FiniteReaderSource> (track.reader.get(), false);
    // The looping source does the read-ahead itself, so that it can park it at a loop's end.
    track.looping = std::make_unique<LoopingSource> (track.source.get(), readAheadThread, readAheadSamples, 2, track.reader->sampleRate);
    const double deviceRate = stretchSource.getSampleRate();
    if (prefill && deviceRate > 0.0)
    {
        // As the transport's resampler will prepare it (the same rate, to the bit), so that
        // doing so again finds the read-ahead ready.
        const double ratio = track.reader->sampleRate / deviceRate;
        track.looping->prepareToPlay (512, deviceRate * ratio);
    }
}

void PlaybackSession::startReadAhead()
{
    readAheadThread.startThread();
}

void PlaybackSession::detachFromPlayer()
{
    transport.stop();
    player.setSource (nullptr);
}

void PlaybackSession::releaseTransportSource()
{
    transport.setSource (nullptr, 0, nullptr, 0.0, 2);
}

void PlaybackSession::releaseFile()
{
    loaded = false;
    looping = false;
    loopStartSeconds = loopEndSeconds = 0.0;
    transport.stop();
    releaseTransportSource();
    loopingSource.reset();
    readerSource.reset();
    reader.reset();
    tempAudioFile.deleteFile();
}

DownloadOptions PlaybackSession::downloadOptionsFor (const juce::URL& url, const CancelToken& cancel) const
{
    DownloadOptions options;
    options.maxBytes = downloadLimits.maxBytes;
    options.connectTimeoutMs = downloadLimits.connectTimeoutMs;
    options.lowSpeedBytesPerSecond = downloadLimits.lowSpeedBytesPerSecond;
    options.lowSpeedWindowMs = downloadLimits.lowSpeedWindowMs;
    options.fileSuffix = downloadSuffixOf (url);
    options.cancel = &cancel;
    return options;
}

PlaybackSession::FetchedTrack PlaybackSession::fetchTrack (const juce::URL& url, const DownloadOptions& options)
{
    FetchedTrack track;
    const auto download = downloadUrl (url, options);
    track.httpStatus = download.httpStatus;
    if (! download.succeeded())
    {
        const bool local = download.failure == DownloadFailure::fileError;
        track.message = local ? saveError : downloadError;
        track.code = local ? "network" : downloadFailureCode (download.failure);
        return track;
    }
    track.file = download.file;
    if (download.receivedBytes == 0)
    {
        track.message = saveError;
        track.code = "unsupported-format";
        track.file.deleteFile();
        return track;
    }

    auto decoded = openTrackReader (formatManager, track.file);
    if (decoded.reader == nullptr || ! isPlausibleAudio (*decoded.reader))
    {
        track.message = decodeError;
        track.code = "unsupported-format";
        return track;
    }
    track.reader = std::move (decoded.reader);
    track.format = decoded.extension;
    return track;
}

void PlaybackSession::sendLoadError (const juce::String& sessionId, const FetchedTrack& track, bool detailed)
{
    auto event = makeEvent ("sessionId", sessionId, "error");
    event->setProperty ("message", track.message);
    if (detailed)
    {
        event->setProperty ("code", track.code);
        event->setProperty ("httpStatus", track.httpStatus);
    }
    emitEvent (juce::var (event.get()));
}

bool PlaybackSession::takeTrack (const juce::String& sessionId, FetchedTrack track, bool detailed)
{
    // In the strict protocol every load answers in one shape.
    detailed = detailed || speaksStrictProtocol();
    // A file that did not decode stays until the next load, like a loaded one.
    tempAudioFile = track.file;
    if (track.reader == nullptr)
    {
        sendLoadError (sessionId, track, detailed);
        return false;
    }

    if (track.looping == nullptr)
        makeSources (track, false);
    reader = std::move (track.reader);
    playbackSessionId = sessionId;
    readerSource = std::move (track.source);
    loopingSource = std::move (track.looping);
    loopingSource->setRate (playbackRate.load());
    transport.setSource (loopingSource.get(), 0, nullptr, reader->sampleRate, 2);
    stretchSource.setRate (playbackRate.load());
    stretchSource.requestReset();
    transport.setGain (playbackVolume.load());
    transport.setPosition (0.0);
    loaded = true;
    endedReported = false;

    auto event = makeEvent ("sessionId", sessionId, "loaded");
    event->setProperty ("duration", transport.getLengthInSeconds());
    event->setProperty ("latency", outputLatencySeconds());
    if (detailed)
    {
        event->setProperty ("format", track.format);
        event->setProperty ("sampleRate", wholeNumberOrValue (reader->sampleRate));
        event->setProperty ("channels", static_cast<int> (reader->numChannels));
    }
    emitEvent (juce::var (event.get()));
    return true;
}

bool PlaybackSession::loadFromUrl (const juce::String& sessionId, const juce::URL& url, const CancelToken& cancel)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    releaseFile();
    auto track = fetchTrack (url, downloadOptionsFor (url, cancel));
    if (track.code == "cancelled" && speaksStrictProtocol())
        track.message = cancelledMessage;
    return takeTrack (sessionId, std::move (track), false);
}

bool PlaybackSession::preload (const juce::String& sessionId, const juce::URL& url, const CancelToken& cancel)
{
    auto options = downloadOptionsFor (url, cancel);
    options.onProgress = progressReporter (sessionId);
    auto track = fetchTrack (url, options);
    if (cancel.isCancelled() && track.reader != nullptr)
    {
        track.reader.reset();
        track.code = "cancelled";
    }
    if (track.reader == nullptr)
    {
        track.file.deleteFile();
        if (track.code == "cancelled")
            track.message = cancelledMessage;
        sendLoadError (sessionId, track, true);
        return false;
    }

    // Ready to take at once: the read-ahead is filled now, while the playing track goes on.
    makeSources (track, true);

    auto event = makeEvent ("requestId", currentRequestId().value_or (juce::String()), "preloaded");
    event->setProperty ("sessionId", sessionId);
    event->setProperty ("duration", static_cast<double> (track.reader->lengthInSamples) / track.reader->sampleRate);
    event->setProperty ("format", track.format);
    event->setProperty ("sampleRate", wholeNumberOrValue (track.reader->sampleRate));
    event->setProperty ("channels", static_cast<int> (track.reader->numChannels));
    {
        std::lock_guard<std::mutex> lock (preloadMutex);
        preloaded.release();
        preloaded = std::move (track);
        preloadedSessionId = sessionId;
        preloadedUrl = url.toString (true);
    }
    emitEvent (juce::var (event.get()));
    return true;
}

bool PlaybackSession::hasPreloaded (const juce::String& sessionId, const juce::URL& url)
{
    std::lock_guard<std::mutex> lock (preloadMutex);
    return preloaded.reader != nullptr && sessionId == preloadedSessionId
        && (url.toString (true).isEmpty() || url.toString (true) == preloadedUrl);
}

void PlaybackSession::loadPreloaded (bool detailed)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    FetchedTrack track;
    juce::String sessionId;
    {
        std::lock_guard<std::mutex> preloadLock (preloadMutex);
        track = std::move (preloaded);
        preloaded = FetchedTrack();
        sessionId = preloadedSessionId;
    }
    releaseFile();
    takeTrack (sessionId, std::move (track), detailed);
}

bool PlaybackSession::loadInBackground (const juce::String& sessionId, const juce::URL& url, const CancelToken& cancel)
{
    {
        std::lock_guard<std::mutex> lock (playbackMutex);
        releaseFile();
    }

    // Only the download's own state is touched meanwhile: the watcher, the device callback and
    // other commands never wait for it.
    auto options = downloadOptionsFor (url, cancel);
    options.onProgress = progressReporter (sessionId);

    auto track = fetchTrack (url, options);
    if (cancel.isCancelled() && track.reader != nullptr)
    {
        track.reader.reset();
        track.file.deleteFile();
        track.file = juce::File();
        track.code = "cancelled";
    }
    if (track.code == "cancelled")
        track.message = cancelledMessage;

    std::lock_guard<std::mutex> lock (playbackMutex);
    return takeTrack (sessionId, std::move (track), true);
}

// Without a file "play", "pause" and "seek" have nothing to do; the strict protocol says so.
void PlaybackSession::refuseWithoutFile()
{
    if (speaksStrictProtocol())
        sendRequestError (currentRequestId().value_or (juce::String()), "No file is loaded.", "no-file");
}

void PlaybackSession::play()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    if (! loaded)
        return refuseWithoutFile();
    endedReported = false;
    // Each start at the end reads one block past it; keep the position from creeping on.
    if (transport.getCurrentPosition() > transport.getLengthInSeconds())
        transport.setPosition (transport.getLengthInSeconds());
    if (! transport.isPlaying() && isStretching (playbackRate.load(), playbackPitch.load()))
    {
        // The stretcher starts in its steady state, from the audio before the position.
        stretchSource.holdInput();
        finishMove (transport.getCurrentPosition(), true);
    }
    else
    {
        if (! transport.isPlaying())
            waitForReadAhead (0);
        transport.start();
    }
    sendPlaybackState ("play");
}

bool PlaybackSession::isStretching (double rate, double semitones)
{
    return semitones != 0.0 || std::abs (rate - 1.0) > 0.000001;
}

// Called with the stretching source's input held: puts the transport where priming the
// stretcher has to start for the output to continue at `target`, and resumes.
void PlaybackSession::finishMove (double target, bool startTransport)
{
    target = juce::jlimit (0.0, transport.getLengthInSeconds(), target);
    const double deviceRate = stretchSource.getSampleRate();
    const int prime = stretchSource.primeSamplesFor (playbackRate.load(), playbackPitch.load());
    int silent = 0;
    if (deviceRate > 0.0 && prime > 0)
    {
        const auto targetSample = static_cast<juce::int64> (std::llround (target * deviceRate));
        silent = static_cast<int> (std::max<juce::int64> (0, prime - targetSample));
        transport.setNextReadPosition (std::max<juce::int64> (0, targetSample - prime));
    }
    else
    {
        transport.setPosition (target);
    }
    if (startTransport)
        transport.start();
    waitForReadAhead (prime);
    moveTarget = target;
    stretchSource.resumeInput (silent, prime - silent);
}

// The priming and a third of a second after it in the read-ahead before the audio thread reads
// them (the read-ahead reads that much in one slice of its thread): a start straight after a load
// or a move would otherwise find the stream empty and play zeros in place of the file's first
// blocks.
void PlaybackSession::waitForReadAhead (int prime)
{
    const double deviceRate = stretchSource.getSampleRate();
    if (loopingSource == nullptr || deviceRate <= 0.0)
        return;
    const double fileRate = reader != nullptr ? reader->sampleRate : deviceRate;
    constexpr int margin = 16384;
    loopingSource->waitForStream (static_cast<int> ((prime + margin) * fileRate / deviceRate), 100);
}

void PlaybackSession::pause()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    if (! loaded)
        return refuseWithoutFile();
    transport.stop();
    sendPlaybackState ("pause");
}

bool PlaybackSession::pauseWithoutAnswer()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    const bool wasPlaying = transport.isPlaying();
    transport.stop();
    return wasPlaying;
}

void PlaybackSession::resumeWithoutAnswer()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    if (loaded)
        transport.start();
}

void PlaybackSession::stop()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    transport.stop();
    transport.setPosition (0.0);
    // Like a seek: nothing of the old position may come out after the next "play".
    stretchSource.requestReset();
    sendPlaybackState ("pause");
}

void PlaybackSession::seek (double seconds)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    if (! loaded)
        return refuseWithoutFile();
    const double target = seconds < 0.0 ? 0.0 : std::min (seconds, transport.getLengthInSeconds());
    if (transport.isPlaying())
    {
        stretchSource.holdInput();
        finishMove (target, false);
    }
    else
    {
        transport.setPosition (target);
        stretchSource.requestReset();
    }
    endedReported = false;
    sendPlaybackState ("seeked");
}

void PlaybackSession::setPlaybackRate (double value)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    const double rate = value < 0.25 ? 0.25 : std::min (value, 2.0);
    changeStretch (rate, playbackPitch.load());
    if (loopingSource != nullptr)
        loopingSource->setRate (playbackRate.load());
    sendPlaybackState ("ratechange");
}

// A switch between passing through and stretching (or transposing) while playing moves the
// transport by the change in latency, so that what is heard runs on without a hole or a repeat;
// any other change takes effect at the next block.
void PlaybackSession::changeStretch (double rate, double semitones)
{
    const double oldRate = playbackRate.load(), oldPitch = playbackPitch.load();
    const bool switchesPath = isStretching (oldRate, oldPitch) != isStretching (rate, semitones)
                           || (oldPitch != 0.0) != (semitones != 0.0);
    const bool move = loaded && switchesPath && transport.isPlaying();
    if (move)
        stretchSource.holdInput();
    const double heard = transport.getCurrentPosition() - stretchSource.getLatencySeconds();
    playbackRate.store (rate);
    playbackPitch.store (semitones);
    stretchSource.setRate (rate);
    stretchSource.setPitch (semitones);
    if (move)
        finishMove (heard + stretchSource.latencySecondsFor (rate, semitones), false);
}

void PlaybackSession::setPlaybackVolume (double value)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    playbackVolume.store (static_cast<float> (value < 0.0 ? 0.0 : std::min (value, 1.0)));
    transport.setGain (playbackVolume.load());
    sendPlaybackState ("volumechange");
}

void PlaybackSession::setLoop (double start, double end)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    const double duration = loaded ? transport.getLengthInSeconds() : 0.0;
    start = juce::jlimit (0.0, duration, start);
    end = juce::jlimit (0.0, duration, end);
    // A loop shorter than 0.05 s is off (the tolerance keeps decimal inputs like 0.1–0.15 on).
    looping = loaded && end - start >= minimumLoopSeconds - 1.0e-9;

    if (looping)
    {
        const double fileRate = reader->sampleRate;
        const auto first = static_cast<juce::int64> (std::llround (start * fileRate));
        const auto last = static_cast<juce::int64> (std::llround (end * fileRate));
        juce::AudioBuffer<float> samples;
        looping = last > first && readLoopRegion (first, last, samples);
        if (looping)
            loopingSource->setLoop (first, last, std::move (samples));
    }

    if (looping)
    {
        loopStartSeconds = start;
        loopEndSeconds = end;
    }
    else
    {
        if (loopingSource != nullptr)
            loopingSource->clearLoop();
        loopStartSeconds = loopEndSeconds = 0.0;
    }
    sendLoopChange();
}

// The region and the tail the crossfade reads past its end, through a reader of its own (the
// transport's belongs to the read-ahead thread). Zeros past the end of the file.
bool PlaybackSession::readLoopRegion (juce::int64 first, juce::int64 last, juce::AudioBuffer<float>& samples)
{
    // Opened as the load opened it, also when the name did not give the format.
    const auto regionReader = openTrackReader (formatManager, tempAudioFile).reader;
    if (regionReader == nullptr)
        return false;
    const auto length = last - first + loopingSource->tailSamples();
    if (length > std::numeric_limits<int>::max())
        return false;
    samples.setSize (2, static_cast<int> (length));
    samples.clear();
    const auto available = std::min (length, regionReader->lengthInSamples - first);
    if (available > 0)
        regionReader->read (&samples, 0, static_cast<int> (available), first, true, true);
    return true;
}

void PlaybackSession::setPitch (double semitones)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    changeStretch (playbackRate.load(), juce::jlimit (-12.0, 12.0, semitones));
    sendPlaybackState ("pitchchange", true);
}

void PlaybackSession::setStretchMode (const juce::String& mode)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    const bool crisp = mode == "crisp";
    stretchSource.setMode (crisp ? StretchMode::crisp : StretchMode::smooth);
    auto event = makeEvent ("sessionId", playbackSessionId, "stretchmodechange");
    event->setProperty ("mode", crisp ? "crisp" : "smooth");
    event->setProperty ("stretchLatency", stretchSource.getLatencySeconds());
    emitEvent (juce::var (event.get()));
}

void PlaybackSession::sendLoopChange()
{
    auto event = makeEvent ("sessionId", playbackSessionId, "loopchange");
    event->setProperty ("looping", looping);
    event->setProperty ("loopStart", loopStartSeconds);
    event->setProperty ("loopEnd", loopEndSeconds);
    emitEvent (juce::var (event.get()));
}

void PlaybackSession::watchPass (bool stateDue, bool onlyChanges)
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    if (! loaded)
        return;
    if (transport.hasStreamFinished() && ! endedReported)
    {
        endedReported = true;
        sendPlaybackState ("ended");
        return;
    }
    if (! stateDue)
        return;

    const auto state = makePlaybackState ("state", false);
    if (onlyChanges)
    {
        auto text = toJsonText (state);
        if (! transport.isPlaying() && text == lastStateText)
            return;
        lastStateText = std::move (text);
    }
    emitEvent (state);
}

void PlaybackSession::sendState()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    emitEvent (makePlaybackState ("state", false));
}

double PlaybackSession::outputLatencySeconds() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return 0.0;
    const double sampleRate = device->getCurrentSampleRate();
    return sampleRate > 0.0 ? device->getOutputLatencyInSamples() / sampleRate : 0.0;
}

std::pair<juce::String, std::unique_ptr<juce::AudioFormatReader>> PlaybackSession::openLoadedFile()
{
    std::lock_guard<std::mutex> lock (playbackMutex);
    if (! loaded)
        return {};
    return { playbackSessionId, openTrackReader (formatManager, tempAudioFile).reader };
}

juce::StringArray PlaybackSession::decodableExtensions() const
{
    juce::StringArray extensions;
    for (int i = 0; i < formatManager.getNumKnownFormats(); ++i)
        extensions.addArray (formatManager.getKnownFormat (i)->getFileExtensions());
    extensions.removeDuplicates (true);
    return extensions;
}

void PlaybackSession::sendPlaybackState (const juce::String& type, bool withPitch)
{
    emitEvent (makePlaybackState (type, withPitch));
}

juce::var PlaybackSession::makePlaybackState (const juce::String& type, bool withPitch)
{
    // The strict protocol's "state" tells the whole transport, the transposition and loop too.
    const bool whole = type == "state" && speaksStrictProtocol();
    auto event = makeEvent ("sessionId", playbackSessionId, type);
    // While a move is under way the transport stands where priming starts: report where it goes.
    const double position = stretchSource.isHeld() ? moveTarget : transport.getCurrentPosition();
    event->setProperty ("currentTime", loaded ? std::min (position, transport.getLengthInSeconds()) : 0.0);
    event->setProperty ("duration", loaded ? transport.getLengthInSeconds() : 0.0);
    event->setProperty ("playing", transport.isPlaying());
    event->setProperty ("rate", playbackRate.load());
    event->setProperty ("stretchLatency", stretchSource.getLatencySeconds());
    event->setProperty ("volume", static_cast<double> (playbackVolume.load()));
    if (withPitch || whole)
        event->setProperty ("pitch", playbackPitch.load());
    if (whole)
    {
        event->setProperty ("looping", looping);
        event->setProperty ("loopStart", loopStartSeconds);
        event->setProperty ("loopEnd", loopEndSeconds);
    }
    return juce::var (event.get());
}

} // namespace larkpin
