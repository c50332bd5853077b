#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace larkpin
{

// A device id resolved to its driver type and device name. The type is owned by the device
// manager; an empty name means that no device was found.
struct DeviceSelection
{
    juce::AudioIODeviceType* type = nullptr;
    juce::String name;
};

// "<type name>::<device name>", the form in which every device is handed to the application.
juce::String makeDeviceId (const juce::String& typeName, const juce::String& deviceName);

// The names as a JSON array of strings, in list order.
juce::var channelNamesToJson (const juce::StringArray& names);

// An id member of a command's "options" as text: numbers become their decimal text, null or
// a missing member (or options that are not an object) the empty string.
juce::String readIdOption (const juce::var& options, const juce::Identifier& name);

// The type's default device for a direction after a rescan; empty when the type's default
// index is out of range.
juce::String defaultDeviceName (juce::AudioIODeviceType& type, bool wantInput);

// Turns a full id, a bare device name or an id with an empty name part back into a driver
// type and device name. A null preferredType means the device manager's current type.
// Every candidate type is rescanned, so devices that appeared or vanished are seen.
DeviceSelection resolveDevice (juce::AudioDeviceManager& deviceManager, const juce::String& id,
                               bool wantInput, juce::AudioIODeviceType* preferredType);

// The output that goes with an input: the input device itself for a driver with shared
// inputs and outputs, otherwise the named output of the input's driver, or that driver's
// default output when the id named a device of another driver.
DeviceSelection resolveOutputDevice (juce::AudioDeviceManager& deviceManager, const juce::String& outputId,
                                     const DeviceSelection& input);

// "input-devices": every input device of every driver type.
void handleInputDevices (juce::AudioDeviceManager& deviceManager, const juce::String& requestId);

// "input-routing": driver, outputs and channel names for one input device. Opens nothing.
void handleInputRouting (juce::AudioDeviceManager& deviceManager, const juce::String& requestId,
                         const juce::var& options);

} // namespace larkpin
