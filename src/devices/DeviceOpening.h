#pragma once

#include "devices/DeviceRouting.h"

#include <atomic>

namespace larkpin
{

// Highest first output channel of the playback/monitor pair.
constexpr int maxOutputChannel = 255;

// The integer value of an "outputChannel" option clamped to 0..maxOutputChannel. Numbers
// given as text are parsed; out-of-range magnitudes clamp instead of overflowing.
int clampOutputChannelOption (const juce::var& value);

// Opens the output device on its driver (changing the driver when needed) and keeps a running
// input of the same driver open. Returns the device manager's error text, empty on success;
// on failure the previous driver type and setup are re-applied.
juce::String switchOutputDevice (juce::AudioDeviceManager& deviceManager, const DeviceSelection& output,
                                 int outputChannel);

// On a driver whose device can keep its inputs open without listening (JACK), names the
// driver's default input in the setup when it has none, with every channel: adding a session's
// input later then reopens nothing. Other drivers' setups are left as they are.
void keepInputsReady (juce::AudioDeviceManager::AudioDeviceSetup& setup, juce::AudioIODeviceType* type);
// The same for the open device; returns the device manager's error (the previous setup is back).
juce::String keepInputsReady (juce::AudioDeviceManager& deviceManager);

// Enables all of the open device's input channels, and all output channels when asked, so that
// any channel the callback selects is active. Never reports: when widening fails the fallback
// setup is re-applied.
void openAllDeviceChannels (juce::AudioDeviceManager& deviceManager,
                            const juce::AudioDeviceManager::AudioDeviceSetup& fallback, bool wantAllOutputs);

struct InputOpenResult
{
    juce::String error;                                  // empty on success
    DeviceSelection output;                              // the output used with the input
    juce::AudioDeviceManager::AudioDeviceSetup setup;    // the setup applied last
};

// Opens the input together with an output of its driver, trying the device's input channel
// count, then 2, then 1. When every count fails the previous driver type and setup are back.
InputOpenResult openInputDevice (juce::AudioDeviceManager& deviceManager, const DeviceSelection& input,
                                 const juce::String& outputId, int requestedOutputChannel);

// Closes the input side only; the output device, its channels, rate and buffer size stay.
// A device that keeps its inputs ready stays as it is and only stops listening.
juce::String closeInputDevice (juce::AudioDeviceManager& deviceManager);

// "output-device": chooses the output device and the first output channel of the pair.
void handleOutputDevice (juce::AudioDeviceManager& deviceManager, std::atomic<int>& outputChannel,
                         bool captureActive, const juce::String& requestId, const juce::var& options);

} // namespace larkpin
