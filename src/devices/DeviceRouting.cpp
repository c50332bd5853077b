/*
 * Turns ids of the form type::name into a driver type and device name. It picks an output from the
 * same driver as the input and answers the input-devices and input-routing requests with events.
 * resolveDevice is the shared lookup, and resolveOutputDevice narrows it to the input's driver.
 * handleInputRouting combines both with channel names, taken from the open device or from a probe
 * that is never opened.
 */
#include "devices/DeviceRouting.h"

#include "host/EventWriter.h"
#include "host/JsonText.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace larkpin
{

namespace
{
// makeDeviceId joins with this and resolveDevice splits on its first occurrence. A device name may
// contain it, but a type name may not.
const juce::String idSeparator ("::");

struct ChannelNames
{
    juce::StringArray inputs, outputs;
};

// Channel names of the pair: from the open device when it is exactly this pair, otherwise
// from a probe device that is created and deleted again without ever being opened.
ChannelNames channelNamesFor (juce::AudioDeviceManager& deviceManager, const DeviceSelection& input,
                              const DeviceSelection& output)
{
    const auto setup = deviceManager.getAudioDeviceSetup();

    if (auto* open = deviceManager.getCurrentAudioDevice())
        if (open->isOpen() // a device whose driver went away knows no channels any more
            && deviceManager.getCurrentDeviceTypeObject() == input.type
            && setup.inputDeviceName == input.name
            && setup.outputDeviceName == output.name)
            return { open->getInputChannelNames(), open->getOutputChannelNames() };

    // input.type must be non-null here. The unique_ptr deletes the probe on return.
    std::unique_ptr<juce::AudioIODevice> probe (input.type->createDevice (output.name, input.name));

    // A driver that cannot create the pair yields empty channel lists.
    if (probe == nullptr)
        return {};

    return { probe->getInputChannelNames(), probe->getOutputChannelNames() };
}

juce::var outputDeviceEntries (juce::AudioIODeviceType& type)
{
    type.scanForDevices();
    const auto names = type.getDeviceNames (false);
    const auto defaultIndex = type.getDefaultDeviceIndex (false);

    juce::Array<juce::var> entries;

    for (int i = 0; i < names.size(); ++i)
    {
        juce::DynamicObject::Ptr entry (new juce::DynamicObject());
        entry->setProperty ("id", makeDeviceId (type.getTypeName(), names[i]));
        entry->setProperty ("name", names[i]);
        // A default index outside the list marks no entry.
        entry->setProperty ("isDefault", i == defaultIndex);
        entries.add (juce::var (entry.get()));
    }

    return entries;
}
} // namespace

juce::String makeDeviceId (const juce::String& typeName, const juce::String& deviceName)
{
    return typeName + idSeparator + deviceName;
}

juce::var channelNamesToJson (const juce::StringArray& names)
{
    juce::Array<juce::var> list;

    for (const auto& name : names)
        list.add (name);

    return list;
}

juce::String readIdOption (const juce::var& options, const juce::Identifier& name)
{
    return textMember (options, name);
}

juce::String defaultDeviceName (juce::AudioIODeviceType& type, bool wantInput)
{
    type.scanForDevices();
    const auto names = type.getDeviceNames (wantInput);
    const auto index = type.getDefaultDeviceIndex (wantInput);
    // Gives an empty name when the driver has no devices or no valid default.
    return juce::isPositiveAndBelow (index, names.size()) ? names[index] : juce::String();
}

DeviceSelection resolveDevice (juce::AudioDeviceManager& deviceManager, const juce::String& id,
                               bool wantInput, juce::AudioIODeviceType* preferredType)
{
    // A null preferred type falls back to the current driver, which may itself be null.
    if (preferredType == nullptr)
        preferredType = deviceManager.getCurrentDeviceTypeObject();

    const auto separator = id.indexOf (idSeparator);
    const auto typePart = separator >= 0 ? id.substring (0, separator) : juce::String();
    // Example: "T::Out" gives type T and name Out. "Out" alone gives an empty type and name Out.
    const auto namePart = separator >= 0 ? id.substring (separator + idSeparator.length()) : id;

    // An empty name asks for the default device; the type part is deliberately ignored then.
    if (namePart.isEmpty())
    {
        if (preferredType == nullptr)
            return {};

        return { preferredType, defaultDeviceName (*preferredType, wantInput) };
    }

    std::vector<juce::AudioIODeviceType*> candidates;

    // A bare name tries the preferred driver first, then all others. A full id tries only drivers
    // with that exact type name.
    if (typePart.isEmpty() && preferredType != nullptr)
        candidates.push_back (preferredType);

    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        // Skips null entries and the already added preferred type, so no driver is searched twice.
        if (type == nullptr || std::find (candidates.begin(), candidates.end(), type) != candidates.end())
            continue;

        if (typePart.isEmpty() || type->getTypeName() == typePart)
            candidates.push_back (type);
    }

    for (auto* candidate : candidates)
    {
        // Rescans before checking names, so a device that has just appeared can be found.
        candidate->scanForDevices();

        if (candidate->getDeviceNames (wantInput).contains (namePart)) // exact, case-sensitive
            return { candidate, namePart };
    }

    // Not found: the preferred type with an empty name, which the request handlers report as
    // unavailable.
    return { preferredType, {} };
}

