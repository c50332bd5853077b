/*
 * Supplies a juce::AudioIODevice that answers every query from the four settings given at
 * construction, and whose open, close, start and stop do nothing. It comes with a device manager
 * that registers no device types. A test hands the fake device to a callback's about-to-start
 * method, which then reads rate, block size, channel masks and latency from it without any driver.
 */
#pragma once

// A device that only reports its settings, and a device manager without driver types, for
// driving AudioHost's device callback directly (tests and the callback benchmark).

#include <juce_audio_devices/juce_audio_devices.h>

namespace larkpin::test
{
class FakeCallbackDevice final : public juce::AudioIODevice
{
public:
    FakeCallbackDevice (double rate, int block, int outputs = 2, int inputLatency = 0)
        : juce::AudioIODevice ("fake", "Fake"), sampleRate (rate), blockSize (block), outputCount (outputs),
          inputLatencySamples (inputLatency)
    {
    }

    juce::StringArray getOutputChannelNames() override
    {
        juce::StringArray names;
        for (int i = 1; i <= outputCount; ++i)
            names.add ("out " + juce::String (i));
        return names;
    }
    juce::StringArray getInputChannelNames() override { return { "in 1", "in 2" }; }
    juce::Array<double> getAvailableSampleRates() override { return { sampleRate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { blockSize }; }
    int getDefaultBufferSize() override { return blockSize; }
    // Accepts any channels, rate and block size and reports no error; the reported settings stay
    // those given to the constructor.
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    // A mask with the low outputCount bits set, so 2 outputs give 0b11; because the shift is done
    // on an int, outputCount must stay below 31.
    juce::BigInteger getActiveOutputChannels() const override { return (1 << outputCount) - 1; }
    // Inputs 1 and 2 are always active, matching the two input names above, whatever the output
    // count.
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return inputLatencySamples; }

private:
    double sampleRate;
    int blockSize;
    int outputCount;
    int inputLatencySamples;
};

// A device manager with no driver types: AudioHost's start-up opens nothing.
class NoDeviceManager final : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>&) override {}
};
} // namespace larkpin::test
