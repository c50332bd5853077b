#pragma once

#include <array>

namespace larkpin
{

// The constant voicing of one amplifier preset. Frequencies in Hz, gains of the
// equalisers in dB, everything else linear.
struct AmpVoicing
{
    int id;
    const char* cabinetModel;
    float inputHighPassHz;
    float lowShelfHz, lowShelfDb;
    float midPeakHz, midPeakDb, midPeakQ;
    float highShelfHz, highShelfDb;
    float preGain;
    float drive; // the shaper's steepness is drive + 1
    float bias;  // shaper offset, gives the asymmetry
    float dryMix, wetMix;
    float postHighPassHz;
    float postLowPassHz;
    float presencePeakHz, presencePeakDb, presencePeakQ;
    float outputGain;
};

// Q of both shelving filters (deliberately 0.707, not 1/sqrt 2).
inline constexpr float shelfQ = 0.707f;

// One row per amplifier preset, ids 2 … 6 in order.
inline constexpr std::array<AmpVoicing, 5> ampVoicings {{
    // id cabinet          inHP  lowShelf      midPeak              highShelf    pre    drive  bias    dry    wet    postHP postLP  presence            out
    { 2, "guitar-open",    58.f, 170.f,  1.5f, 820.f, -1.8f, 0.72f, 2700.f,  2.2f, 1.7f,  1.15f, 0.025f, 0.34f, 0.72f, 62.f, 9800.f, 3300.f, 1.4f, 0.75f, 0.55f },
    { 3, "guitar-closed",  64.f, 150.f, -1.2f, 760.f,  2.4f, 0.8f,  3100.f,  1.1f, 5.6f,  4.8f,  0.045f, 0.08f, 0.96f, 72.f, 8200.f, 2500.f, 1.2f, 0.9f,  0.29f },
    { 4, "guitar-lead",    72.f, 180.f, -2.1f, 950.f,  3.5f, 0.75f, 3400.f, -0.8f, 10.5f, 8.2f,  0.055f, 0.025f, 1.0f, 78.f, 7400.f, 1850.f, 2.5f, 0.82f, 0.2f  },
    { 5, "bass-modern",    28.f,  95.f,  3.2f, 620.f, -1.4f, 0.68f, 2400.f,  1.2f, 1.35f, 0.9f,  0.018f, 0.7f,  0.38f, 30.f, 7200.f, 1750.f, 1.3f, 0.8f,  0.68f },
    { 6, "bass-vintage",   27.f, 105.f,  3.8f, 720.f,  2.2f, 0.74f, 2600.f, -1.6f, 5.2f,  4.2f,  0.04f,  0.58f, 0.54f, 28.f, 5200.f, 1350.f, 2.1f, 0.86f, 0.39f },
}};

} // namespace larkpin
