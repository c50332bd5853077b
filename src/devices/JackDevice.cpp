/*
 * Runs an audio device as one JACK client whose ports are registered at construction and paired by
 * index with a chosen device's ports, plus a driver type that lists JACK clients with ports as
 * devices. The constructor opens the client, sets its callbacks and registers one port per device
 * port; open() picks the enabled channels under callbackLock, activates the client once and makes
 * or removes the engine's own connections; start() swaps the callback that the JACK process thread
 * calls. JackCallbacks forwards the library's C callbacks to the device. A server shutdown clears
 * the callback and marks the client unusable, after which the destructor does not close it.
 */
#include "devices/JackDevice.h"

#include <jack/jack.h>

#include <cerrno>
#include <memory>

namespace larkpin
{

namespace
{
// Also the name the scan skips, so the engine's own client is never listed as a device.
const char* const clientName = JUCE_JACK_CLIENT_NAME;

struct PortListFree
{
    // jack_get_ports returns an array the caller frees with jack_free; this deleter ties that to
    // PortList.
    void operator() (const char** ports) const noexcept { jack_free (ports); }
};

using PortList = std::unique_ptr<const char*, PortListFree>;

// Full names of every port of the given direction, any client.
PortList allPorts (jack_client_t* client, bool takingAudio)
{
    // The flag describes the matched port: a port that takes audio (JackPortIsInput) is a playback
    // target, one that offers it is a capture source.
    return PortList (jack_get_ports (client, nullptr, nullptr, takingAudio ? JackPortIsInput : JackPortIsOutput));
}

juce::String clientOf (const char* portName)
{
    // Port names are "client:port"; the part before the first colon is the owning client, e.g.
    // "system:capture_1" gives "system".
    return juce::String (juce::CharPointer_UTF8 (portName)).upToFirstOccurrenceOf (":", false, false);
}

juce::String shortNameOf (const juce::String& portName)
{
    return portName.fromFirstOccurrenceOf (":", false, false);
}

jack_client_t* openClient (const char* name)
{
    jack_status_t status {};
    // With JackNoStartServer a missing server gives a null client instead of starting one.
    return jack_client_open (name, JackNoStartServer, &status);
}

// Indices below limit that are set in mask, ascending; bits at or above limit are dropped, e.g.
// mask 0b1011 with limit 3 gives {0, 1}.
std::vector<int> setBits (const juce::BigInteger& mask, int limit)
{
    std::vector<int> bits;
    for (int i = 0; i < limit; ++i)
        if (mask[i])
            bits.push_back (i);
    return bits;
}
} // namespace

struct JackCallbacks
{
    static int process (jack_nframes_t numFrames, void* self)
    {
        static_cast<JackDevice*> (self)->process (static_cast<int> (numFrames));
        return 0;
    }

    static int xrun (void* self)
    {
        static_cast<JackDevice*> (self)->xruns.fetch_add (1, std::memory_order_relaxed);
        return 0;
    }

