#pragma once

#include "FakeAudioDevices.h"

#include "devices/DeviceOpening.h"
#include "devices/DeviceRouting.h"

#include <gtest/gtest.h>

namespace larkpin::test
{

// Three drivers in this order:
//  "Mixer"     separate inputs and outputs; inputs Microphone (2 ch), Line In (2 ch, default);
//              outputs Speakers (2 ch, default), Headphones (2 ch), Monitor Out (4 ch),
//              Broken Out (cannot be opened)
//  "Legacy"    separate; inputs Microphone (1 ch, default), Guitar Port (1 ch);
//              outputs Legacy Speakers (2 ch, default), Legacy Broken (cannot be opened)
//  "Interface" shared; devices Studio 8 (8 in / 8 out, default), Duo (2 / 2), Rack::2 (4 / 4)
// Nothing is open until start() initialises the manager the way the host does at start-up.
class DeviceTestRig : public ::testing::Test
{
protected:
    DeviceTestRig()
    {
        ensureJuceInitialised();

        mixer = &manager.addType ("Mixer", true);
        mixer->addInput ("Microphone", { channelNames ("Mic", 2), {} });
        mixer->addInput ("Line In", { channelNames ("Line", 2), {} });
        mixer->addOutput ("Speakers", { {}, channelNames ("Speaker", 2) });
        mixer->addOutput ("Headphones", { {}, channelNames ("Phones", 2) });
        mixer->addOutput ("Monitor Out", { {}, channelNames ("Monitor", 4) });
        mixer->addOutput ("Broken Out", { {}, channelNames ("Broken", 2) });
        mixer->spec ("Broken Out").failsToOpen = true;
        mixer->defaultInputIndex = 1;
        mixer->defaultOutputIndex = 0;

        legacy = &manager.addType ("Legacy", true);
        legacy->addInput ("Microphone", { channelNames ("Legacy Mic", 1), {} });
        legacy->addInput ("Guitar Port", { channelNames ("Guitar", 1), {} });
        legacy->addOutput ("Legacy Speakers", { {}, channelNames ("Legacy Out", 2) });
        legacy->addOutput ("Legacy Broken", { {}, channelNames ("Legacy Broken", 2) });
        legacy->spec ("Legacy Broken").failsToOpen = true;

        iface = &manager.addType ("Interface", false);
        iface->addDevice ("Studio 8", { channelNames ("In", 8), channelNames ("Out", 8) });
        iface->addDevice ("Duo", { channelNames ("Duo In", 2), channelNames ("Duo Out", 2) });
        iface->addDevice ("Rack::2", { channelNames ("Rack In", 4), channelNames ("Rack Out", 4) });
    }

    // As at host start-up: 0 inputs, 2 outputs, the default device of the first type with devices.
    void start()
    {
        ASSERT_EQ (manager.initialise (0, 2, nullptr, true, {}, nullptr), juce::String());
    }

    // Opens an exact pair on the current driver with all of the given channel counts.
    void openPair (const juce::String& inputName, const juce::String& outputName, int numInputs, int numOutputs)
    {
        auto setup = manager.getAudioDeviceSetup();
        setup.inputDeviceName = inputName;
        setup.outputDeviceName = outputName;
        setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
        setup.inputChannels.clear();
        setup.inputChannels.setRange (0, numInputs, true);
        setup.outputChannels.clear();
        setup.outputChannels.setRange (0, numOutputs, true);
        ASSERT_EQ (manager.setAudioDeviceSetup (setup, true), juce::String());
    }

    FakeDeviceType* typeNamed (const char* name)
    {
        for (auto* type : { mixer, legacy, iface })
            if (name != nullptr && type->getTypeName() == name)
                return type;

        return nullptr;
    }

    juce::String currentTypeName() { return manager.getCurrentDeviceTypeObject()->getTypeName(); }
    int activeInputs() { return manager.getAudioDeviceSetup().inputChannels.countNumberOfSetBits(); }
    int activeOutputs() { return manager.getAudioDeviceSetup().outputChannels.countNumberOfSetBits(); }

    void clearRecords()
    {
        for (auto* type : { mixer, legacy, iface })
        {
            type->opens.clear();
            type->devicesCreated = 0;
            type->scans = 0;
        }
    }

    TestDeviceManager manager;
    FakeDeviceType* mixer = nullptr;
    FakeDeviceType* legacy = nullptr;
    FakeDeviceType* iface = nullptr;
    EventCapture events;
};

// Driver type and the parts of the setup that say which device is open with which channels.
struct DeviceState
{
    juce::String typeName, inputName, outputName, inputMask, outputMask;
    bool open = false;

    static DeviceState of (juce::AudioDeviceManager& manager)
    {
        const auto setup = manager.getAudioDeviceSetup();
        return { manager.getCurrentDeviceTypeObject()->getTypeName(), setup.inputDeviceName, setup.outputDeviceName,
                 setup.inputChannels.toString (2), setup.outputChannels.toString (2),
                 manager.getCurrentAudioDevice() != nullptr };
    }

    bool operator== (const DeviceState& other) const
    {
        return typeName == other.typeName && inputName == other.inputName && outputName == other.outputName
            && inputMask == other.inputMask && outputMask == other.outputMask && open == other.open;
    }
};

inline std::ostream& operator<< (std::ostream& out, const DeviceState& state)
{
    return out << state.typeName << " in '" << state.inputName << "' " << state.inputMask << " out '"
               << state.outputName << "' " << state.outputMask << (state.open ? " open" : " closed");
}

inline juce::var parseJson (const char* text)
{
    return juce::JSON::parse (juce::String::fromUTF8 (text));
}

} // namespace larkpin::test
