/*
 * Implements fake driver types and devices for the device tests. A FakeDeviceType keeps a spec for
 * each named device and "present" lists of inputs and outputs that tests edit. scanForDevices
 * copies those lists into the snapshot the device manager reads, and createDevice builds a
 * FakeDevice tied back to its type. Each FakeDevice enters its type's liveDevices and counters for
 * its lifetime, and every open() call is appended to the type's opens, whether it succeeds or not.
 * EventCapture and the small JSON helpers parse captured event lines into values tests can check.
 */
#include "FakeAudioDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace larkpin::test
{

// Numbering starts at 1, so ("Mic", 2) gives "Mic 1" and "Mic 2". A count of zero or less gives an
// empty list, which a device reports as no channels in that direction.
juce::StringArray channelNames (const juce::String& prefix, int count)
{
    juce::StringArray names;

    for (int i = 1; i <= count; ++i)
        names.add (prefix + " " + juce::String (i));

    return names;
}

namespace
{
// Consumes one refusal for this count; true when the open must fail.
bool refuses (std::map<int, int>& refusals, int count)
{
    auto found = refusals.find (count);

    // A missing entry, or one already at zero, lets the open through; an entry set to always is
    // never used up within a test. Example: {2: 1} fails the first open with two channels and lets
    // the second through.
    if (found == refusals.end() || found->second <= 0)
        return false;

    --found->second;
    return true;
}

// Keeps only the requested bits below the channel count, so a request for bits 0 to 3 on a
// two-channel device leaves bits 0 and 1 active.
juce::BigInteger clippedMask (const juce::BigInteger& requested, int available)
{
    juce::BigInteger mask;

    for (int i = 0; i < available; ++i)
        if (requested[i])
            mask.setBit (i);

    return mask;
}

class FakeDevice : public juce::AudioIODevice
{
public:
    // The device takes the output name when there is one, else the input name; getIndexOfDevice
    // looks devices up by this name. The counters and the liveDevices entry added here are undone
    // in the destructor, so devicesAlive and liveDevices describe exactly the device objects that
    // exist now.
    FakeDevice (FakeDeviceType& ownerType, const juce::String& outputName, const juce::String& inputName,
                FakeDeviceSpec* inputSpec, FakeDeviceSpec* outputSpec)
        : juce::AudioIODevice (outputName.isNotEmpty() ? outputName : inputName, ownerType.getTypeName()),
          owner (ownerType), inName (inputName), outName (outputName), inSpec (inputSpec), outSpec (outputSpec)
    {
        ++owner.devicesCreated;
        ++owner.devicesAlive;
        owner.liveDevices.push_back (this);
    }

    ~FakeDevice() override
    {
        --owner.devicesAlive;
        owner.liveDevices.erase (std::find (owner.liveDevices.begin(), owner.liveDevices.end(), this));
    }

    // Closing first clears the active masks. Afterwards the device reports no channels and every
    // open() fails.
    void loseDriver()
    {
        close();
        lost = true;
    }

    juce::StringArray getInputChannelNames() override { return inSpec != nullptr && ! lost ? inSpec->inputChannels : juce::StringArray(); }
    juce::StringArray getOutputChannelNames() override { return outSpec != nullptr && ! lost ? outSpec->outputChannels : juce::StringArray(); }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 256, 512 }; }
    int getDefaultBufferSize() override { return 256; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override
    {
        // Every open starts from closed, so a failed open leaves the device closed rather than
        // open with its previous channels.
        close();

        // The attempt records the requested counts before clipping; for example, 8 requested input
        // bits on a two-channel device are recorded as 8.
        OpenAttempt attempt { inName, outName, inputChannels.countNumberOfSetBits(), outputChannels.countNumberOfSetBits(), false };
        juce::String error;

        if (lost)
            error = "Fake device " + getName() + " lost its driver";

        // A spec that fails to open replaces the lost-driver message. For a shared device both
        // pointers name the same spec, so it is checked twice with the same result.
        for (auto* spec : { inSpec, outSpec })
            if (spec != nullptr && spec->failsToOpen)
                error = "Fake device " + getName() + " cannot be opened";

        // Refusals are consulted only while nothing has failed yet, so an open that fails for
        // another reason does not use one up. An input refusal likewise leaves the output's
        // refusal for the next attempt.
        if (error.isEmpty() && inSpec != nullptr && refuses (inSpec->inputCountRefusals, attempt.inputCount))
            error = "Fake device refused " + juce::String (attempt.inputCount) + " input channels";

        if (error.isEmpty() && outSpec != nullptr && refuses (outSpec->outputCountRefusals, attempt.outputCount))
            error = "Fake device refused " + juce::String (attempt.outputCount) + " output channels";

        attempt.succeeded = error.isEmpty();
        // Failures are recorded too; attemptedInputCounts reads this list.
        owner.opens.push_back (attempt);

        if (error.isNotEmpty())
            return error;

        // Clipping to the channel names keeps the active masks from naming a channel the device
        // lacks.
        activeInputs = clippedMask (inputChannels, getInputChannelNames().size());
        activeOutputs = clippedMask (outputChannels, getOutputChannelNames().size());
        rate = sampleRate;
        blockSize = bufferSizeSamples;
        opened = true;
        return {};
    }

    void close() override
    {
        opened = false;
        activeInputs.clear();
        activeOutputs.clear();
    }

    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    FakeDeviceType& owner;
    juce::String inName, outName;
    FakeDeviceSpec* inSpec;
    FakeDeviceSpec* outSpec;
    juce::BigInteger activeInputs, activeOutputs;
    double rate = 0.0;
    int blockSize = 0;
    bool opened = false, lost = false;
};
} // namespace

