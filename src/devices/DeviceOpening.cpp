#include "devices/DeviceOpening.h"

#include "devices/JackDevice.h"
#include "devices/ReopenFade.h"
#include "devices/RescanningDeviceType.h"

#include "host/EventWriter.h"
#include "host/JsonText.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace larkpin
{

namespace
{
using Setup = juce::AudioDeviceManager::AudioDeviceSetup;

juce::BigInteger firstChannels (int count)
{
    juce::BigInteger mask;
    mask.clear();
    mask.setRange (0, count, true);
    return mask;
}

struct ChannelCounts
{
    int inputs = 0, outputs = 0;
};

// Channel counts of the pair from a device object that is never opened.
ChannelCounts probeChannelCounts (juce::AudioIODeviceType& type, const juce::String& outputName,
                                  const juce::String& inputName)
{
    std::unique_ptr<juce::AudioIODevice> probe (type.createDevice (outputName, inputName));

    if (probe == nullptr)
        return {};

    return { probe->getInputChannelNames().size(), probe->getOutputChannelNames().size() };
}

// The device's own count first, then the counts that nearly every driver accepts.
std::vector<int> inputCountsToTry (int deviceInputs)
{
    std::vector<int> counts;

    for (int count : { deviceInputs, 2, 1 })
        if (count > 0 && std::find (counts.begin(), counts.end(), count) == counts.end())
            counts.push_back (count);

    return counts;
}

// Applies a setup. A running device that the change stops and starts again fades out first
// and in again afterwards, so the reopen is a short gap and not two clicks.
juce::String applySetup (juce::AudioDeviceManager& deviceManager, const Setup& setup)
{
    auto* engine = dynamic_cast<EngineDeviceManager*> (&deviceManager);
    auto* fade = engine != nullptr ? engine->reopenFade : nullptr;
    auto* device = deviceManager.getCurrentAudioDevice();
    const bool reopens = fade != nullptr && device != nullptr && device->isPlaying() && setup != deviceManager.getAudioDeviceSetup();

    if (reopens)
        fade->fadeOut();
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (reopens)
        fade->release();
    return error;
}

// Puts the driver type and setup back as they were before a failed change. Errors of the
// restore itself are not reported: the caller reports the change's own error.
void restoreDevice (juce::AudioDeviceManager& deviceManager, juce::AudioIODeviceType* previousType,
                    bool typeChanged, const Setup& previousSetup)
{
    if (typeChanged && previousType != nullptr)
        deviceManager.setCurrentAudioDeviceType (previousType->getTypeName(), true);

    applySetup (deviceManager, previousSetup);
}

// A device whose driver went away under it (a sound server that stopped) stays the device
// manager's current device, closed, and cannot be opened again: the manager would neither
// treat its setup as a change nor create a new device for the same names. Dropping it lets
// the next setup create a fresh device.
void releaseLostDevice (juce::AudioDeviceManager& deviceManager)
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        if (! device->isOpen())
            deviceManager.closeAudioDevice();
}

JackDevice* openJackDevice (juce::AudioDeviceManager& deviceManager)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() ? dynamic_cast<JackDevice*> (device) : nullptr;
}

// The open device already runs the input with every channel and the output asked for: the
// session needs only its capture connected, nothing is reopened.
bool inputAlreadyOpen (juce::AudioDeviceManager& deviceManager, const DeviceSelection& input, const DeviceSelection& output)
{
    auto* jack = openJackDevice (deviceManager);
    if (jack == nullptr || input.type != deviceManager.getCurrentDeviceTypeObject())
        return false;

    const auto setup = deviceManager.getAudioDeviceSetup();
    return setup.inputDeviceName == input.name
           && (output.name.isEmpty() || setup.outputDeviceName == output.name)
           && setup.inputChannels.countNumberOfSetBits() >= jack->getInputChannelNames().size();
}

void connectCapture (juce::AudioDeviceManager& deviceManager, bool connected)
{
    if (auto* jack = openJackDevice (deviceManager))
        jack->setCaptureConnected (connected);
}

// Leading white space, an optional sign, then the digits up to the first other character;
// saturates instead of overflowing.
int parseIntegerText (const juce::String& text)
{
    auto p = text.getCharPointer();

    while (p.isWhitespace())
        ++p;

    bool negative = false;

    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::int64 value = 0;

    while (p.isDigit())
    {
        value = juce::jmin<juce::int64> (value * 10 + (p.getAndAdvance() - '0'), 1000000);
    }

    return (int) (negative ? -value : value);
}
} // namespace

