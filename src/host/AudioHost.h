#pragma once

#include "devices/DeviceStatus.h"
#include "devices/ReopenFade.h"
#include "host/AnalyzeCommand.h"
#include "host/CabinetCommand.h"
#include "host/CommandDispatcher.h"
#include "host/CancelRequests.h"
#include "input/AnalysisWorker.h"
#include "input/CaptureState.h"
#include "input/InputSession.h"
#include "input/LatencyProbe.h"
#include "input/LatencyTest.h"
#include "loading/BackgroundLoader.h"
#include "loading/RunningCommands.h"
#include "playback/LevellingGain.h"
#include "playback/PlaybackSession.h"
#include "tone/ToneChain.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace larkpin
{

// All engine state, and the callback of the one open audio device. Commands reach it on the
// message thread; the watcher and analysis threads live as long as it does.
class AudioHost final : public juce::AudioIODeviceCallback,
                        public CommandTarget
{
public:
    // Opens the default output device (2 channels, no input); throws std::runtime_error with
    // the device manager's text when that fails.
    explicit AudioHost (juce::AudioDeviceManager& deviceManager);
    ~AudioHost() override;

    void startReadAhead();

    // From any thread once the engine is stopping: the command in flight, and any later one,
    // gives up its download at once.
    void cancelRunningCommands() noexcept { runningCommands.stopAll(); }
    // The commands that may run long (loads, "cabinet-ir"), for other threads to cancel.
    RunningCommands& getRunningCommands() noexcept { return runningCommands; }

    // Commands.
    void handleHello (const juce::String& requestId) override;
    void handleStrictHello (const juce::String& requestId, const juce::String& client) override;
    void preload (const juce::String& sessionId, const juce::URL& url) override;
    void sendState() override;
    void setStateOptions (int intervalMs, bool whilePausedOnlyChanges) override;
    void cancelRequest (const juce::String& target) override;
    void announceCancellable (const juce::String& requestId) override;
    void abandonRunningCommands() override { cancelRunningCommands(); }
    void loadFromUrl (const juce::String& sessionId, const juce::URL& url) override;
    void loadInBackground (const juce::String& sessionId, const juce::URL& url) override;
    void play() override;
    void pause() override;
    void stop() override;
    void seek (double seconds) override;
    void setPlaybackRate (double value) override;
    void setPlaybackVolume (double value) override;
    void setLoop (double start, double end) override;
    void setPitch (double semitones) override;
    void setStretchMode (const juce::String& mode) override;
    void handleInputDevices (const juce::String& requestId) override;
    void handleInputRouting (const juce::String& requestId, const juce::var& options) override;
    void handleOutputDevice (const juce::String& requestId, const juce::var& options) override;
    void handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options) override;
    void handleInputConfigure (const juce::String& sessionId, const juce::var& options) override;
    void handleInputStop (const juce::String& requestId, const juce::String& sessionId) override;
    void handleLatencyTest (const juce::String& requestId) override;
    void handleCabinetIr (const juce::String& requestId, const juce::var& url) override;
    void analyze (const juce::String& requestId) override;
    void normalize (std::optional<double> targetLufs) override;

    // Device callback.
    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // For tests: the shared capture state and the input session.
    CaptureState& getCaptureState() noexcept { return capture; }
    InputSession& getInputSession() noexcept { return inputSession; }

    AudioHost (const AudioHost&) = delete;
    AudioHost& operator= (const AudioHost&) = delete;

private:
    void captureBlock (const float* const* inputs, int numInputs, int numSamples);
    void watchPlayback();
    // The preloaded file, when this load asks for it: switched to, and true.
    bool switchToPreloaded (const juce::String& sessionId, const juce::URL& url, bool detailed);
    bool refusedWhilePreloading (const juce::String& sessionId, const juce::URL& url);

    // Runs a device command as a change of the engine's own (its stops are no loss), then
    // reports what the device did meanwhile.
    void asDeviceChange (const std::function<void()>& command);
    void reportDeviceStatus();

    juce::AudioDeviceManager& deviceManager;
    // Before everything that holds a running command's token.
    RunningCommands runningCommands;
    CancelRequests cancelRequests { runningCommands };
    DeviceStatus deviceStatus;
    ReopenFade reopenFade;
    PlaybackSession playback;
    // Loudness levelling of the backing track, and the analysis beside playback.
    LevellingGain levellingGain;
    AnalyzeCommand analyzeCommand;
    // Background loads; the transport commands wait behind a running one.
    BackgroundLoader loader;
    // "preload": one at a time, never holding back other commands.
    BackgroundLoader preloader;
    std::mutex preloadingMutex;
    juce::String preloadingSessionId;
    // Kept as text: assigning the framework's URL copies an empty block through a null pointer.
    juce::String preloadingUrl;
    std::atomic<int> stateIntervalMs { 50 };
    std::atomic<bool> stateOnlyChangesWhilePaused { false };
    CaptureState capture;
    SessionConfig config;
    std::unique_ptr<ToneChain> toneChain;
    InputSession inputSession;
    LatencyProbe latencyProbe;
    LatencyTest latencyTest;
    CabinetCommand cabinetCommand;
    juce::AudioBuffer<float> monitorBuffer;
    juce::AudioBuffer<float> playbackScratch;
    std::atomic<bool> stopThreads { false };
    // The track was playing when its device stalled; it plays on when that device does, unless
    // the application chose otherwise meanwhile (a transport command or a load).
    std::atomic<bool> resumeAfterStall { false };
    std::atomic<std::uint64_t> transportCommands { 0 }, commandsAtStall { 0 };
    AnalysisWorker analysisWorker;
    std::thread watcherThread;
    std::thread analysisThread;
};

} // namespace larkpin