FakeDeviceType::FakeDeviceType (const juce::String& name, bool separateInputsAndOutputs)
    : juce::AudioIODeviceType (name), separate (separateInputsAndOutputs)
{
}

// Specs are keyed by name within this type, so adding the same name again in either direction
// replaces its spec while the name stays listed once.
void FakeDeviceType::addInput (const juce::String& name, FakeDeviceSpec deviceSpec)
{
    jassert (separate);
    specs[name] = std::move (deviceSpec);
    presentInputs.addIfNotAlreadyThere (name);
}

void FakeDeviceType::addOutput (const juce::String& name, FakeDeviceSpec deviceSpec)
{
    jassert (separate);
    specs[name] = std::move (deviceSpec);
    presentOutputs.addIfNotAlreadyThere (name);
}

// A shared device is listed as both an input and an output under one name.
void FakeDeviceType::addDevice (const juce::String& name, FakeDeviceSpec deviceSpec)
{
    specs[name] = std::move (deviceSpec);
    presentInputs.addIfNotAlreadyThere (name);
    presentOutputs.addIfNotAlreadyThere (name);
}

// Only the present lists change. The spec stays, and the name stays in the scanned lists until the
// next scan, yet createDevice refuses it at once because it checks the present lists.
void FakeDeviceType::unplug (const juce::String& name)
{
    presentInputs.removeString (name);
    presentOutputs.removeString (name);
}

// Devices stay alive and stay in liveDevices; loseDriver only closes and marks them, so the loop
// never changes the vector it walks.
void FakeDeviceType::loseDevices()
{
    for (auto* device : liveDevices)
        static_cast<FakeDevice*> (device)->loseDriver();
}

// An empty name matches every attempt, giving the counts of all opens in the order they were made.
std::vector<int> FakeDeviceType::attemptedInputCounts (const juce::String& inputName) const
{
    std::vector<int> counts;

    for (const auto& attempt : opens)
        if (inputName.isEmpty() || attempt.inputName == inputName)
            counts.push_back (attempt.inputCount);

    return counts;
}

// The device manager sees only this snapshot, so devices added or unplugged and defaults set after
// a scan stay invisible until the next one.
void FakeDeviceType::scanForDevices()
{
    ++scans;
    scannedInputs = presentInputs;
    scannedOutputs = presentOutputs;
    scannedDefaultInput = defaultInputIndex;
    scannedDefaultOutput = defaultOutputIndex;
}

juce::StringArray FakeDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? scannedInputs : scannedOutputs;
}

