/*
 * Tests the handling of user cabinet responses. Resampling must keep timing, pass-band level and
 * anti-alias rejection. Preparation must bring a response to the mean energy of the five
 * synthesised cabinets at the target rate, cut anything over one second with a short fade, and
 * refuse silent or non-finite input. The helpers measure energy, peak position and sine amplitude
 * in double precision, independently of the engine.
 */
#include "ToneTestSignals.h"

#include "tone/CabinetImpulse.h"
#include "tone/ImpulseResampler.h"
#include "tone/UserCabinet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace larkpin
{
namespace
{
// Sum of squares in double, compared against the cabinet energy target.
double energyOf (const std::vector<float>& x)
{
    double sum = 0.0;
    for (float s : x)
        sum += (double) s * s;
    return sum;
}

size_t peakIndex (const std::vector<float>& x)
{
    // Index of the largest magnitude. max_element keeps the first one on ties.
    return (size_t) (std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }) - x.begin());
}

// Amplitude of a sine of the frequency in x, by correlation over the middle half.
double amplitudeAt (const std::vector<float>& x, double frequency, double rate)
{
    // Only the middle half is used, so edge transients from the resampler's filter do not bias the
    // result.
    const size_t from = x.size() / 4, to = 3 * x.size() / 4;
    std::complex<double> sum = 0.0;
    for (size_t n = from; n < to; ++n)
        sum += (double) x[n] * std::polar (1.0, -2.0 * test::pi * frequency * (double) n / rate);
    // A real sine of amplitude A correlates to about A/2 per sample, so 2|sum|/N recovers A.
    return 2.0 * std::abs (sum) / (double) (to - from);
}

TEST (ImpulseResampler, KeepsDelaysAndThePassBand)
{
    struct Case
    {
        double from, to;
    };
    // The cases cover upsampling, downsampling, halving, and more than doubling.
    for (const auto& c : { Case { 44100.0, 48000.0 }, Case { 48000.0, 44100.0 }, Case { 96000.0, 48000.0 }, Case { 22050.0, 48000.0 } })
    {
        SCOPED_TRACE (std::to_string ((int) c.from) + " -> " + std::to_string ((int) c.to));

        // An impulse about 10 ms in stays where it was in time; the length scales with the rates.
        std::vector<float> impulse ((size_t) c.from / 10, 0.0f);
        // Lengths are from/10 (100 ms) with the impulse at from/100 (10 ms). For 44100 to 48000,
        // this expects ceil(4410 * 48000 / 44100) = 4800 samples with the peak at lround(441 *
        // 48000 / 44100) = 480. The 1e-9 stops a ratio that lands exactly on an integer from
        // rounding up.
        const size_t at = (size_t) c.from / 100;
        impulse[at] = 1.0f;
        const auto moved = resampleImpulse (impulse, c.from, c.to);
        EXPECT_EQ (moved.size(), (size_t) std::ceil ((double) impulse.size() * c.to / c.from - 1e-9));
        EXPECT_EQ (peakIndex (moved), (size_t) std::lround ((double) at * c.to / c.from));

        // A 1 kHz sine (inside both pass bands) keeps its level within 0.05 dB.
        const auto sine = test::sine ((int) c.from / 5, 1000.0, c.from, 0.5f);
        const auto resampled = resampleImpulse (sine, c.from, c.to);
        EXPECT_NEAR (test::toDb (amplitudeAt (resampled, 1000.0, c.to) / 0.5), 0.0, 0.05);
    }

    // Going down, what lies above the new Nyquist frequency is removed.
    const auto high = test::sine (19200, 30000.0, 96000.0, 0.5f);
    const auto down = resampleImpulse (high, 96000.0, 48000.0);
    double peak = 0.0;
    for (size_t n = down.size() / 4; n < 3 * down.size() / 4; ++n)
        peak = std::max (peak, (double) std::abs (down[n]));
    EXPECT_LT (test::toDb (peak / 0.5), -50.0);

    const std::vector<float> same { 0.1f, -0.2f, 0.3f };
    // Equal rates must return the samples unchanged.
    EXPECT_EQ (resampleImpulse (same, 48000.0, 48000.0), same);
}

TEST (UserCabinet, BroughtToTheSynthesisedCabinetsLoudness)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        double sum = 0.0;
        for (const char* name : { "guitar-open", "guitar-closed", "guitar-lead", "bass-modern", "bass-vintage" })
        {
            const auto h = buildCabinetImpulse (name, rate);
            for (int n = 0; n < h.getNumSamples(); ++n)
                sum += (double) h.getSample (0, n) * h.getSample (0, n);
        }
        // The target is the mean energy of the five synthesised cabinets at this rate, recomputed
        // here from their impulses.
        const double target = sum / 5.0;
        EXPECT_NEAR (synthesisedCabinetEnergy (rate), target, 1e-9 * target) << rate;

        // A loud and a quiet response come out equally loud, with their shapes kept.
        for (float gain : { 1.0f, 0.001f })
        {
            // Two taps 1000 times apart in level must reach the same energy. At 48 kHz no
            // resampling happens, so the tap ratio and the leading zero are kept exactly.
            std::vector<float> h (2400, 0.0f);
            h[100] = gain;
            h[300] = -0.5f * gain;
            const auto ready = prepareUserCabinet (h, 48000.0, rate);
            EXPECT_NEAR (energyOf (ready), target, 1e-5 * target) << rate << " " << gain;
            if (rate == 48000.0)
            {
                EXPECT_NEAR (ready[300] / ready[100], -0.5, 1e-6);
                EXPECT_EQ (ready[0], 0.0f);
            }
        }
    }
}

TEST (UserCabinet, LongerThanASecondIsCutWithAFade)
{
    // Three seconds at 44.1 kHz would resample to 144000 samples, so one second at the target rate
    // (48000) is kept.
    const auto h = test::noise (3 * 44100, 0.5f, 3);
    const auto ready = prepareUserCabinet (h, 44100.0, 48000.0);
    ASSERT_EQ (ready.size(), 48000u);
    EXPECT_EQ (ready.back(), 0.0f) << "faded to nothing at the cut";
    // The fade covers the last 10 ms only.
    double before = 0.0, fade = 0.0;
    // The 520 samples just before the last 480 (10 ms at 48 kHz) are unfaded. A fade averaging
    // half level over 480 samples gives a ratio of about 240/520 ≈ 0.46, inside 0.35..0.65.
    for (size_t n = 47000; n < 47520; ++n)
        before += std::abs (ready[n]);
    for (size_t n = 47520; n < 48000; ++n)
        fade += std::abs (ready[n]);
    EXPECT_NEAR (fade / before, 0.5, 0.15);
}

TEST (UserCabinet, SilentOrNotFiniteResponsesAreRefused)
{
    // Empty, all-zero, NaN, infinite and a lone 1e-7 tap must all yield an empty vector.
    std::vector<float> nan (100, 0.0f), infinite (100, 0.0f), tiny (100, 0.0f);
    nan[3] = std::numeric_limits<float>::quiet_NaN();
    infinite[3] = std::numeric_limits<float>::infinity();
    tiny[3] = 1e-7f;
    for (const auto& h : { std::vector<float>(), std::vector<float> (100, 0.0f), nan, infinite, tiny })
        EXPECT_TRUE (prepareUserCabinet (h, 48000.0, 48000.0).empty());
}

} // namespace
} // namespace larkpin
