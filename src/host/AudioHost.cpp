/*
 * Hosts the engine: it owns playback, the analysis and input commands and the device's audio
 * callback, and turns protocol commands into calls on them. Transport and analysis commands run at
 * once or queue behind a background load. Device commands run as device changes, after which the
 * device status is reported. The audio callback renders playback through the levelling gain,
 * passes the monitored input through the tone chain, mixes both to the chosen output pair, then
 * runs the latency probe and the reopen fade over it. A watcher thread sends "state" and device
 * status on a 50 ms tick. An analysis thread is woken after each captured block.
 */
#include "host/AudioHost.h"

#include "devices/DeviceOpening.h"
#include "devices/DeviceRouting.h"
#include "devices/RescanningDeviceType.h"
#include "host/EventWriter.h"
#include "host/JackClientName.h"
#include "host/ProtocolMode.h"
#include "host/ProtocolInfo.h"
#include "host/SharedSegments.h"
#include "input/DeviceCallback.h"
#include "tone/TonePreset.h"

#include <stdexcept>

namespace larkpin
{

AudioHost::AudioHost (juce::AudioDeviceManager& manager)
    : deviceManager (manager),
      playback (manager),
      analyzeCommand ([this] {
          // Gives the analyze command a reader of its own on the loaded file, together with its
          // session.
          auto [sessionId, reader] = playback.openLoadedFile();
          return LoadedTrack { sessionId, std::move (reader) };
      }, levellingGain, runningCommands, cancelRequests),
      toneChain (std::make_unique<ToneChain>()),
      inputSession (manager, capture, config, *toneChain),
      latencyTest (manager, capture, latencyProbe),
      cabinetCommand (*toneChain),
      analysisWorker (capture, config, stopThreads)
{
    // No inputs and two outputs at first, with no saved state; if the preferred device fails, a
    // default one is chosen. An error string ends construction.
    const auto error = deviceManager.initialise (0, 2, nullptr, true, {}, nullptr);
    if (error.isNotEmpty())
        throw std::runtime_error (error.toStdString());

    // The engine's JACK device keeps its inputs ready, so that an input session never
    // reopens it; without a server this changes nothing.
    keepInputsReady (deviceManager);
    // Only the engine's own device manager takes a fade; with a plain manager, reopens go unfaded.
    if (auto* engine = dynamic_cast<EngineDeviceManager*> (&deviceManager))
        engine->reopenFade = &reopenFade;
    // The callback is added only after everything it uses is set up, and the threads start last.
    deviceManager.addAudioCallback (this);
    watcherThread = std::thread ([this] { watchPlayback(); });
    analysisThread = std::thread ([this] { analysisWorker.run(); });
}

AudioHost::~AudioHost()
{
    // Teardown runs in order: new work is stopped first (device watching, running commands,
    // loaders, analysis), then the threads are woken and joined, and only then is the device
    // callback detached.
    deviceStatus.stopWatching();
    runningCommands.stopAll();
    preloader.cancelAndWait (true);
    loader.cancelAndWait (true);
    analyzeCommand.shutdown();
    capture.captureActive.store (false);
    stopThreads.store (true);
    // Wakes the analysis thread if it waits for a block, so it sees stopThreads and ends.
    capture.analysisCv.notify_all();
    if (analysisThread.joinable())
        analysisThread.join();
    if (watcherThread.joinable())
        watcherThread.join();

    playback.detachFromPlayer();
    // The fade is taken away before the callback goes, so no device change uses it afterwards.
    if (auto* engine = dynamic_cast<EngineDeviceManager*> (&deviceManager))
        engine->reopenFade = nullptr;
    deviceManager.removeAudioCallback (this);
    playback.releaseTransportSource();
}

void AudioHost::startReadAhead() { playback.startReadAhead(); }

void AudioHost::handleHello (const juce::String& requestId)
{
    emitEvent (makeHelloEvent (requestId, tonePresetNames(), playback.decodableExtensions()));
}

void AudioHost::handleStrictHello (const juce::String& requestId, const juce::String& client)
{
    emitEvent (makeStrictHelloEvent (requestId, tonePresetNames(), playback.decodableExtensions(), findOwnJackClientName(), client));
}

bool AudioHost::refusedWhilePreloading (const juce::String& sessionId, const juce::URL& url)
{
    // Only the strict protocol refuses; before it, such a load goes ahead.
    if (! speaksStrictProtocol())
        return false;
    {
        std::lock_guard<std::mutex> lock (preloadingMutex);
        // Refused only for the session being preloaded, asked for with no URL or with the same
        // one; any other session or URL loads at once.
        if (preloadingSessionId.isEmpty() || sessionId != preloadingSessionId
            || ! (url.toString (true).isEmpty() || url.toString (true) == preloadingUrl))
            return false;
    }
    sendRequestError (currentRequestId().value_or (juce::String()), "The file of this session is still being preloaded.", "busy");
    return true;
}

bool AudioHost::switchToPreloaded (const juce::String& sessionId, const juce::URL& url, bool detailed)
{
    if (! playback.hasPreloaded (sessionId, url))
        return false;
    // A background load still running would replace the switched-in file when it ends.
    loader.cancelAndWait();
    analyzeCommand.trackChanging();
    playback.loadPreloaded (detailed);
    analyzeCommand.trackChanged();
    return true;
}

void AudioHost::loadFromUrl (const juce::String& sessionId, const juce::URL& url)
{
    // Counted as a transport choice, so a stall's resumption does not override it.
    ++transportCommands;
    if (switchToPreloaded (sessionId, url, false) || refusedWhilePreloading (sessionId, url))
        return;
    loader.cancelAndWait();
    const auto requestId = currentRequestId().value_or (juce::String());
    const auto token = cancelRequests.start (requestId);
    analyzeCommand.trackChanging();
    // Runs on the calling thread until the file is loaded or the load is cancelled.
    const bool loaded = playback.loadFromUrl (sessionId, url, *token);
    analyzeCommand.trackChanged();
    // Reported as cancelled only when the load failed and its token was cancelled; a load that
    // finished despite a cancel counts as done.
    cancelRequests.finish (requestId, ! loaded && token->isCancelled());
}

void AudioHost::loadInBackground (const juce::String& sessionId, const juce::URL& url)
{
    ++transportCommands;
    if (switchToPreloaded (sessionId, url, true) || refusedWhilePreloading (sessionId, url))
        return;
    const auto requestId = currentRequestId();
    const auto id = requestId.value_or (juce::String());
    // Both the optional request id and its string are captured: the first answers as that request
    // on the loader's thread, the second keys the cancel entry.
    loader.start ([this, sessionId, url, requestId, id] (const CancelToken& cancel) {
        const AnsweringRequest answering (requestId);
        analyzeCommand.trackChanging();
        // Unlike loadFromUrl, this asks for the detailed load, as switchToPreloaded does here.
        const bool loaded = playback.loadInBackground (sessionId, url, cancel);
        analyzeCommand.trackChanged();
        cancelRequests.finish (id, ! loaded && cancel.isCancelled());
    }, cancelRequests.start (id));
}

void AudioHost::preload (const juce::String& sessionId, const juce::URL& url)
{
    const auto requestId = currentRequestId();
    const auto id = requestId.value_or (juce::String());
    preloader.start ([this, sessionId, url, requestId, id] (const CancelToken& cancel) {
        const AnsweringRequest answering (requestId);
        {
            std::lock_guard<std::mutex> lock (preloadingMutex);
            // Seen by refusedWhilePreloading while the preload runs.
            preloadingSessionId = sessionId;
            preloadingUrl = url.toString (true);
        }
        const bool kept = playback.preload (sessionId, url, cancel);
        {
            std::lock_guard<std::mutex> lock (preloadingMutex);
            // Only the session is cleared: an empty session already stops any refusal, so the URL
            // left behind is never compared.
            preloadingSessionId.clear();
        }
        cancelRequests.finish (id, ! kept && cancel.isCancelled());
    }, cancelRequests.start (id));
}

void AudioHost::cancelRequest (const juce::String& target)
{
    const auto requestId = currentRequestId().value_or (juce::String());
    // A target that is not running is answered with "nothing to cancel".
    if (! cancelRequests.cancel (target, requestId))
        sendNothingToCancel (requestId, target);
}

void AudioHost::announceCancellable (const juce::String& requestId)
{
    cancelRequests.announce (requestId);
}

// The application's own transport choice wins over a resumption after a stall. Queued behind a
// background load, a command still answers its own request.
void AudioHost::play() { ++transportCommands; loader.runOrQueue (answeringCurrentRequest ([this] { playback.play(); })); }
void AudioHost::pause() { ++transportCommands; loader.runOrQueue (answeringCurrentRequest ([this] { playback.pause(); })); }
void AudioHost::stop() { ++transportCommands; loader.runOrQueue (answeringCurrentRequest ([this] { playback.stop(); })); }
// Seek, rate, volume, loop and pitch are not counted: they do not keep a stalled track from
// resuming.
void AudioHost::seek (double seconds) { loader.runOrQueue (answeringCurrentRequest ([this, seconds] { playback.seek (seconds); })); }
void AudioHost::setPlaybackRate (double value) { loader.runOrQueue (answeringCurrentRequest ([this, value] { playback.setPlaybackRate (value); })); }
void AudioHost::setPlaybackVolume (double value) { loader.runOrQueue (answeringCurrentRequest ([this, value] { playback.setPlaybackVolume (value); })); }
void AudioHost::setLoop (double start, double end) { loader.runOrQueue (answeringCurrentRequest ([this, start, end] { playback.setLoop (start, end); })); }
void AudioHost::setPitch (double semitones) { loader.runOrQueue (answeringCurrentRequest ([this, semitones] { playback.setPitch (semitones); })); }

// Behind a background load, like the transport commands: they apply to the file it brings.
void AudioHost::analyze (const juce::String& requestId) { loader.runOrQueue (answeringCurrentRequest ([this, requestId] { analyzeCommand.analyze (requestId); })); }
void AudioHost::normalize (std::optional<double> targetLufs) { loader.runOrQueue (answeringCurrentRequest ([this, targetLufs] { analyzeCommand.normalize (targetLufs); })); }
void AudioHost::setStretchMode (const juce::String& mode) { loader.runOrQueue (answeringCurrentRequest ([this, mode] { playback.setStretchMode (mode); })); }

void AudioHost::sendState() { playback.sendState(); }

void AudioHost::setStateOptions (int intervalMs, bool whilePausedOnlyChanges)
{
    // Read by the watcher thread on its next tick.
    stateIntervalMs.store (intervalMs);
    stateOnlyChangesWhilePaused.store (whilePausedOnlyChanges);
    auto event = makeEvent ("requestId", currentRequestId().value_or (juce::String()), "state-options");
    event->setProperty ("intervalMs", intervalMs);
    event->setProperty ("whilePaused", whilePausedOnlyChanges ? "changes" : "always");
    emitEvent (juce::var (event.get()));
}

// The device commands may close, rescan and reopen the device: the stops they cause are the
// engine's own, and a device they bring back is reported right after their answer.
void AudioHost::handleInputDevices (const juce::String& requestId)
{
    asDeviceChange ([&] { larkpin::handleInputDevices (deviceManager, requestId); });
}

void AudioHost::handleInputRouting (const juce::String& requestId, const juce::var& options)
{
    asDeviceChange ([&] { larkpin::handleInputRouting (deviceManager, requestId, options); });
}

void AudioHost::handleOutputDevice (const juce::String& requestId, const juce::var& options)
{
    asDeviceChange ([&] { larkpin::handleOutputDevice (deviceManager, capture.outputChannel, capture.captureActive.load(), requestId, options); });
}

void AudioHost::handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options)
{
    asDeviceChange ([&] { inputSession.handleInputStart (requestId, sessionId, options); });
}

