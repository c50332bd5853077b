#pragma once

#include "input/CaptureState.h"
#include "input/LatencyProbe.h"
#include "loading/RunningCommands.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace larkpin
{

// The "latency-test" command: plays the round-trip signal on the output pair through the
// probe, finds it in the recorded input and answers with the measured and the reported round
// trip. Message thread; waits for the measurement (about 1.2 s).
class LatencyTest
{
public:
    static constexpr double listenSeconds = 1.2;
    static constexpr double fadeSeconds = 0.005;

    LatencyTest (juce::AudioDeviceManager& deviceManager, CaptureState& capture, LatencyProbe& probe);

    // Gives up, fading the output back in, when `cancel` (when given) is raised; true then.
    bool handle (const juce::String& requestId, const CancelToken* cancel = nullptr);

private:
    juce::AudioDeviceManager& deviceManager;
    CaptureState& capture;
    LatencyProbe& probe;
};

} // namespace larkpin
