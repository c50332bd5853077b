#pragma once

#include "playback/LoopingSource.h"
#include "playback/StretchAudioSource.h"
#include "loading/UrlDownload.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace larkpin
{

// Limits of a backing track's download; tests make them small.
struct TrackDownloadLimits
{
    std::int64_t maxBytes = DownloadOptions::trackLimitBytes;
    int connectTimeoutMs = 10000;
    // A transfer slower than this on average over the window gives up.
    int lowSpeedBytesPerSecond = 1024;
    int lowSpeedWindowMs = 15000;
};

// The backing track: download to a temporary file, decode, and the transport commands with
// their events. The chain is reader -> readerSource -> transport -> stretchSource -> player;
// the device callback pulls the player.
class PlaybackSession
{
public:
    explicit PlaybackSession (juce::AudioDeviceManager& deviceManager, TrackDownloadLimits limits = {});
    ~PlaybackSession();

    void startReadAhead();

    // "load": downloads and decodes on the calling thread with playbackMutex held. A download
    // given up through `cancel` ends with the download error (code "cancelled"). True when the
    // file was taken.
    bool loadFromUrl (const juce::String& sessionId, const juce::URL& url, const CancelToken& cancel = CancelToken::never());
    // "load" with "background": for a thread of its own. Holds playbackMutex only to release
    // the previous file and to take the new one; writes "loadprogress" meanwhile; gives up
    // when `cancel` is raised. Its answers carry the format or the failure's code.
    bool loadInBackground (const juce::String& sessionId, const juce::URL& url, const CancelToken& cancel);

    // "preload": downloads and decodes the next file without touching the one playing, on the
    // calling thread (progress as "loadprogress"), and keeps it, replacing any kept before.
    // Answers "preloaded" or "error". True when the file is kept.
    bool preload (const juce::String& sessionId, const juce::URL& url, const CancelToken& cancel);
    // True when the kept file is the one a "load" of this session id and URL (empty: any) asks for.
    bool hasPreloaded (const juce::String& sessionId, const juce::URL& url);
    // Switches to the kept file, answered "loaded" as any load.
    void loadPreloaded (bool detailed);
    void play();
    void pause();
    // Pauses as "pause" does, without its event (the engine's own pause, e.g. the device is gone).
    // True when the track was playing.
    bool pauseWithoutAnswer();
    // Plays on from where pauseWithoutAnswer stopped, without an event (the device came back).
    void resumeWithoutAnswer();
    void stop();
    void seek (double seconds);
    void setPlaybackRate (double value);
    void setPlaybackVolume (double value);
    // A–B loop over file seconds [start, end); off when end is not at least 0.05 s after start
    // or no file is loaded. Answers "loopchange".
    void setLoop (double start, double end);
    // Transposition in semitones, clamped to [−12, 12]; stays for later loads. Answers
    // "pitchchange".
    void setPitch (double semitones);
    // "crisp" keeps attacks sharp when stretching; anything else is "smooth". Kept for later loads.
    void setStretchMode (const juce::String& mode);

    // One pass of the watcher: "ended" once when the file has run out, "state" when it is due
    // (while paused with `onlyChanges`, only when it differs from the last one); nothing while
    // no file is loaded.
    void watchPass (bool stateDue = true, bool onlyChanges = false);
    // The "state" event now, also with no file loaded.
    void sendState();

    // Output latency of the open device in seconds (0 without a device).
    double outputLatencySeconds() const;

    // The loaded file's session and a reader of its own on the file, for work beside playback
    // (the transport's reader belongs to the read-ahead thread); no reader while no file is loaded.
    std::pair<juce::String, std::unique_ptr<juce::AudioFormatReader>> openLoadedFile();

    // The file extensions, with their dot, of every format a load decodes.
    juce::StringArray decodableExtensions() const;

    juce::AudioSourcePlayer& getPlayer() noexcept { return player; }

    // Teardown in the order the device callback needs: stop and detach the chain before the
    // callback is removed, release the transport's stages after.
    void detachFromPlayer();
    void releaseTransportSource();

    PlaybackSession (const PlaybackSession&) = delete;
    PlaybackSession& operator= (const PlaybackSession&) = delete;

private:
    // A download and its reader, before the session takes it; no reader means a failure,
    // described by message, code and httpStatus.
    struct FetchedTrack
    {
        juce::File file;
        std::unique_ptr<juce::AudioFormatReader> reader;
        juce::String format;
        juce::String message;
        juce::String code;
        int httpStatus = 0;
        // Made ready while another track plays (a preload): the reader as the transport's source,
        // its read-ahead filled from the start. They use the reader: drop them first.
        std::unique_ptr<juce::AudioFormatReaderSource> source;
        std::unique_ptr<LoopingSource> looping;

        void release();
    };

    DownloadOptions downloadOptionsFor (const juce::URL& url, const CancelToken& cancel) const;
    FetchedTrack fetchTrack (const juce::URL& url, const DownloadOptions& options);
    // Called with playbackMutex held: installs the track and writes "loaded", or writes "error".
    bool takeTrack (const juce::String& sessionId, FetchedTrack track, bool detailed);
    // The reader wrapped for the transport; with `prefill`, its read-ahead filled from the start
    // for the device in use, so that taking the track later does not wait for the disk.
    void makeSources (FetchedTrack& track, bool prefill);
    void sendLoadError (const juce::String& sessionId, const FetchedTrack& track, bool detailed);
    void sendPlaybackState (const juce::String& type, bool withPitch = false);
    juce::var makePlaybackState (const juce::String& type, bool withPitch);
    void sendLoopChange();
    bool readLoopRegion (juce::int64 start, juce::int64 end, juce::AudioBuffer<float>& samples);
    void releaseFile();
    static bool isStretching (double rate, double semitones);
    void finishMove (double target, bool startTransport);
    void waitForReadAhead (int prime);
    void changeStretch (double rate, double semitones);
    void refuseWithoutFile();

    std::mutex playbackMutex;
    juce::AudioDeviceManager& deviceManager;
    const TrackDownloadLimits downloadLimits;
    juce::AudioFormatManager formatManager;
    juce::AudioSourcePlayer player;
    juce::AudioTransportSource transport;
    StretchAudioSource stretchSource { &transport };
    juce::TimeSliceThread readAheadThread { "Larkpin audio read-ahead" };
    std::unique_ptr<juce::AudioFormatReader> reader;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::unique_ptr<LoopingSource> loopingSource;
    juce::File tempAudioFile;
    juce::String playbackSessionId;
    std::atomic<double> playbackRate { 1.0 };
    std::atomic<float> playbackVolume { 1.0f };
    std::atomic<double> playbackPitch { 0.0 };
    double moveTarget = 0.0;  // where a move under way puts the position
    bool looping = false;
    double loopStartSeconds = 0.0, loopEndSeconds = 0.0;
    bool loaded = false;
    bool endedReported = false;
    std::string lastStateText;

    std::mutex preloadMutex;
    FetchedTrack preloaded;
    juce::String preloadedSessionId;
    // Kept as text: assigning the framework's URL copies an empty block through a null pointer.
    juce::String preloadedUrl;
};

} // namespace larkpin
