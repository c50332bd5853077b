#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

namespace larkpin
{

// A driver type whose every scan is a fresh one. Some of the framework's types (ALSA) scan
// only once in their lifetime and answer every later scan from that first list, so interfaces
// plugged in after start are never found and unplugged ones stay listed. This type makes a new
// instance of the wrapped type for each scan and answers from it; devices already created by
// an earlier instance keep working, as they hold only their own ids.
class RescanningDeviceType final : public juce::AudioIODeviceType
{
public:
    using Factory = std::function<std::unique_ptr<juce::AudioIODeviceType>()>;

    // first answers until the first rescan; the factory must give a new instance of the same
    // type every time it is called.
    RescanningDeviceType (Factory factory, std::unique_ptr<juce::AudioIODeviceType> first);
    ~RescanningDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    Factory factory;
    std::unique_ptr<juce::AudioIODeviceType> current;
    bool scanned = false;
};

// The framework's ALSA type made to rescan; null where ALSA is not built in.
std::unique_ptr<juce::AudioIODeviceType> makeRescanningAlsaType();

class ReopenFade;

// The engine's device manager: the framework's driver types, with ALSA rescanning and the
// engine's own JACK device (steady under patching).
class EngineDeviceManager final : public juce::AudioDeviceManager
{
public:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;

    // The fade that the engine's device changes use around a reopen of the running device;
    // null while no callback owns one.
    ReopenFade* reopenFade = nullptr;
};

} // namespace larkpin
