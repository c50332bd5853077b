#pragma once

// The whole engine driven block by block through its device callback on a fake device (tests
// and the callback benchmark): host, device and context, with the monitor switched on the way
// the application does it, and a stop made while blocks keep coming as a device delivers them.

#include "host/AudioHost.h"
#include "support/FakeCallbackDevice.h"

#include <chrono>
#include <future>

namespace larkpin::test
{
struct HostCallbackRig
{
    HostCallbackRig (double sampleRate, int blockSize) : device (sampleRate, blockSize)
    {
        host.startReadAhead();
        host.audioDeviceAboutToStart (&device);
    }

    // The monitor on input 1 ("left") with a tone preset, and capture running.
    void monitorOn (const char* preset, double level, double inputGain = 1.0)
    {
        juce::DynamicObject::Ptr options (new juce::DynamicObject());
        options->setProperty ("tonePreset", preset);
        options->setProperty ("channel", "left");
        options->setProperty ("monitorLevel", level);
        options->setProperty ("inputGain", inputGain);
        host.getInputSession().applyInputOptions (juce::var (options.get()));
        host.getCaptureState().captureActive.store (true);
    }

    void runBlock (const float* const* inputs, float* const* outputs, int numSamples)
    {
        host.audioDeviceIOCallbackWithContext (inputs, 2, outputs, 2, numSamples, context);
    }

    // Capture off, then "stop" on another thread while blocks keep coming, then the device stops.
    void stopWithBlocksRunning (const float* const* inputs, float* const* outputs, int numSamples)
    {
        host.getCaptureState().captureActive.store (false);
        auto stopped = std::async (std::launch::async, [this] { host.stop(); });
        while (stopped.wait_for (std::chrono::milliseconds (1)) != std::future_status::ready)
            runBlock (inputs, outputs, numSamples);
        host.audioDeviceStopped();
    }

    NoDeviceManager manager;
    AudioHost host { manager };
    FakeCallbackDevice device;
    juce::AudioIODeviceCallbackContext context {};
};
} // namespace larkpin::test
