#pragma once

#include <juce_core/juce_core.h>

#include <array>

namespace larkpin
{

// A bump of the cabinet curve: a Gaussian in log frequency, in dB.
struct CabinetBump
{
    float centreHz;
    float widthOctaves;
    float gainDb;
};

struct EarlyReflection
{
    float delayMs;
    float gain;
};

struct ReflectionSet
{
    std::array<EarlyReflection, 4> taps;
    int count;
};

// A synthesised loudspeaker cabinet, described by its magnitude response.
struct CabinetModel
{
    const char* name;
    std::array<CabinetBump, 7> bumps;
    int numBumps;
    float rollOffHz, rollOffExponent, rollOffDepthDb;
    float highPassHz, highPassOrder;
    float lowPassHz, lowPassOrder;
};

// The names of every synthesised cabinet, in table order.
juce::StringArray cabinetModelNames();

// The model of that name; any unknown name is "bass-vintage".
const CabinetModel& cabinetModelFromName (const juce::String& name);

// Names beginning with "guitar" use the guitar reflections, all others the bass ones.
const ReflectionSet& reflectionSetFromName (const juce::String& name);

// Linear magnitude of the model's response at frequencyHz (evaluated at 1 Hz or above).
double cabinetMagnitude (const CabinetModel& model, double frequencyHz);
double cabinetMagnitude (const juce::String& modelName, double frequencyHz);

} // namespace larkpin