void AudioHost::handleInputConfigure (const juce::String& sessionId, const juce::var& options)
{
    // Not run as a device change, so no device status report follows it.
    inputSession.handleInputConfigure (sessionId, options);
}

void AudioHost::handleInputStop (const juce::String& requestId, const juce::String& sessionId)
{
    asDeviceChange ([&] { inputSession.handleInputStop (requestId, sessionId); });
}

void AudioHost::asDeviceChange (const std::function<void()>& command)
{
    {
        // The change lasts until the command returns; only after it are the JACK pages released
        // and the status reported.
        DeviceStatus::Change change (deviceStatus);
        command();
    }
    // A scan of the JACK server opens a client of its own, which locks the server's segments
    // into the engine again.
    releaseJackSegmentPages();
    reportDeviceStatus();
}

// A lost device pauses the backing track, so "state" tells the truth while nothing plays. A
// device that went away stays paused until the application says "play" again; one that only
// stalled (a busy machine) and goes on by itself plays on from where it stopped.
void AudioHost::reportDeviceStatus()
{
    // Taken before "device-lost" is written: a command the application sends on hearing of the
    // loss comes after it.
    const auto commandsBefore = transportCommands.load();
    // The first callback runs when the device is lost, the second when it comes back.
    deviceStatus.report (
        [this, commandsBefore] (bool byStall) {
            const bool wasPlaying = playback.pauseWithoutAnswer();
            // Only a stall that interrupted playback resumes; a device that went away stays
            // paused.
            resumeAfterStall.store (byStall && wasPlaying);
            commandsAtStall.store (commandsBefore);
        },
        [this] {
            // The exchange makes the resume happen at most once per loss, and any counted command
            // since the snapshot cancels it: with 7 before "device-lost" and a "pause" after it,
            // the count is 8 and playback stays paused.
            if (resumeAfterStall.exchange (false) && transportCommands.load() == commandsAtStall.load())
                playback.resumeWithoutAnswer();
        });
}

