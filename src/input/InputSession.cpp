/*
 * Handles the input-session commands from the host. Start opens the input device and resets
 * capture; configure updates the pitch context, chord jobs and options of the current session;
 * stop tears the session down. Session id, pitch context and chord jobs change only under
 * configMutex. Per-sample settings go into atomics of CaptureState and SessionConfig, and tone
 * settings go into the ToneChain. A configure or stop whose session id does not match the current
 * one is refused.
 */
#include "input/InputSession.h"

#include "devices/DeviceOpening.h"
#include "devices/DeviceRouting.h"
#include "host/EventWriter.h"
#include "host/ProtocolMode.h"
#include "host/JsonText.h"
#include "tone/ToneChain.h"

#include <cmath>
#include <cstdio>

namespace larkpin
{
namespace
{
// Integer value of a number or numeric text, saturated instead of overflowing.
long long integerValue (const juce::var& value)
{
    const double d = finiteNumber (value);
    // Truncates toward zero (2.9 gives 2, -2.9 gives -2) and saturates at plus or minus 10^15.
    if (d >= 1.0e15)
        return 1000000000000000LL;
    if (d <= -1.0e15)
        return -1000000000000000LL;
    return static_cast<long long> (d);
}

int clampChannel (long long c)
{
    return c < 0 ? 0 : (c > 255 ? 255 : static_cast<int> (c));
}

double clampedOption (const juce::var& options, const char* name, double current, double low, double high)
{
    const double v = numberMember (options, name, current);
    // A missing option reads as current, so it keeps its value; a value below low becomes low and
    // one above high becomes high.
    return v < low ? low : std::min (v, high);
}

bool presentAndNotNull (const juce::var& options, const char* name)
{
    // A member that is present but holds a void value, such as a JSON null, counts as absent.
    return hasMember (options, name) && ! memberOr (options, name).isVoid();
}
} // namespace

int parseInputChannelMode (const juce::var& value)
{
    const auto text = value.toString();
    // Name matching is case-sensitive; any other text goes to the numeric parse.
    if (text == "mono")
        return -1;
    if (text == "left")
        return 0;
    if (text == "right")
        return 1;

    auto p = text.getCharPointer();
    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = p.getAndAdvance() == '-';
    long long n = 0;
    // Digits stop accumulating once n reaches 100000, which bounds n before the 255 clamp:
    // "999999" gives 255, " -3" gives 0 and "7x" gives 7.
    while (juce::CharacterFunctions::isDigit (*p) && n < 100000)
        n = n * 10 + (p.getAndAdvance() - '0');
    return clampChannel (negative ? -n : n);
}

double outputLatencyMs (juce::AudioDeviceManager& deviceManager)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return 0.0;
    const double rate = device->getCurrentSampleRate();
    // An output latency of 256 samples at 48000 Hz gives about 5.33 ms.
    return rate > 0.0 ? device->getOutputLatencyInSamples() / rate * 1000.0 : 0.0;
}

InputSession::InputSession (juce::AudioDeviceManager& manager, CaptureState& captureState, SessionConfig& sessionConfig, ToneChain& chain)
    : deviceManager (manager), capture (captureState), config (sessionConfig), toneChain (chain)
{
}

void InputSession::handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options)
{
    // Capture is switched off before the device is reopened, and it is only switched on again
    // after the FIFO reset below.
    capture.captureActive.store (false);

    const auto input = resolveDevice (deviceManager, textMember (options, "deviceId"), true, nullptr);
    if (input.type == nullptr)
    {
        sendRequestError (requestId, "Desktop audio could not find an audio device type.", "device-unavailable");
        return;
    }
    if (input.name.isEmpty())
    {
        sendRequestError (requestId, "The selected audio input is unavailable.", "device-unavailable");
        return;
    }

    const long long requestedLong = integerValue (memberOr (options, "outputChannel", 0));
    // Only a positive outputChannel counts as a request, and it is capped at 1000000 before it is
    // narrowed to int.
    const int requested = requestedLong > 0 ? static_cast<int> (std::min (requestedLong, 1000000LL)) : 0;
    const auto opened = openInputDevice (deviceManager, input, textMember (options, "outputDeviceId"), requested);
    if (opened.error.isNotEmpty())
    {
        sendRequestError (requestId, opened.error, "device-unavailable");
        return;
    }

    {
        // Chord jobs and analysisId are reset, so jobs from an earlier session are not carried
        // over.
        std::lock_guard<std::mutex> lock (config.configMutex);
        config.inputSessionId = sessionId;
        config.pitchContext = parsePitchContext (memberOr (options, "pitchContext"));
        config.chordJobs.clear();
        config.analysisId = 0;
    }

    // Called after the lock is released; it stores atomics and configures the ToneChain rather
    // than touching the locked fields.
    applyInputOptions (options);
    openAllDeviceChannels (deviceManager, opened.setup, requested > 0);

    {
        // The FIFO reset and the generation bump happen together under analysisMutex, before
        // captureActive turns true.
        std::lock_guard<std::mutex> lock (capture.analysisMutex);
        capture.captureFifo.reset();
        ++capture.captureGeneration;
    }
    capture.captureActive.store (true);

    auto* device = deviceManager.getCurrentAudioDevice();
    const auto typeName = input.type->getTypeName();
    auto event = makeEvent ("requestId", requestId, "input-started");
    event->setProperty ("sessionId", sessionId);
    event->setProperty ("deviceId", makeDeviceId (typeName, input.name));
    event->setProperty ("deviceName", input.name);
    event->setProperty ("deviceType", typeName);
    event->setProperty ("sampleRate", capture.deviceSampleRate.load());
    event->setProperty ("inputLatencyMs", capture.inputLatencyMs.load());
    event->setProperty ("outputLatencyMs", outputLatencyMs (deviceManager));
    event->setProperty ("bufferSize", device != nullptr ? device->getCurrentBufferSizeSamples() : 0);
    event->setProperty ("sharedInputsAndOutputs", ! input.type->hasSeparateInputsAndOutputs());
    event->setProperty ("outputDeviceId", opened.output.name.isNotEmpty() ? makeDeviceId (typeName, opened.output.name) : juce::String());
    event->setProperty ("outputDeviceName", opened.output.name);
    event->setProperty ("inputChannels", channelNamesToJson (device != nullptr ? device->getInputChannelNames() : juce::StringArray()));
    event->setProperty ("outputChannels", channelNamesToJson (device != nullptr ? device->getOutputChannelNames() : juce::StringArray()));
    emitEvent (juce::var (event.get()));

    // One waiter on analysisCv is woken only after the started event has gone out.
    capture.analysisCv.notify_one();
}

