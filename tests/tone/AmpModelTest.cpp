/*
 * Tests the amplifier model in three ways. The voicing table is checked against fixed values. The
 * chain's small-signal response is compared with a prediction built from its filter designs, the
 * shaper's slope at zero, the oversampler round trip and the cabinet impulse. Loud inputs are
 * checked for saturation. The oversampler is measured on its own and multiplied into the
 * prediction, so its filters' effect on the sum of dry and wet paths is included.
 */
#include "ToneTestSignals.h"

#include "tone/AmpVoicing.h"
#include "tone/CabinetImpulse.h"
#include "tone/ToneChain.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace larkpin
{
namespace
{
using test::dtft;
using test::toDb;
using Complex = std::complex<double>;

TEST (AmpVoicing, TableHoldsTheVoicingSheet)
{
    // Rows follow the table's order, and the nineteen values follow the order of fields below.
    const struct { int id; const char* cabinet; std::array<double, 19> values; } sheet[] = {
        { 2, "guitar-open",   { 58, 170, 1.5, 820, -1.8, 0.72, 2700, 2.2, 1.7, 1.15, 0.025, 0.34, 0.72, 62, 9800, 3300, 1.4, 0.75, 0.55 } },
        { 3, "guitar-closed", { 64, 150, -1.2, 760, 2.4, 0.8, 3100, 1.1, 5.6, 4.8, 0.045, 0.08, 0.96, 72, 8200, 2500, 1.2, 0.9, 0.29 } },
        { 4, "guitar-lead",   { 72, 180, -2.1, 950, 3.5, 0.75, 3400, -0.8, 10.5, 8.2, 0.055, 0.025, 1.0, 78, 7400, 1850, 2.5, 0.82, 0.2 } },
        { 5, "bass-modern",   { 28, 95, 3.2, 620, -1.4, 0.68, 2400, 1.2, 1.35, 0.9, 0.018, 0.7, 0.38, 30, 7200, 1750, 1.3, 0.8, 0.68 } },
        { 6, "bass-vintage",  { 27, 105, 3.8, 720, 2.2, 0.74, 2600, -1.6, 5.2, 4.2, 0.04, 0.58, 0.54, 28, 5200, 1350, 2.1, 0.86, 0.39 } },
    };

    ASSERT_EQ (ampVoicings.size(), std::size (sheet));
    for (size_t i = 0; i < ampVoicings.size(); ++i)
    {
        const auto& v = ampVoicings[i];
        const auto& row = sheet[i];
        EXPECT_EQ (v.id, row.id);
        EXPECT_STREQ (v.cabinetModel, row.cabinet);
        const float fields[] = { v.inputHighPassHz, v.lowShelfHz, v.lowShelfDb, v.midPeakHz, v.midPeakDb, v.midPeakQ,
                                 v.highShelfHz, v.highShelfDb, v.preGain, v.drive, v.bias, v.dryMix, v.wetMix,
                                 v.postHighPassHz, v.postLowPassHz, v.presencePeakHz, v.presencePeakDb, v.presencePeakQ,
                                 v.outputGain };
        // Both sides are compared as float, the type the table holds, so exact equality is
        // expected.
        for (size_t f = 0; f < row.values.size(); ++f)
            EXPECT_EQ (fields[f], (float) row.values[f]) << "preset " << row.id << " field " << f;
    }
}

// Frequency response of a designed biquad, from its normalised coefficients.
Complex response (const juce::dsp::IIR::Coefficients<float>::Ptr& c, double f, double sampleRate)
{
    // The raw coefficients are b0, b1, b2, a1, a2, already divided by a0, so the denominator
    // starts with 1.
    const float* k = c->getRawCoefficients();
    // z1 is e^(−iω) with ω = 2πf/fs, and z2 is its square.
    const Complex z1 = std::polar (1.0, -2 * test::pi * f / sampleRate);
    const Complex z2 = z1 * z1;
    return ((double) k[0] + (double) k[1] * z1 + (double) k[2] * z2) / (1.0 + (double) k[3] * z1 + (double) k[4] * z2);
}

// The amplifier is linear for tiny signals: input equaliser, then the dry signal plus the
// oversampled shaper at its slope at zero, the cabinet, the output equaliser and the gains.
// The prediction is assembled from the designs, the shaper's formula and the cabinet
// response; the chain is measured from its very first blocks after prepare, so it also
// shows the cabinet is in place from the start.
TEST (AmpModel, SmallSignalResponseMatchesItsParts)
{
    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    const double fs = 48000.0;
    const int block = 256;
    const int length = 32 * block;
    const float amplitude = 1e-5f;

    // The oversampler round trip, measured on its own.
    juce::dsp::Oversampling<float> oversampler (1, 2, juce::dsp::Oversampling<float>::filterHalfBandPolyphaseIIR, true, true);
    oversampler.initProcessing (block);
    oversampler.reset();
    std::vector<float> roundTrip ((size_t) length, 0.0f);
    // A unit impulse sent up and down gives the round trip's impulse response, which dtft later
    // turns into a frequency response.
    roundTrip[0] = 1.0f;
    for (int start = 0; start < length; start += block)
    {
        float* channels[] = { roundTrip.data() + start };
        juce::dsp::AudioBlock<float> audio (channels, 1, (size_t) block);
        oversampler.processSamplesUp (audio);
        oversampler.processSamplesDown (audio);
    }

    for (const auto& v : ampVoicings)
    {
        ToneChain chain;
        chain.setMonitorLevel (100.0);
        chain.prepare (fs, block);
        // Maps each voicing id to a preset name by index; indices 0 and 1 hold empty names because
        // the ids start at 2.
        chain.setPreset (juce::String (std::array { "", "", "guitar-clean", "guitar-crunch", "guitar-lead", "bass-clean", "bass-drive" }[(size_t) v.id]));

        std::vector<float> measured ((size_t) length, 0.0f);
        // An amplitude of 1e-5 keeps the shaper in its linear region, so the whole chain acts as a
        // linear filter.
        measured[0] = amplitude;
        test::processInBlocks (chain, measured, block);

        const auto gain = [] (double dB) { return (float) std::pow (10.0, dB / 20.0); };
        const Coefficients::Ptr input[] = {
            Coefficients::makeHighPass (fs, v.inputHighPassHz),
            Coefficients::makeLowShelf (fs, v.lowShelfHz, 0.707f, gain (v.lowShelfDb)),
            Coefficients::makePeakFilter (fs, v.midPeakHz, v.midPeakQ, gain (v.midPeakDb)),
            Coefficients::makeHighShelf (fs, v.highShelfHz, 0.707f, gain (v.highShelfDb)),
        };
        const Coefficients::Ptr output[] = {
            Coefficients::makeHighPass (fs, v.postHighPassHz),
            Coefficients::makePeakFilter (fs, v.presencePeakHz, v.presencePeakQ, gain (v.presencePeakDb)),
            Coefficients::makeLowPass (fs, v.postLowPassHz),
        };

        // The shaper's slope at zero. With k = drive + 1 and bias b, the shaper is treated as
        // tanh((x + b)k) minus d = tanh(bk), divided by m, the larger swing at x = ±1. Its
        // derivative at 0 is then k(1 − d²)/m; for guitar-open (drive 1.7, bias 0.025) that is
        // about 2.54.
        const double k = v.drive + 1.0, b = v.bias, d = std::tanh (b * k);
        const double m = std::max (std::abs (std::tanh ((b - 1) * k) - d), std::abs (std::tanh ((b + 1) * k) - d));
        const double shaperSlope = k * (1 - d * d) / m;

        const auto cabinet = buildCabinetImpulse (v.cabinetModel, fs);

        for (double f : { 60.0, 120.0, 250.0, 500.0, 1000.0, 2000.0, 3000.0, 4000.0, 6000.0, 9000.0, 14000.0 })
        {
            // The stages multiply in chain order: input filters, dry plus wet path, cabinet,
            // output filters.
            Complex predicted = v.outputGain * 0.8;
            for (const auto& c : input)
                predicted *= response (c, f, fs);
            // Dry and wet are added as complex responses, so the oversampler's phase affects the
            // magnitude of the sum.
            predicted *= (double) v.dryMix + (double) v.wetMix * v.preGain * shaperSlope * dtft (roundTrip.data(), length, f, fs);
            predicted *= dtft (cabinet.getReadPointer (0), cabinet.getNumSamples(), f, fs);
            for (const auto& c : output)
                predicted *= response (c, f, fs);

            // Dividing by the input amplitude turns the output into a transfer function comparable
            // with the prediction, within 0.2 dB at each frequency.
            const Complex actual = dtft (measured.data(), length, f, fs) / (double) amplitude;
            EXPECT_NEAR (toDb (std::abs (actual)), toDb (std::abs (predicted)), 0.2) << "preset " << v.id << " at " << f << " Hz";
        }
    }
}

TEST (AmpModel, DrivenPresetsSaturate)
{
    // Doubling a loud input barely raises a driven preset's output, while the clean bass
    // preset, mostly dry, follows the input closely.
    const auto outputRms = [] (const char* preset, float amplitude)
    {
        ToneChain chain;
        chain.setMonitorLevel (100.0);
        chain.prepare (48000.0, 256);
        chain.setPreset (preset);
        // The RMS is taken from sample 24000 on and divided by 24000, which skips the chain's
        // start-up.
        auto x = test::sine (48000, 220, 48000.0, amplitude);
        test::processInBlocks (chain, x, 256);
        double sum = 0;
        for (size_t n = 24000; n < x.size(); ++n)
            sum += (double) x[n] * x[n];
        return std::sqrt (sum / 24000);
    };

    // Doubling the input adds 6.02 dB. The driven presets must rise by less than 1.5 or 2.5 dB,
    // and the clean bass by more than 5.
    EXPECT_LT (toDb (outputRms ("guitar-lead", 0.6f) / outputRms ("guitar-lead", 0.3f)), 1.5);
    EXPECT_LT (toDb (outputRms ("guitar-crunch", 0.6f) / outputRms ("guitar-crunch", 0.3f)), 2.5);
    EXPECT_GT (toDb (outputRms ("bass-clean", 0.2f) / outputRms ("bass-clean", 0.1f)), 5.0);
}

} // namespace
} // namespace larkpin