    static void shutdown (jack_status_t, const char*, void* self)
    {
        static_cast<JackDevice*> (self)->serverShutDown();
    }
};

JackDevice::JackDevice (const juce::String& input, const juce::String& output)
    : juce::AudioIODevice (output.isEmpty() ? input : output, "JACK"),
      inputName (input),
      outputName (output)
{
    // Without a server the device has no client: every query returns empty or zero and open()
    // fails with this same error.
    client = openClient (clientName);
    if (client == nullptr)
    {
        lastError = "No JACK client running";
        return;
    }

    // Callbacks are set once, while the client is not active (JACK refuses them later).
    jack_set_process_callback (client, JackCallbacks::process, this);
    jack_set_xrun_callback (client, JackCallbacks::xrun, this);
    jack_on_info_shutdown (client, JackCallbacks::shutdown, this);

    // Ports are paired by index with the device's ports as listed at this moment; ports the device
    // adds later get no engine port.
    captureTargets = devicePorts (inputName, false);
    playbackTargets = devicePorts (outputName, true);

    // Port names count from 1 (in_1, out_1) while the indices count from 0.
    for (int i = 0; i < captureTargets.size(); ++i)
        inputPorts.push_back (jack_port_register (client, ("in_" + juce::String (i + 1)).toRawUTF8(),
                                                  JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    for (int i = 0; i < playbackTargets.size(); ++i)
        outputPorts.push_back (jack_port_register (client, ("out_" + juce::String (i + 1)).toRawUTF8(),
                                                   JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));

    inputLinked.assign (inputPorts.size(), false);
    outputLinked.assign (outputPorts.size(), false);
    inputPointers.assign (inputPorts.size() + 1, nullptr);
    outputPointers.assign (outputPorts.size() + 1, nullptr);
    enabledInputs.reserve (inputPorts.size());
    enabledOutputs.reserve (outputPorts.size());
}

JackDevice::~JackDevice()
{
    close();
    // A client whose server went away is left alone: the library already dropped it.
    if (client != nullptr && ! serverGone.load())
        jack_client_close (client);
}

juce::StringArray JackDevice::devicePorts (const juce::String& deviceName, bool devicePortsTakeAudio) const
{
    juce::StringArray names;
    if (client == nullptr || deviceName.isEmpty())
        return names;

    // Only ports whose owning client equals the device name exactly, in the order JACK lists them.
    if (auto ports = allPorts (client, devicePortsTakeAudio))
        for (auto** p = ports.get(); *p != nullptr; ++p)
            if (clientOf (*p) == deviceName)
                names.add (juce::String (juce::CharPointer_UTF8 (*p)));
    return names;
}

juce::StringArray JackDevice::getOutputChannelNames()
{
    juce::StringArray names;
    // Read from the server on each call, without the client prefix, e.g. "system:playback_1" gives
    // "playback_1".
    if (clientUsable())
        for (auto& port : devicePorts (outputName, true))
            names.add (shortNameOf (port));
    return names;
}

juce::StringArray JackDevice::getInputChannelNames()
{
    juce::StringArray names;
    if (clientUsable())
        for (auto& port : devicePorts (inputName, false))
            names.add (shortNameOf (port));
    return names;
}

juce::Array<double> JackDevice::getAvailableSampleRates()
{
    juce::Array<double> rates;
    // The server sets one rate and one buffer size, so each list has a single entry.
    if (clientUsable())
        rates.add (jack_get_sample_rate (client));
    return rates;
}

juce::Array<int> JackDevice::getAvailableBufferSizes()
{
    juce::Array<int> sizes;
    if (clientUsable())
        sizes.add (static_cast<int> (jack_get_buffer_size (client)));
    return sizes;
}

int JackDevice::getCurrentBufferSizeSamples()
{
    return clientUsable() ? static_cast<int> (jack_get_buffer_size (client)) : 0;
}

double JackDevice::getCurrentSampleRate()
{
    return clientUsable() ? static_cast<double> (jack_get_sample_rate (client)) : 0.0;
}

juce::String JackDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                               double, int)
{
    // The requested sample rate and buffer size are ignored; the server's own values apply.
    if (! clientUsable())
    {
        lastError = "No JACK client running";
        return lastError;
    }
    lastError.clear();

    {
        // While this lock is held the audio thread's try-lock fails, so a cycle sees the old
        // channel lists or the new ones, never a mix; a cycle that hits the swap outputs silence.
        const juce::SpinLock::ScopedLockType lock (callbackLock);
        enabledInputs = setBits (inputChannels, static_cast<int> (inputPorts.size()));
        enabledOutputs = setBits (outputChannels, static_cast<int> (outputPorts.size()));
        activeInputs.clear();
        activeOutputs.clear();
        for (int i : enabledInputs)
            activeInputs.setBit (i);
        for (int i : enabledOutputs)
            activeOutputs.setBit (i);
    }

    // Activation happens once; reopening an active client keeps the connections others made, and
    // only updateConnections changes the engine's own.
    if (! activated)
    {
        if (jack_activate (client) != 0)
        {
            lastError = "Cannot activate the JACK client";
            return lastError;
        }
        activated = true;
    }
    deviceOpen.store (true);
    updateConnections();
    return lastError;
}

void JackDevice::updateConnections()
{
    if (! clientUsable() || ! activated)
        return;

    // A link is touched only when the wish differs from the recorded state, so calls that change
    // nothing make no JACK calls; a disconnect records the link as gone whatever JACK returns.
    const auto link = [this] (const char* from, const char* to, bool want, std::vector<bool>::reference linked) {
        if (want == linked)
            return;
        const int result = want ? jack_connect (client, from, to) : jack_disconnect (client, from, to);
        // EEXIST: someone else made the same connection; it is there either way.
        linked = want && (result == 0 || result == EEXIST);
    };

    // Outputs follow the active channels alone; inputs also need captureConnected, so inputs kept
    // enabled are not connected to the capture ports.
    for (size_t i = 0; i < outputPorts.size(); ++i)
        link (jack_port_name (outputPorts[i]), playbackTargets[(int) i].toRawUTF8(), activeOutputs[(int) i], outputLinked[i]);

    for (size_t i = 0; i < inputPorts.size(); ++i)
        link (captureTargets[(int) i].toRawUTF8(), jack_port_name (inputPorts[i]), captureConnected && activeInputs[(int) i], inputLinked[i]);
}

void JackDevice::setCaptureConnected (bool connected)
{
    captureConnected = connected;
    updateConnections();
}

void JackDevice::close()
{
    // stop() first, so the callback hears audioDeviceStopped before the client deactivates;
    // jack_deactivate drops the client's connections, so the link flags are reset to match.
    stop();
    if (activated && clientUsable())
        jack_deactivate (client);
    activated = false;
    inputLinked.assign (inputLinked.size(), false);
    outputLinked.assign (outputLinked.size(), false);
    deviceOpen.store (false);
}

void JackDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    // A closed device takes no callback, and starting the callback already set does nothing.
    if (! deviceOpen.load() || newCallback == callback)
        return;

    // The new callback is prepared before the audio thread can reach it, and the old one is told
    // it stopped only after the swap, both outside the spin lock.
    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart (this);

    juce::AudioIODeviceCallback* previous = nullptr;
    {
        const juce::SpinLock::ScopedLockType lock (callbackLock);
        previous = callback;
        callback = newCallback;
    }

    if (previous != nullptr)
        previous->audioDeviceStopped();
}

// The server is gone: the callback stops for good, and the device says it is closed.
void JackDevice::serverShutDown()
{
    // Set first, so clientUsable() is false for every later call and the destructor leaves the
    // client alone.
    serverGone.store (true);
    juce::AudioIODeviceCallback* previous = nullptr;
    {
        const juce::SpinLock::ScopedLockType lock (callbackLock);
        previous = callback;
        callback = nullptr;
    }
    deviceOpen.store (false);
    if (previous != nullptr)
        previous->audioDeviceStopped();
}

void JackDevice::process (int numSamples) noexcept
{
    const auto frames = static_cast<jack_nframes_t> (numSamples);
    // Try, never wait: the audio thread does not block on open() or start(), and a cycle that
    // finds the lock taken writes silence.
    const juce::SpinLock::ScopedTryLockType lock (callbackLock);

    // Every output port is written in every cycle: one the callback does not see is silent.
    const bool running = lock.isLocked() && callback != nullptr;
    // Example: with outputs 0 and 2 active of three, port 1 is cleared each cycle while the
    // callback fills 0 and 2; with no callback all three are cleared.
    for (size_t i = 0; i < outputPorts.size(); ++i)
        if (! running || ! activeOutputs[(int) i])
            if (auto* out = static_cast<float*> (jack_port_get_buffer (outputPorts[i], frames)))
                juce::FloatVectorOperations::clear (out, numSamples);

    if (! running)
        return;

    int numInputs = 0, numOutputs = 0;
    // Pointers are packed in the order of enabledInputs, so enabled channel k is at index k
    // whatever its port number; a null buffer is skipped and the later ones move down.
    for (int i : enabledInputs)
        if (auto* in = static_cast<float*> (jack_port_get_buffer (inputPorts[(size_t) i], frames)))
            inputPointers[(size_t) numInputs++] = in;
    for (int i : enabledOutputs)
        if (auto* out = static_cast<float*> (jack_port_get_buffer (outputPorts[(size_t) i], frames)))
            outputPointers[(size_t) numOutputs++] = out;

    // With no channel enabled the callback gets no call.
    if (numInputs + numOutputs > 0)
        callback->audioDeviceIOCallbackWithContext (inputPointers.data(), numInputs, outputPointers.data(), numOutputs,
                                                    numSamples, {});
}

// The total latency of a port is what the framework's own JACK device reported; keep it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

int JackDevice::getOutputLatencyInSamples()
{
    // The largest total latency over the device's ports; zero with no ports or no usable client.
    int latency = 0;
    if (clientUsable())
        for (auto* port : outputPorts)
            latency = std::max (latency, static_cast<int> (jack_port_get_total_latency (client, port)));
    return latency;
}

int JackDevice::getInputLatencyInSamples()
{
    int latency = 0;
    if (clientUsable())
        for (auto* port : inputPorts)
            latency = std::max (latency, static_cast<int> (jack_port_get_total_latency (client, port)));
    return latency;
}

#pragma GCC diagnostic pop

JackDeviceType::JackDeviceType() : juce::AudioIODeviceType ("JACK") {}

void JackDeviceType::scanForDevices()
{
    // Both lists are rebuilt from scratch, so a scan without a server leaves them empty.
    inputNames.clear();
    outputNames.clear();

    // A separate client, closed again at the end, so a scan needs no device.
    auto* scanner = openClient ((juce::String (clientName) + "-scan").toRawUTF8());
    if (scanner == nullptr)
        return;

    // A device is a client with ports: an input device offers audio, an output device takes it.
    for (bool takingAudio : { false, true })
        if (auto ports = allPorts (scanner, takingAudio))
            for (auto** p = ports.get(); *p != nullptr; ++p)
            {
                const auto owner = clientOf (*p);
                auto& names = takingAudio ? outputNames : inputNames;
                // Each client is listed once per direction, in the order its first port appears,
                // and the engine's own client is left out.
                if (owner != clientName && ! names.contains (owner))
                    names.add (owner);
            }

    jack_client_close (scanner);
}

juce::StringArray JackDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int JackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jack = dynamic_cast<JackDevice*> (device))
        return asInput ? inputNames.indexOf (jack->inputName) : outputNames.indexOf (jack->outputName);
    return -1;
}

juce::AudioIODevice* JackDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    // A device is made when either name is in the last scan; the other may be empty or unknown,
    // and then it gets no ports.
    if (! inputNames.contains (inputDeviceName) && ! outputNames.contains (outputDeviceName))
        return nullptr;
    return new JackDevice (inputDeviceName, outputDeviceName);
}

} // namespace larkpin