DeviceSelection resolveOutputDevice (juce::AudioDeviceManager& deviceManager, const juce::String& outputId,
                                     const DeviceSelection& input)
{
    if (input.type == nullptr)
        return {};

    // A driver that opens inputs and outputs as one device reuses the input selection as its
    // output.
    if (! input.type->hasSeparateInputsAndOutputs())
        return input;

    auto output = resolveDevice (deviceManager, outputId, false, input.type);

    // A name found nowhere comes back with the input's type and an empty name, so it is returned
    // empty. Only a device found on another driver is replaced by the input driver's default
    // output.
    if (output.type == input.type)
        return output;

    // An output never comes from another driver than its input.
    return resolveDevice (deviceManager, {}, false, input.type);
}

void handleInputDevices (juce::AudioDeviceManager& deviceManager, const juce::String& requestId)
{
    auto* current = deviceManager.getCurrentDeviceTypeObject();

    juce::Array<juce::var> devices;

    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        if (type == nullptr)
            continue;

        type->scanForDevices();
        const auto names = type->getDeviceNames (true);
        const auto defaultIndex = type->getDefaultDeviceIndex (true);

        for (int i = 0; i < names.size(); ++i)
        {
            juce::DynamicObject::Ptr entry (new juce::DynamicObject());
            entry->setProperty ("id", makeDeviceId (type->getTypeName(), names[i]));
            entry->setProperty ("name", names[i]);
            entry->setProperty ("deviceType", type->getTypeName());
            // Only the current driver's default is flagged, so at most one entry in the whole list
            // is marked default.
            entry->setProperty ("isDefault", type == current && i == defaultIndex);
            devices.add (juce::var (entry.get()));
        }
    }

    auto event = makeEvent ("requestId", requestId, "input-devices");

    // The deviceType field is left out when no driver is current.
    if (current != nullptr)
        event->setProperty ("deviceType", current->getTypeName());

    event->setProperty ("devices", devices);
    emitEvent (juce::var (event.get()));
}

void handleInputRouting (juce::AudioDeviceManager& deviceManager, const juce::String& requestId,
                         const juce::var& options)
{
    const auto input = resolveDevice (deviceManager, readIdOption (options, "deviceId"), true, nullptr);

    // An id matching no device, or a driver without a default input, is reported as unavailable.
    if (input.type == nullptr || input.name.isEmpty())
    {
        sendRequestError (requestId, "The selected audio input is unavailable.", "device-unavailable");
        return;
    }

    // Shared drivers open inputs and outputs as one device, so their event lists no separate
    // outputs.
    const bool shared = ! input.type->hasSeparateInputsAndOutputs();
    const auto output = resolveOutputDevice (deviceManager, readIdOption (options, "outputDeviceId"), input);
    const auto channels = channelNamesFor (deviceManager, input, output);
    const auto typeName = input.type->getTypeName();

    auto event = makeEvent ("requestId", requestId, "input-routing");
    event->setProperty ("deviceId", makeDeviceId (typeName, input.name));
    event->setProperty ("deviceType", typeName);
    event->setProperty ("sharedInputsAndOutputs", shared);
    // An empty output name gives an empty id instead of a bare "type::".
    event->setProperty ("outputDeviceId", output.name.isNotEmpty() ? makeDeviceId (typeName, output.name) : juce::String());
    event->setProperty ("outputDeviceName", output.name);
    event->setProperty ("outputDevices", shared ? juce::var (juce::Array<juce::var>()) : outputDeviceEntries (*input.type));
    event->setProperty ("inputChannels", channelNamesToJson (channels.inputs));
    event->setProperty ("outputChannels", channelNamesToJson (channels.outputs));
    emitEvent (juce::var (event.get()));
}

} // namespace larkpin
