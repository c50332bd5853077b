#pragma once

#include "tone/AmpModel.h"
#include "tone/CabinetSwitch.h"
#include "tone/NoiseGate.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace larkpin
{

// The monitor tone: colours the monitored instrument with the selected preset and scales
// it by the monitor level. The message thread sets the preset and the level; the audio
// thread prepares and processes.
class ToneChain
{
public:
    ToneChain();
    ~ToneChain();

    // From audioDeviceAboutToStart, while no block runs. Allocates.
    void prepare (double sampleRate, int blockSize);

    // In place on channel 0; the result is the monitor signal scaled by the level.
    // Silence when the preset is off or before prepare. Allocates nothing, takes no lock.
    // A block whose result is not finite comes out silent, and the state is cleared for the next.
    void process (juce::AudioBuffer<float>& buffer) noexcept;

    // Message thread; takes effect at the start of the next process call.
    void setPreset (const juce::String& name);
    void setMonitorLevel (double level);
    // The noise gate's threshold in dBFS, clamped to [-96, 0]; -96 (the default) never closes.
    void setGateThreshold (double dB);

    // Clears all filter, oversampler and convolution state and selects preset 0.
    void reset();

    // The user's cabinet response as it runs: its length and rate.
    struct CabinetInUse
    {
        int samples = 0;
        double sampleRate = 0.0;
    };

    // Message thread: from now on, and across later prepares, every amplifier preset uses this
    // mono response (at responseRate) in place of its synthesised cabinet, made ready for the
    // device (see prepareUserCabinet) and crossfaded in. Nothing when the response is silent or
    // not finite: the cabinet in use stays. Without a running device the figures are those at
    // the response's own rate.
    std::optional<CabinetInUse> useCabinet (std::vector<float> response, double responseRate);
    // Message thread: back to the synthesised cabinets (crossfaded).
    void useSynthesisedCabinets();

private:
    void processDirect (float* x, int numSamples) noexcept;
    void clearPresetState() noexcept;
    AmpModel* modelFor (int presetId) noexcept;

    // One background thread for the cabinets of all presets; outlives them.
    juce::dsp::ConvolutionMessageQueue cabinetLoads;
    std::array<std::unique_ptr<AmpModel>, ampVoicings.size()> models;
    juce::dsp::IIR::Filter<float> directFilter;
    NoiseGate gate;
    CabinetSwitch cabinets;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> levelRamp { 0.0f };
    bool prepared = false;
    std::atomic<int> requestedPreset { 0 };
    std::atomic<float> monitorGain;
    std::atomic<float> gateThresholdDb { NoiseGate::lowestThresholdDb };
    int currentPreset = 0;
    int maxBlockSize = 0;

    // The user's response as given (empty: synthesised), and the rate prepare last ran at;
    // the message thread and prepare share them under the mutex, never the audio callback.
    std::mutex cabinetMutex;
    std::vector<float> userResponse;
    double userResponseRate = 0.0;
    double preparedRate = 0.0;
};

} // namespace larkpin
