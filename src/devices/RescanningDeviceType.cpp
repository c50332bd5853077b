#include "devices/RescanningDeviceType.h"

#include "devices/JackDevice.h"

namespace larkpin
{

RescanningDeviceType::RescanningDeviceType (Factory f, std::unique_ptr<juce::AudioIODeviceType> first)
    : juce::AudioIODeviceType (first->getTypeName()), factory (std::move (f)), current (std::move (first))
{
}

RescanningDeviceType::~RescanningDeviceType() = default;

void RescanningDeviceType::scanForDevices()
{
    if (scanned)
    {
        // The old instance goes first: the ALSA type resets the library's global state (its
        // error handler and configuration cache) when it is destroyed, and the new one sets it
        // up again and reads the configuration afresh.
        current.reset();
        current = factory();
    }
    scanned = true;
    current->scanForDevices();
}

juce::StringArray RescanningDeviceType::getDeviceNames (bool wantInputNames) const
{
    return current->getDeviceNames (wantInputNames);
}

int RescanningDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return current->getDefaultDeviceIndex (forInput);
}

int RescanningDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    return current->getIndexOfDevice (device, asInput);
}

bool RescanningDeviceType::hasSeparateInputsAndOutputs() const
{
    return current->hasSeparateInputsAndOutputs();
}

juce::AudioIODevice* RescanningDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    return current->createDevice (outputDeviceName, inputDeviceName);
}

std::unique_ptr<juce::AudioIODeviceType> makeRescanningAlsaType()
{
    const auto makeAlsa = [] { return std::unique_ptr<juce::AudioIODeviceType> (juce::AudioIODeviceType::createAudioIODeviceType_ALSA()); };
    auto first = makeAlsa();
    if (first == nullptr)
        return nullptr;
    return std::make_unique<RescanningDeviceType> (makeAlsa, std::move (first));
}

void EngineDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    juce::AudioDeviceManager::createAudioDeviceTypes (types);
    for (int i = 0; i < types.size(); ++i)
    {
        if (types[i]->getTypeName() == "ALSA")
        {
            // Removed before the replacement is made: destroying an ALSA type resets the
            // library's error handler, which the new one then sets to silent again.
            types.remove (i, true);
            if (auto alsa = makeRescanningAlsaType())
                types.insert (i, alsa.release());
        }
        else if (types[i]->getTypeName() == "JACK")
        {
            // Same name and devices; its device is not restarted by changes in the graph.
            types.remove (i, true);
            types.insert (i, new JackDeviceType());
        }
    }
}

} // namespace larkpin