void InputSession::handleInputConfigure (const juce::String& sessionId, const juce::var& options)
{
    {
        std::lock_guard<std::mutex> lock (config.configMutex);
        if (sessionId != config.inputSessionId)
        {
            // Silent before the strict protocol, where no command goes unanswered when refused.
            if (speaksStrictProtocol())
                sendRequestError (currentRequestId().value_or (juce::String()), "The input session is no longer active.", "unknown-session");
            return;
        }

        const auto context = memberOr (options, "pitchContext");
        // Only an object replaces the pitch context and only an array replaces the chord jobs; any
        // other value keeps the current one.
        if (isJsonObject (context))
            config.pitchContext = parsePitchContext (context);

        const auto jobs = memberOr (options, "chordJobs");
        if (jobs.isArray())
            config.chordJobs = parseChordJobs (jobs);
    }
    applyInputOptions (options);
}

void InputSession::handleInputStop (const juce::String& requestId, const juce::String& sessionId)
{
    {
        std::unique_lock<std::mutex> lock (config.configMutex);
        if (sessionId != config.inputSessionId)
        {
            sendRequestError (requestId, "The input session is no longer active.", "unknown-session");
            return;
        }
        // Clearing the session id makes any later configure or stop with this id fail the check
        // above.
        config.inputSessionId.clear();
        config.chordJobs.clear();
    }

    capture.captureActive.store (false);
    // The tone chain goes back to the off preset before the device is closed.
    toneChain.setPreset ("off");
    ++capture.captureGeneration;

    const auto error = closeInputDevice (deviceManager);
    // A close error goes to stderr only; input-stopped is still sent.
    if (error.isNotEmpty())
    {
        const auto line = "Desktop audio could not close the input device cleanly: " + error + "\n";
        std::fputs (line.toRawUTF8(), stderr);
        std::fflush (stderr);
    }

    emitEvent (juce::var (makeEvent ("requestId", requestId, "input-stopped").get()));
}

void InputSession::applyInputOptions (const juce::var& options)
{
    // channel and outputChannel change only when given a non-null value; the numeric options below
    // keep their value when absent.
    if (presentAndNotNull (options, "channel"))
        capture.inputChannel.store (parseInputChannelMode (memberOr (options, "channel")));

    if (presentAndNotNull (options, "outputChannel"))
        capture.outputChannel.store (clampChannel (integerValue (memberOr (options, "outputChannel"))));

    capture.inputGain.store (static_cast<float> (clampedOption (options, "inputGain", capture.inputGain.load(), 0.25, 4.0)));
    config.pitchToleranceCents.store (clampedOption (options, "pitchToleranceCents", config.pitchToleranceCents.load(), 10.0, 100.0));
    config.chordHitRatio.store (clampedOption (options, "chordHitRatio", config.chordHitRatio.load(), 0.25, 1.0));

    // monitorLevel is clamped to 0..100, and tonePreset is replaced whenever the member exists.
    const double level = numberMember (options, "monitorLevel", monitorLevel);
    tonePreset = hasMember (options, "tonePreset") ? textMember (options, "tonePreset") : tonePreset;
    monitorLevel = level < 0.0 ? 0.0 : std::min (level, 100.0);

    gateThresholdDb = clampedOption (options, "gateThresholdDb", gateThresholdDb, -96.0, 0.0);

    toneChain.setPreset (tonePreset);
    toneChain.setMonitorLevel (monitorLevel);
    toneChain.setGateThreshold (gateThresholdDb);
}

} // namespace larkpin
