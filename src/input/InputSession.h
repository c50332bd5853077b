#pragma once

#include "input/CaptureState.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace larkpin
{

class ToneChain;

// "mono" -1, "left" 0, "right" 1, otherwise the leading decimal integer of the text,
// clamped to 0..255 ("Mono" and "" give 0).
int parseInputChannelMode (const juce::var& value);

// Output latency of the open device in milliseconds (0 without a device).
double outputLatencyMs (juce::AudioDeviceManager& deviceManager);

// The input-session commands: start, configure and stop listening to the player. Runs on
// the message thread; shares state with the device callback through CaptureState's atomics
// and with the analysis worker under SessionConfig::configMutex.
class InputSession
{
public:
    InputSession (juce::AudioDeviceManager& deviceManager, CaptureState& capture, SessionConfig& config, ToneChain& toneChain);

    void handleInputStart (const juce::String& requestId, const juce::String& sessionId, const juce::var& options);
    void handleInputConfigure (const juce::String& sessionId, const juce::var& options);
    void handleInputStop (const juce::String& requestId, const juce::String& sessionId);

    void applyInputOptions (const juce::var& options);

    const juce::String& getTonePreset() const noexcept { return tonePreset; }
    double getMonitorLevel() const noexcept { return monitorLevel; }
    double getGateThresholdDb() const noexcept { return gateThresholdDb; }

private:
    juce::AudioDeviceManager& deviceManager;
    CaptureState& capture;
    SessionConfig& config;
    ToneChain& toneChain;

    juce::String tonePreset { "off" };
    double monitorLevel = 35.0;
    double gateThresholdDb = -96.0;
};

} // namespace larkpin
