#include "tone/ToneChain.h"

#include "playback/FiniteSamples.h"
#include "tone/SoftClip.h"
#include "tone/TonePreset.h"
#include "tone/UserCabinet.h"

#include <cmath>

namespace larkpin
{
namespace
{
constexpr float directHighPassHz = 25.0f;
constexpr float directGain = 0.72f;
constexpr double levelRampSeconds = 0.012;
constexpr double defaultMonitorLevel = 35.0;
// Below this a device is the placeholder of a host without one: responses wait for a real rate.
constexpr double lowestDeviceRate = 8000.0;
} // namespace

ToneChain::ToneChain()
    : monitorGain (monitorGainFromLevel (defaultMonitorLevel))
{
    for (size_t i = 0; i < models.size(); ++i)
        models[i] = std::make_unique<AmpModel> (ampVoicings[i], cabinetLoads);
}

ToneChain::~ToneChain() = default;

void ToneChain::prepare (double sampleRate, int blockSize)
{
    directFilter.coefficients = juce::dsp::IIR::Coefficients<float>::makeHighPass (sampleRate, designFrequency (directHighPassHz, sampleRate));
    directFilter.reset();

    for (auto& model : models)
        model->prepare (sampleRate, blockSize);

    gate.prepare (sampleRate);

    {
        std::lock_guard<std::mutex> lock (cabinetMutex);
        preparedRate = sampleRate;
        const bool ready = ! userResponse.empty() && sampleRate >= lowestDeviceRate;
        cabinets.prepare (sampleRate, blockSize, ready ? prepareUserCabinet (userResponse, userResponseRate, sampleRate) : std::vector<float>());
    }

    levelRamp.reset ((int) std::floor (sampleRate * levelRampSeconds));
    levelRamp.setCurrentAndTargetValue (monitorGain.load());

    maxBlockSize = std::max (1, blockSize);
    prepared = true;
    reset();
}

void ToneChain::reset()
{
    directFilter.reset();
    gate.reset();
    cabinets.reset();
    for (auto& model : models)
        model->reset();
    currentPreset = off;
}

std::optional<ToneChain::CabinetInUse> ToneChain::useCabinet (std::vector<float> response, double responseRate)
{
    std::lock_guard<std::mutex> lock (cabinetMutex);
    const double rate = preparedRate >= lowestDeviceRate ? preparedRate : responseRate;
    const auto ready = prepareUserCabinet (response, responseRate, rate);
    if (ready.empty())
        return std::nullopt;

    userResponse = std::move (response);
    userResponseRate = responseRate;
    if (preparedRate >= lowestDeviceRate)
        cabinets.post (ready);
    return CabinetInUse { (int) ready.size(), rate };
}

void ToneChain::useSynthesisedCabinets()
{
    std::lock_guard<std::mutex> lock (cabinetMutex);
    userResponse.clear();
    userResponseRate = 0.0;
    if (preparedRate >= lowestDeviceRate)
        cabinets.post ({});
}

void ToneChain::setPreset (const juce::String& name)
{
    requestedPreset.store (presetFromName (name));
}

void ToneChain::setMonitorLevel (double level)
{
    monitorGain.store (monitorGainFromLevel (level));
}

void ToneChain::setGateThreshold (double dB)
{
    const double t = std::isnan (dB) ? NoiseGate::lowestThresholdDb : dB;
    gateThresholdDb.store (static_cast<float> (juce::jlimit<double> (NoiseGate::lowestThresholdDb, NoiseGate::highestThresholdDb, t)));
}

AmpModel* ToneChain::modelFor (int presetId) noexcept
{
    for (auto& model : models)
        if (model->id() == presetId)
            return model.get();
    return nullptr;
}

void ToneChain::processDirect (float* x, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
        x[i] = softClip (directFilter.processSample (x[i])) * directGain;
}

void ToneChain::process (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! prepared || buffer.getNumChannels() < 1)
    {
        buffer.clear();
        return;
    }

    juce::ScopedNoDenormals noDenormals;

    const int p = requestedPreset.load();
    if (p != currentPreset)
    {
        // A newly selected preset starts from silence, not from the tail of its last run.
        currentPreset = p;
        clearPresetState();
    }

    levelRamp.setTargetValue (finiteOrZero (monitorGain.load()));

    if (currentPreset == off)
    {
        buffer.clear();
        return;
    }

    auto* x = buffer.getWritePointer (0);
    const int numSamples = buffer.getNumSamples();

    if (currentPreset == direct)
    {
        processDirect (x, numSamples);
    }
    else if (auto* model = modelFor (currentPreset))
    {
        // The gate listens to the input as the player set its gain, before any drive
        // raises the hiss along with the notes.
        gate.setThresholdDb (gateThresholdDb.load());
        gate.process (x, numSamples);

        // The caller never passes more than the prepared block size; chunking keeps an
        // oversized buffer from overrunning the prepared buffers without changing the result.
        for (int start = 0; start < numSamples; start += maxBlockSize)
        {
            const int length = std::min (maxBlockSize, numSamples - start);
            model->processBeforeCabinet (x + start, length);
            cabinets.process (x + start, length, *model);
            model->processAfterCabinet (x + start, length);
        }
    }

    for (int i = 0; i < numSamples; ++i)
        x[i] *= levelRamp.getNextValue();

    // A NaN or infinity stays in filter, oversampler and convolution state for good: drop this
    // block and start the next one from silence.
    if (! allFinite (x, numSamples))
    {
        clearPresetState();
        levelRamp.setCurrentAndTargetValue (finiteOrZero (monitorGain.load()));
        buffer.clear();
    }
}

void ToneChain::clearPresetState() noexcept
{
    directFilter.reset();
    gate.reset();
    cabinets.reset();
    if (auto* model = modelFor (currentPreset))
        model->reset();
}

} // namespace larkpin
