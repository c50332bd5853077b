/*
 * Holds the fixed table of synthesised cabinets and their two reflection sets, looks them up by
 * name, and evaluates a cabinet's magnitude at one frequency. The curve sums, in dB, Gaussian
 * bumps in log frequency and a smooth roll-off step. That sum is then converted to linear gain and
 * multiplied by high-pass and low-pass magnitudes of Butterworth shape. Model lookup is an exact
 * match falling back to the last row, while the reflection set depends only on the name's prefix.
 */
#include "tone/CabinetModel.h"

#include <cmath>

namespace larkpin
{
namespace
{
// Each row holds name, bumps, numBumps, then roll-off Hz, exponent and depth in dB, high-pass Hz
// and order, low-pass Hz and order. Bumps past numBumps are zero-initialised and never read.
constexpr std::array<CabinetModel, 5> cabinetModels {{
    { "guitar-open",
      {{ { 75.f, 0.22f, 3.5f }, { 410.f, 0.42f, -3.4f }, { 1600.f, 0.42f, 1.1f }, { 2350.f, 0.46f, 4.8f },
         { 3000.f, 0.3f, 8.4f }, { 3800.f, 0.32f, 9.2f }, { 4850.f, 0.36f, 4.2f } }},
      7, 6400.f, 2.2f, -3.2f, 66.f, 3.f, 10000.f, 4.f },
    { "guitar-closed",
      {{ { 105.f, 0.35f, 2.7f }, { 420.f, 0.52f, 1.5f }, { 760.f, 0.5f, -2.f }, { 1650.f, 0.42f, 4.f },
         { 2450.f, 0.34f, 5.8f }, { 4500.f, 0.28f, 7.f } }},
      6, 5900.f, 2.6f, -5.5f, 72.f, 3.f, 8500.f, 4.f },
    { "guitar-lead",
      {{ { 115.f, 0.42f, 2.f }, { 520.f, 0.55f, -1.2f }, { 1250.f, 0.48f, 3.4f }, { 2300.f, 0.38f, 6.2f },
         { 3900.f, 0.32f, 3.3f } }},
      5, 5100.f, 2.8f, -7.2f, 76.f, 3.f, 7600.f, 4.f },
    { "bass-modern",
      {{ { 52.f, 0.35f, 3.f }, { 105.f, 0.52f, 2.2f }, { 430.f, 0.52f, -1.5f }, { 950.f, 0.55f, 1.f },
         { 2200.f, 0.45f, 3.6f } }},
      5, 4300.f, 2.4f, -3.2f, 31.f, 2.8f, 7600.f, 3.7f },
    { "bass-vintage",
      {{ { 48.f, 0.34f, 3.4f }, { 115.f, 0.5f, 2.8f }, { 380.f, 0.58f, 1.1f }, { 760.f, 0.48f, -1.8f },
         { 1500.f, 0.48f, 2.2f } }},
      5, 2600.f, 2.7f, -7.2f, 29.f, 2.8f, 4800.f, 4.2f },
}};

// Each tap is {delay ms, gain}; count limits the taps used, so the bass set's unlisted fourth tap
// stays zero.
constexpr ReflectionSet guitarReflections { {{ { 0.58f, -0.026f }, { 1.15f, 0.02f }, { 2.35f, -0.012f }, { 4.2f, 0.008f } }}, 4 };
constexpr ReflectionSet bassReflections { {{ { 0.72f, 0.02f }, { 1.6f, -0.015f }, { 3.4f, 0.009f } }}, 3 };
} // namespace

juce::StringArray cabinetModelNames()
{
    juce::StringArray names;
    for (const auto& model : cabinetModels)
        names.add (model.name);
    return names;
}

const CabinetModel& cabinetModelFromName (const juce::String& name)
{
    for (const auto& model : cabinetModels)
        if (name == model.name)
            return model;

    // Any name not in the table falls back to the last row, bass-vintage.
    return cabinetModels.back();
}

const ReflectionSet& reflectionSetFromName (const juce::String& name)
{
    return name.startsWith ("guitar") ? guitarReflections : bassReflections;
}

double cabinetMagnitude (const CabinetModel& model, double frequencyHz)
{
    // Clamping to 1 Hz keeps log2 finite at bin 0, where the frequency is 0.
    const double x = std::max (1.0, frequencyHz);

    double dB = 0.0;
    for (int i = 0; i < model.numBumps; ++i)
    {
        const auto& bump = model.bumps[(size_t) i];
        // E.g. guitar-open's 3000 Hz bump (0.3 octaves, 8.4 dB) at 3600 Hz: log2(1.2)/0.3 ≈ 0.877,
        // adding 8.4·exp(-0.385) ≈ 5.7 dB.
        const double octaves = std::log2 (x / bump.centreHz) / bump.widthOctaves;
        dB += bump.gainDb * std::exp (-0.5 * octaves * octaves);
    }

    // r/(r+1) runs from 0 well below rollOffHz to 1 well above it and is 1/2 at it. So guitar-open
    // is 1.6 dB down at 6400 Hz and tends to -3.2 dB above.
    const double r = std::pow (x / model.rollOffHz, (double) model.rollOffExponent);
    dB += model.rollOffDepthDb * r / (r + 1.0);

    const double h = std::pow (x / model.highPassHz, (double) model.highPassOrder);
    const double l = std::pow (x / model.lowPassHz, (double) model.lowPassOrder);

    // h/sqrt(h²+1) is a high-pass of order highPassOrder, 3 dB down at highPassHz; 1/sqrt(l²+1) is
    // the matching low-pass.
    return std::pow (10.0, dB / 20.0) * h / std::sqrt (h * h + 1.0) / std::sqrt (l * l + 1.0);
}

double cabinetMagnitude (const juce::String& modelName, double frequencyHz)
{
    return cabinetMagnitude (cabinetModelFromName (modelName), frequencyHz);
}

} // namespace larkpin
