#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace larkpin
{

// The engine's JACK client "LarkpinAudioHost", as one audio device.
//
// Its ports are registered once, when the device is made (in_1 ... for the input device's
// capture ports, out_1 ... for the output device's playback ports), and stay until it is
// deleted. Other clients may patch them freely: connections, disconnections and graph changes
// never stop or restart the callback, and the callback always sees the enabled channels at the
// same indices. Only the server going away stops it.
//
// Opening again while open changes only which channels the callback sees and which of the
// engine's own connections exist (port i to the device's port i); the client stays active,
// so connections that others made survive. Enabled inputs are connected to the capture ports
// only while capture is asked for (setCaptureConnected): an engine that merely keeps its
// inputs ready does not listen to anything.
class JackDevice final : public juce::AudioIODevice
{
public:
    JackDevice (const juce::String& inputName, const juce::String& outputName);
    ~JackDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return deviceOpen.load(); }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override { start (nullptr); }
    bool isPlaying() override { return callback != nullptr; }
    juce::String getLastError() override { return lastError; }

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override { return xruns.load (std::memory_order_relaxed); }

    // Connects the enabled inputs to the input device's capture ports, or removes those
    // connections; nothing else changes and the callback runs on.
    void setCaptureConnected (bool connected);
    bool isCaptureConnected() const noexcept { return captureConnected; }

    const juce::String inputName, outputName;

private:
    friend struct JackCallbacks;

    void process (int numSamples) noexcept;
    void serverShutDown();
    bool clientUsable() const noexcept { return client != nullptr && ! serverGone.load(); }
    juce::StringArray devicePorts (const juce::String& deviceName, bool devicePortsTakeAudio) const;
    void updateConnections();

    jack_client_t* client = nullptr;
    std::atomic<bool> serverGone { false };
    std::atomic<bool> deviceOpen { false };
    bool activated = false;
    bool captureConnected = false;
    juce::String lastError;

    std::vector<jack_port_t*> inputPorts, outputPorts;
    juce::StringArray captureTargets, playbackTargets;   // full names of the device ports, by index
    std::vector<bool> inputLinked, outputLinked;         // the engine's own connection exists

    // Guards the callback and the channel lists; the audio thread only tries it.
    juce::SpinLock callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger activeInputs, activeOutputs;
    std::vector<int> enabledInputs, enabledOutputs;      // port indices the callback sees, in order
    std::vector<float*> inputPointers, outputPointers;   // sized at construction
    std::atomic<int> xruns { 0 };
};

// The framework's JACK driver type with JackDevice for its devices. Same type name, device
// names and channel names, so device ids stay as they were.
class JackDeviceType final : public juce::AudioIODeviceType
{
public:
    JackDeviceType();

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    juce::StringArray inputNames, outputNames;
};

} // namespace larkpin