int clampOutputChannelOption (const juce::var& value)
{
    const double channel = value.isString() ? (double) parseIntegerText (value.toString()) : finiteNumber (value);

    if (channel < 0.0)
        return 0;

    if (channel > (double) maxOutputChannel)
        return maxOutputChannel;

    return (int) channel;
}

void keepInputsReady (Setup& setup, juce::AudioIODeviceType* type)
{
    if (dynamic_cast<JackDeviceType*> (type) == nullptr || setup.inputDeviceName.isNotEmpty())
        return;

    type->scanForDevices();
    const auto inputs = type->getDeviceNames (true);
    const int index = type->getDefaultDeviceIndex (true);
    if (! juce::isPositiveAndBelow (index, inputs.size()))
        return;

    // Every input channel: the device keeps only those it has.
    setup.inputDeviceName = inputs[index];
    setup.useDefaultInputChannels = false;
    setup.inputChannels = firstChannels (256);
}

juce::String keepInputsReady (juce::AudioDeviceManager& deviceManager)
{
    auto setup = deviceManager.getAudioDeviceSetup();
    const auto before = setup;
    keepInputsReady (setup, deviceManager.getCurrentDeviceTypeObject());
    if (setup == before || deviceManager.getCurrentAudioDevice() == nullptr)
        return {};

    const auto error = applySetup (deviceManager, setup);
    if (error.isNotEmpty())
        applySetup (deviceManager, before);
    return error;
}

void openAllDeviceChannels (juce::AudioDeviceManager& deviceManager, const Setup& fallback, bool wantAllOutputs)
{
    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr)
        return;

    const int numInputs = device->getInputChannelNames().size();
    const int numOutputs = wantAllOutputs ? device->getOutputChannelNames().size() : 0;

    auto setup = deviceManager.getAudioDeviceSetup();

    if (setup.inputChannels.countNumberOfSetBits() >= numInputs
        && setup.outputChannels.countNumberOfSetBits() >= numOutputs)
        return;

    setup.useDefaultInputChannels = false;
    setup.inputChannels = firstChannels (numInputs);

    if (wantAllOutputs)
    {
        setup.useDefaultOutputChannels = false;
        setup.outputChannels = firstChannels (numOutputs);
    }

    if (applySetup (deviceManager, setup).isNotEmpty())
        applySetup (deviceManager, fallback);
}

juce::String switchOutputDevice (juce::AudioDeviceManager& deviceManager, const DeviceSelection& output,
                                 int outputChannel)
{
    // Precondition: output.type is not null (callers pass only resolved outputs with a name).
    releaseLostDevice (deviceManager);
    const auto before = deviceManager.getAudioDeviceSetup();
    auto* current = deviceManager.getCurrentDeviceTypeObject();
    const bool typeChanges = output.type != current;
    const bool wantAllOutputs = outputChannel > 0;

    if (typeChanges)
        deviceManager.setCurrentAudioDeviceType (output.type->getTypeName(), true);

    auto setup = deviceManager.getAudioDeviceSetup();

    if (! typeChanges && setup.outputDeviceName == output.name && deviceManager.getCurrentAudioDevice() != nullptr)
    {
        // Already open: no restart, only make sure the chosen pair is among the open channels.
        openAllDeviceChannels (deviceManager, setup, wantAllOutputs);
        return {};
    }

    setup.outputDeviceName = output.name;

    if (typeChanges)
    {
        // An input is never carried over to another driver.
        setup.inputDeviceName = {};
        setup.inputChannels.clear();
        setup.useDefaultInputChannels = false;
    }

    setup.sampleRate = 0;
    setup.bufferSize = 0;
    setup.useDefaultOutputChannels = true;
    setup.outputChannels.clear();
    keepInputsReady (setup, output.type);

    const auto error = applySetup (deviceManager, setup);

    if (error.isNotEmpty())
    {
        restoreDevice (deviceManager, current, typeChanges, before);
        return error;
    }

    openAllDeviceChannels (deviceManager, setup, wantAllOutputs);
    return {};
}