void AudioHost::handleLatencyTest (const juce::String& requestId)
{
    const auto token = cancelRequests.start (requestId);
    // Before the strict protocol a stop lets the measurement finish, as it always did.
    cancelRequests.finish (requestId, latencyTest.handle (requestId, speaksStrictProtocol() ? token.get() : nullptr));
}

void AudioHost::handleCabinetIr (const juce::String& requestId, const juce::var& url)
{
    const auto token = cancelRequests.start (requestId);
    cancelRequests.finish (requestId, cabinetCommand.handle (requestId, url, *token));
}

void AudioHost::watchPlayback()
{
    // "state" comes at the cadence the application chose, on the watcher's 50 ms tick (half a
    // tick early counts as due, so 50 ms means every tick).
    auto lastState = std::chrono::steady_clock::now();
    while (! stopThreads.load())
    {
        // The sleep follows each pass, so a tick is 50 ms plus the pass's own work.
        std::this_thread::sleep_until (std::chrono::steady_clock::now() + std::chrono::milliseconds (50));
        const auto now = std::chrono::steady_clock::now();
        deviceStatus.checkBlocks (now);
        reportDeviceStatus();
        // With 200 ms the threshold is 175 ms: three ticks (about 150 ms) are not due and four
        // are; with 50 ms every tick is due.
        const bool stateDue = now - lastState >= std::chrono::milliseconds (stateIntervalMs.load() - 25);
        if (stateDue)
            lastState = now;
        playback.watchPass (stateDue, stateOnlyChangesWhilePaused.load());
    }
}

