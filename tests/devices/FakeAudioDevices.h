#pragma once

// Driver types and devices made for the device tests: device lists that change between
// scans, chosen defaults, channel names, and devices that refuse some channel counts or
// cannot be opened at all. The devices run no audio thread.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include "support/CapturedEvents.h"

#include <map>
#include <memory>
#include <vector>

namespace larkpin::test
{

// What one device offers and how it misbehaves.
struct FakeDeviceSpec
{
    FakeDeviceSpec (juce::StringArray inputs = {}, juce::StringArray outputs = {})
        : inputChannels (std::move (inputs)), outputChannels (std::move (outputs)) {}

    juce::StringArray inputChannels, outputChannels;
    std::map<int, int> inputCountRefusals;   // enabled input count -> how many more opens fail with it
    std::map<int, int> outputCountRefusals;  // the same for output counts
    bool failsToOpen = false;                // every open fails
};

constexpr int always = 1 << 30;

juce::StringArray channelNames (const juce::String& prefix, int count);

// One call of open() on a device of a type.
struct OpenAttempt
{
    juce::String inputName, outputName;
    int inputCount = 0, outputCount = 0;
    bool succeeded = false;
};

class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    FakeDeviceType (const juce::String& name, bool separateInputsAndOutputs);

    // The "hardware": what the next scan finds. A shared type lists every device in both directions.
    void addInput (const juce::String& name, FakeDeviceSpec spec);
    void addOutput (const juce::String& name, FakeDeviceSpec spec);
    void addDevice (const juce::String& name, FakeDeviceSpec spec);   // input and output
    void unplug (const juce::String& name);
    FakeDeviceSpec& spec (const juce::String& name) { return specs[name]; }

    // Every device object of this type that exists now loses its driver, as when a sound
    // server stops: it closes, knows no channels and cannot be opened again.
    void loseDevices();

    int defaultInputIndex = 0, defaultOutputIndex = 0;  // taken over at the next scan
    int createFailuresLeft = 0;                         // the next n createDevice calls give nullptr

    // What the code under test did with this type.
    int scans = 0, devicesCreated = 0, devicesAlive = 0;
    std::vector<OpenAttempt> opens;
    std::vector<juce::AudioIODevice*> liveDevices;

    // Input counts of the open() calls, optionally only those of one input device.
    std::vector<int> attemptedInputCounts (const juce::String& inputName = {}) const;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return separate; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    bool separate;
    std::map<juce::String, FakeDeviceSpec> specs;
    juce::StringArray presentInputs, presentOutputs;
    juce::StringArray scannedInputs, scannedOutputs;
    int scannedDefaultInput = -1, scannedDefaultOutput = -1;
};

// A device manager that never creates the platform's driver types, so a test sees only the
// types it added (or none at all).
class TestDeviceManager : public juce::AudioDeviceManager
{
public:
    FakeDeviceType& addType (const juce::String& name, bool separateInputsAndOutputs);

protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>&) override {}
};

// The message manager some device manager calls need; created once for the test process.
void ensureJuceInitialised();

// Collects the event lines the engine writes while it is alive.
class EventCapture
{
public:
    // Events written since the previous call, parsed.
    std::vector<juce::var> take();

    // Exactly one event expected since the previous call; fails the test otherwise.
    juce::var takeOne();

private:
    CapturedEvents captured;
    size_t bytesTaken = 0;
};

// Member names of a JSON object in their written order.
juce::StringArray memberNames (const juce::var& object);

// The strings of a JSON array.
juce::StringArray stringsOf (const juce::var& array);

} // namespace larkpin::test

namespace juce
{
// Readable failure messages for string lists.
inline void PrintTo (const StringArray& names, std::ostream* out)
{
    *out << "[" << names.joinIntoString ("|") << "]";
}
} // namespace juce