// Before the first scan both defaults are -1.
int FakeDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return forInput ? scannedDefaultInput : scannedDefaultOutput;
}

// A null device gives -1. Otherwise the lookup uses the scanned list for that direction, so a
// device unplugged since the last scan is still found.
int FakeDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
}

juce::AudioIODevice* FakeDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    // A pending forced failure is used up before the names are checked, even when the names are
    // valid.
    if (createFailuresLeft > 0)
    {
        --createFailuresLeft;
        return nullptr;
    }

    // An empty name means that direction is not wanted. Names are checked against the present
    // lists, not against the last scan.
    const bool knownInput = inputDeviceName.isEmpty() || presentInputs.contains (inputDeviceName);
    const bool knownOutput = outputDeviceName.isEmpty() || presentOutputs.contains (outputDeviceName);

    if (! knownInput || ! knownOutput || (inputDeviceName.isEmpty() && outputDeviceName.isEmpty()))
        return nullptr;

    // These lookups find existing entries, because every present name was put there by an add call
    // that also stored its spec.
    auto* inSpec = inputDeviceName.isNotEmpty() ? &specs[inputDeviceName] : nullptr;
    auto* outSpec = outputDeviceName.isNotEmpty() ? &specs[outputDeviceName] : nullptr;

    // A device of a shared driver is always its own input and output.
    if (! separate)
        inSpec = outSpec = (outSpec != nullptr ? outSpec : inSpec);

    // The caller takes ownership of the returned device.
    return new FakeDevice (*this, outputDeviceName, inputDeviceName, inSpec, outSpec);
}

// The reference is taken before ownership moves to the manager, so the returned type stays usable
// for as long as the manager keeps it.
FakeDeviceType& TestDeviceManager::addType (const juce::String& name, bool separateInputsAndOutputs)
{
    auto type = std::make_unique<FakeDeviceType> (name, separateInputsAndOutputs);
    auto& result = *type;
    addAudioDeviceType (std::move (type));
    return result;
}

void ensureJuceInitialised()
{
    // The function-local static is built on the first call and lives until the process ends, so
    // every fixture may call this.
    static juce::ScopedJuceInitialiser_GUI initialiser;
}

std::vector<juce::var> EventCapture::take()
{
    std::vector<juce::var> events;
    const auto all = captured.text();
    // Only the complete lines written since the last call are parsed, starting at bytesTaken.
    // Example: with text "A\nB" and nothing taken, A is parsed, then B lacks its line feed and
    // fails the test.
    size_t start = bytesTaken;
    for (size_t end; (end = all.find ('\n', start)) != std::string::npos; start = end + 1)
    {
        const auto line = all.substr (start, end - start);
        auto parsed = juce::JSON::parse (juce::String::fromUTF8 (line.data(), (int) line.size()));
        // A line that is not an object fails the test but is still returned, so the count matches
        // the lines written.
        EXPECT_NE (parsed.getDynamicObject(), nullptr) << "not a JSON object: " << line;
        events.push_back (parsed);
    }
    EXPECT_EQ (start, all.size()) << "unterminated event line: " << all.substr (std::min (start, all.size()));
    // All the text counts as taken, so an unterminated tail is reported once and then left out of
    // later calls.
    bytesTaken = all.size();
    return events;
}

juce::var EventCapture::takeOne()
{
    auto events = take();
    EXPECT_EQ (events.size(), 1u);
    // With no event a void var is returned; with several, the first is returned after the failed
    // expectation.
    return events.empty() ? juce::var() : events.front();
}

juce::StringArray memberNames (const juce::var& object)
{
    juce::StringArray names;

    // Anything but an object gives an empty list.
    if (auto* dynamicObject = object.getDynamicObject())
        for (const auto& property : dynamicObject->getProperties())
            names.add (property.name.toString());

    return names;
}

juce::StringArray stringsOf (const juce::var& array)
{
    juce::StringArray strings;

    if (auto* elements = array.getArray())
        for (const auto& element : *elements)
        {
            // A non-string element fails the test but is still added as its text, so positions
            // stay in line with the array.
            EXPECT_TRUE (element.isString());
            strings.add (element.toString());
        }

    return strings;
}

} // namespace larkpin::test