void AudioHost::captureBlock (const float* const* inputs, int numInputs, int numSamples)
{
    int start1, size1, start2, size2;
    // A ring that is nearly full gives fewer than numSamples, and the rest of the block is
    // dropped; the two regions cover a wrap at the ring's end.
    capture.captureFifo.prepareToWrite (numSamples, start1, size1, start2, size2);
    const int selector = capture.inputChannel.load();
    const float gain = capture.inputGain.load();
    float* ring = capture.captureBuffer.data();
    for (int i = 0; i < size1; ++i)
        ring[start1 + i] = readInputSample (inputs, numInputs, i, selector, gain);
    for (int i = 0; i < size2; ++i)
        ring[start2 + i] = readInputSample (inputs, numInputs, size1 + i, selector, gain);
    capture.captureFifo.finishedWrite (size1 + size2);
    // Stamps the capture with the time its sound reached the input, the input latency earlier than
    // now.
    capture.capturedAtMs.store (wallClockMs() - capture.inputLatencyMs.load());
}

void AudioHost::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                  float* const* outputs, int numOutputs,
                                                  int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    // Flush-to-zero and denormals-are-zero for everything the block runs: resampler, stretch
    // engine and tone chain. Plain copies keep their bits.
    const juce::ScopedNoDenormals noDenormals;

    // Each block counts as a sign of life for the stall check that the watcher runs.
    deviceStatus.blockProcessed();
    bool captured = false;
    if (capture.captureActive.load() && numInputs > 0)
    {
        captureBlock (inputs, numInputs, numSamples);
        captured = true;
    }

    if (numOutputs > 0)
    {
        // Cleared first, so channels left out of the mix, and every channel on the early return,
        // stay silent.
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);

        // The buffers are sized only when the device starts; until then, the block is output as
        // silence.
        if (playbackScratch.getNumChannels() < 2 || playbackScratch.getNumSamples() < 1 || monitorBuffer.getNumSamples() < 1)
            return;

        // A block longer than the buffers is done in pieces: with 512-sample buffers, a
        // 1100-sample block runs as 512, 512 and 76.
        const int chunk = std::min (playbackScratch.getNumSamples(), monitorBuffer.getNumSamples());
        const int firstOutput = capture.outputChannel.load();
        auto& player = playback.getPlayer();

        for (int offset = 0; offset < numSamples; offset += chunk)
        {
            const int len = std::min (chunk, numSamples - offset);

            playbackScratch.setNotClear();
            player.audioDeviceIOCallbackWithContext (nullptr, 0, playbackScratch.getArrayOfWritePointers(), 2, len, context);
            // Levelling acts on the backing track only, never on the monitored input.
            levellingGain.process (playbackScratch.getArrayOfWritePointers(), 2, len);

            const float* monitor = nullptr;
            if (captured)
            {
                monitorBuffer.setNotClear();
                float* m = monitorBuffer.getWritePointer (0);
                // The same input channel and gain as the capture, read again for this piece, then
                // shaped in place by the tone chain.
                const int selector = capture.inputChannel.load();
                const float gain = capture.inputGain.load();
                for (int i = 0; i < len; ++i)
                    m[i] = readInputSample (inputs, numInputs, offset + i, selector, gain);

                float* channels[] = { m };
                juce::AudioBuffer<float> view (channels, 1, len);
                toneChain->process (view);
                monitor = m;
            }

            mixToOutputs (playbackScratch.getReadPointer (0), playbackScratch.getReadPointer (1), monitor,
                          outputs, numOutputs, firstOutput, offset, len);
        }

        // A round-trip measurement takes over the output pair, as mixToOutputs chose it.
        const int left = static_cast<unsigned> (firstOutput) < static_cast<unsigned> (numOutputs) ? firstOutput : 0;
        latencyProbe.process (inputs, numInputs, capture.inputChannel.load(), outputs[left],
                              left + 1 < numOutputs ? outputs[left + 1] : nullptr, numSamples);

        // Last, so the fade covers the playback, the monitor and the probe alike.
        reopenFade.apply (outputs, numOutputs, numSamples);
    }

    if (captured)
        capture.analysisCv.notify_one();
}