InputOpenResult openInputDevice (juce::AudioDeviceManager& deviceManager, const DeviceSelection& input,
                                 const juce::String& outputId, int requestedOutputChannel)
{
    // Precondition: input.type is not null and input.name is not empty.
    releaseLostDevice (deviceManager);
    auto* current = deviceManager.getCurrentDeviceTypeObject();
    const auto previous = deviceManager.getAudioDeviceSetup();
    const bool typeChanges = input.type != current;

    if (typeChanges)
        deviceManager.setCurrentAudioDeviceType (input.type->getTypeName(), true);

    InputOpenResult result;
    result.output = resolveOutputDevice (deviceManager, outputId, input);

    auto& setup = result.setup;
    setup = deviceManager.getAudioDeviceSetup();

    if (! typeChanges && inputAlreadyOpen (deviceManager, input, result.output))
    {
        connectCapture (deviceManager, true);
        return result;
    }

    setup.inputDeviceName = input.name;

    if (result.output.name.isNotEmpty())
        setup.outputDeviceName = result.output.name;

    setup.sampleRate = 0;
    setup.bufferSize = 0;
    setup.useDefaultInputChannels = false;

    const bool wantAllOutputs = requestedOutputChannel > 0;
    const auto counts = probeChannelCounts (*input.type, setup.outputDeviceName, input.name);

    if (wantAllOutputs && counts.outputs > 0)
    {
        setup.useDefaultOutputChannels = false;
        setup.outputChannels = firstChannels (counts.outputs);
    }

    for (int count : inputCountsToTry (counts.inputs))
    {
        setup.inputChannels = firstChannels (count);
        result.error = applySetup (deviceManager, setup);

        if (result.error.isEmpty())
        {
            connectCapture (deviceManager, true);
            return result;
        }
    }

    restoreDevice (deviceManager, current, typeChanges, previous);
    return result;
}

juce::String closeInputDevice (juce::AudioDeviceManager& deviceManager)
{
    // A device that keeps its inputs ready only lets go of the capture.
    if (openJackDevice (deviceManager) != nullptr)
    {
        connectCapture (deviceManager, false);
        return {};
    }

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.inputChannels.clear();
    setup.inputDeviceName = {};
    setup.useDefaultInputChannels = false;
    return applySetup (deviceManager, setup);
}

void handleOutputDevice (juce::AudioDeviceManager& deviceManager, std::atomic<int>& outputChannel,
                         bool captureActive, const juce::String& requestId, const juce::var& options)
{
    auto* current = deviceManager.getCurrentDeviceTypeObject();

    if (current == nullptr)
    {
        sendRequestError (requestId, "Desktop audio could not find an audio device type.", "device-unavailable");
        return;
    }

    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto currentInputName = setup.inputDeviceName.isNotEmpty() ? setup.inputDeviceName : setup.outputDeviceName;

    // While an input session runs the output can only be chosen within the running input's driver.
    const auto inputId = readIdOption (options, "inputDeviceId");
    const auto input = (! captureActive && inputId.isNotEmpty())
                           ? resolveDevice (deviceManager, inputId, true, nullptr)
                           : DeviceSelection { current, currentInputName };

    const auto outputId = readIdOption (options, "deviceId");
    const auto output = resolveOutputDevice (deviceManager, outputId, input);

    if (output.name.isEmpty())
    {
        sendRequestError (requestId, "The selected audio output is unavailable.", "device-unavailable");
        return;
    }

    const auto outputDeviceId = makeDeviceId (output.type->getTypeName(), output.name);

    // A bare name is never rejected here: only a full id that resolved to something else.
    if (outputId.contains ("::") && outputId != outputDeviceId)
    {
        sendRequestError (requestId, "Choose an output from the same audio driver as the input.", "invalid-value");
        return;
    }

    const int previousChannel = outputChannel.load();
    const auto channelOption = memberOr (options, "outputChannel");

    if (! channelOption.isVoid() && ! channelOption.isUndefined())
        outputChannel.store (clampOutputChannelOption (channelOption));

    const auto error = switchOutputDevice (deviceManager, output, outputChannel.load());

    if (error.isNotEmpty())
    {
        outputChannel.store (previousChannel);
        sendRequestError (requestId, error, "device-unavailable");
        return;
    }

    auto* device = deviceManager.getCurrentAudioDevice();

    auto event = makeEvent ("requestId", requestId, "output-device-selected");
    event->setProperty ("deviceId", outputDeviceId);
    event->setProperty ("deviceName", output.name);
    event->setProperty ("outputChannels", device != nullptr ? channelNamesToJson (device->getOutputChannelNames())
                                                            : juce::var (juce::Array<juce::var>()));
    emitEvent (juce::var (event.get()));
}

} // namespace larkpin