void AudioHost::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device != nullptr)
        deviceStatus.deviceStarted (makeDeviceId (device->getTypeName(), device->getName()));

    playback.getPlayer().audioDeviceAboutToStart (device);

    const double rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    // Fades in only if a fade-out was asked for before this start.
    reopenFade.deviceStarting (rate);
    {
        // Held so that the analysis thread sees the emptied ring, the new rate and the new
        // generation together.
        std::lock_guard<std::mutex> lock (capture.analysisMutex);
        capture.captureFifo.reset();
        capture.deviceSampleRate.store (rate);
        ++capture.captureGeneration;
    }

    int block = 512;
    if (device != nullptr && rate > 0.0)
    {
        // Input latency in milliseconds: 480 samples at 48000 Hz give 10 ms.
        capture.inputLatencyMs.store (device->getInputLatencyInSamples() * 1000.0 / rate);
        block = device->getCurrentBufferSizeSamples();
    }
    else
    {
        capture.inputLatencyMs.store (0.0);
        block = device != nullptr ? device->getCurrentBufferSizeSamples() : 512;
    }

    // At least one sample, and 512 when there is no device, so the audio callback's size check
    // passes once a device starts.
    const int n = std::max (1, block);
    if (monitorBuffer.getNumChannels() != 1 || monitorBuffer.getNumSamples() != n)
        monitorBuffer.setSize (1, n, false, false, true);
    if (playbackScratch.getNumChannels() != 2 || playbackScratch.getNumSamples() != n)
        playbackScratch.setSize (2, n, false, false, true);

    // The tone chain is never given a rate below 1, even with no device.
    toneChain->prepare (std::max (rate, 1.0), block);
    levellingGain.prepare (rate);

    // The JACK server's segments are the server's memory; the engine keeps only what it touches.
    if (device != nullptr && device->getTypeName() == "JACK")
        releaseJackSegmentPages();
}

void AudioHost::audioDeviceStopped()
{
    deviceStatus.deviceStopped();
    playback.getPlayer().audioDeviceStopped();
    // A zero rate tells the capture side that no device is running.
    capture.deviceSampleRate.store (0.0);
}

} // namespace larkpin
