/*
 * Tests the cabinet models. The magnitude curve is checked against ReferenceCabinet, an
 * independent evaluation of the same formula, and unknown names must fall back to one model. It
 * also checks that reflection delays round correctly and that reflections are copied in a single
 * pass. The built impulse must be minimum phase, normalised and faded. The impulse tests compare
 * DTFT magnitudes of the 2048-sample response with the reference, starting from the lowest
 * frequency the FFT grid resolves.
 */
#include "ToneTestSignals.h"

#include "tone/CabinetImpulse.h"
#include "tone/CabinetModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace larkpin
{
namespace
{
using test::dtft;
using test::toDb;

// The cabinet curves, typed in from the voicing sheet and evaluated directly.
struct ReferenceCabinet
{
    const char* name;
    std::vector<std::array<double, 3>> bumps; // centre Hz, width octaves, gain dB
    double rollOffHz, rollOffExponent, rollOffDepthDb;
    double highPassHz, highPassOrder, lowPassHz, lowPassOrder;

    // A sum of Gaussian bumps in log2 frequency, in dB, plus a smooth step of rollOffDepthDb
    // around rollOffHz, then high- and low-pass magnitudes of the given orders. Frequencies below
    // 1 Hz are evaluated at 1 Hz.
    double magnitude (double f) const
    {
        const double x = std::max (1.0, f);
        double dB = 0;
        for (const auto& [centre, width, gain] : bumps)
            dB += gain * std::exp (-0.5 * std::pow (std::log2 (x / centre) / width, 2.0));
        const double r = std::pow (x / rollOffHz, rollOffExponent);
        // r/(r+1) rises from 0 to 1, reaching half of rollOffDepthDb at rollOffHz.
        dB += rollOffDepthDb * r / (r + 1);
        const double h = std::pow (x / highPassHz, highPassOrder);
        const double l = std::pow (x / lowPassHz, lowPassOrder);
        // h/√(h²+1) is a high pass of order highPassOrder and gives 1/√2, −3 dB, at highPassHz;
        // 1/√(l²+1) works the same way for the low pass.
        return std::pow (10.0, dB / 20) * h / std::sqrt (h * h + 1) / std::sqrt (l * l + 1);
    }
};

const std::vector<ReferenceCabinet>& referenceCabinets()
{
    static const std::vector<ReferenceCabinet> cabinets {
        { "guitar-open", { { 75, 0.22, 3.5 }, { 410, 0.42, -3.4 }, { 1600, 0.42, 1.1 }, { 2350, 0.46, 4.8 }, { 3000, 0.3, 8.4 }, { 3800, 0.32, 9.2 }, { 4850, 0.36, 4.2 } },
          6400, 2.2, -3.2, 66, 3, 10000, 4 },
        { "guitar-closed", { { 105, 0.35, 2.7 }, { 420, 0.52, 1.5 }, { 760, 0.5, -2 }, { 1650, 0.42, 4 }, { 2450, 0.34, 5.8 }, { 4500, 0.28, 7 } },
          5900, 2.6, -5.5, 72, 3, 8500, 4 },
        { "guitar-lead", { { 115, 0.42, 2 }, { 520, 0.55, -1.2 }, { 1250, 0.48, 3.4 }, { 2300, 0.38, 6.2 }, { 3900, 0.32, 3.3 } },
          5100, 2.8, -7.2, 76, 3, 7600, 4 },
        { "bass-modern", { { 52, 0.35, 3 }, { 105, 0.52, 2.2 }, { 430, 0.52, -1.5 }, { 950, 0.55, 1 }, { 2200, 0.45, 3.6 } },
          4300, 2.4, -3.2, 31, 2.8, 7600, 3.7 },
        { "bass-vintage", { { 48, 0.34, 3.4 }, { 115, 0.5, 2.8 }, { 380, 0.58, 1.1 }, { 760, 0.48, -1.8 }, { 1500, 0.48, 2.2 } },
          2600, 2.7, -7.2, 29, 2.8, 4800, 4.2 },
    };
    return cabinets;
}

double lowestResolvedHz (double sampleRate)
{
    // Seven bins of the FFT grid: at 48 kHz with 4096 points, 7 × 48000 / 4096 ≈ 82 Hz.
    return 7.0 * sampleRate / cabinetFftSize;
}

// Includes 0 Hz and frequencies near the models' bumps and roll-offs, up to 23 kHz.
const double frequencies[] = { 0, 20, 48, 75, 110, 250, 410, 760, 1000, 1600, 2350, 3000, 3800, 4850, 6400, 9000, 15000, 23000 };

TEST (CabinetMagnitude, MatchesTheDirectEvaluationOfEveryModel)
{
    for (const auto& reference : referenceCabinets())
        for (double f : frequencies)
            EXPECT_NEAR (cabinetMagnitude (reference.name, f) / reference.magnitude (f), 1.0, 1e-6)
                << reference.name << " at " << f << " Hz";
}

TEST (CabinetMagnitude, ZeroHertzIsEvaluatedAtOneHertz)
{
    // At 1 Hz the guitar-open high pass (66 Hz, order 3) dominates, giving (1/66)³ ≈ 3.48e-6.
    EXPECT_NEAR (cabinetMagnitude ("guitar-open", 0.0), std::pow (1.0 / 66, 3), 1e-8);
    EXPECT_NEAR (cabinetMagnitude ("guitar-open", 0.0), 3.5e-6, 0.1e-6);
    EXPECT_LT (cabinetMagnitude ("guitar-open", 0.0), 0.00001); // below the synthesis floor

    // For bass-vintage the high pass (29 Hz, order 2.8) gives (1/29)^2.8 ≈ 8.05e-5, which lies
    // above the floor.
    EXPECT_NEAR (cabinetMagnitude ("bass-vintage", 0.0), 8.06e-5, 0.05e-5);
    EXPECT_GT (cabinetMagnitude ("bass-vintage", 0.0), 0.00001);
}

TEST (CabinetMagnitude, UnknownModelsAreBassVintage)
{
    // A case change, a prefix, a suffix and the empty name each give exactly the bass-vintage
    // curve.
    for (const char* name : { "", "Guitar-Open", "bass", "guitar-closed-2" })
        for (double f : { 30.0, 700.0, 5000.0 })
            EXPECT_EQ (cabinetMagnitude (name, f), cabinetMagnitude ("bass-vintage", f)) << name;
}

TEST (CabinetReflections, DelaysRoundToTheNearestSample)
{
    // Both rates use the same millisecond delays, so the lists differ only in rounding.
    const struct { double sampleRate; std::vector<int> guitar, bass; } cases[] = {
        { 48000.0, { 28, 55, 113, 202 }, { 35, 77, 163 } },
        { 44100.0, { 26, 51, 104, 185 }, { 32, 71, 150 } },
    };

    for (const auto& c : cases)
    {
        for (auto [name, expected] : { std::pair { "guitar-open", c.guitar }, std::pair { "bass-modern", c.bass } })
        {
            const auto& set = reflectionSetFromName (name);
            ASSERT_EQ (set.count, (int) expected.size()) << name;
            for (int i = 0; i < set.count; ++i)
                EXPECT_EQ (reflectionDelaySamples (set.taps[(size_t) i].delayMs, c.sampleRate), expected[(size_t) i])
                    << name << " at " << c.sampleRate;
        }
    }

    // Halves go to the even neighbour.
    EXPECT_EQ (reflectionDelaySamples (2.5f, 1000.0), 2);
    EXPECT_EQ (reflectionDelaySamples (3.5f, 1000.0), 4);
}

TEST (CabinetReflections, EveryReflectionCopiesTheUnreflectedResponse)
{
    // On a unit impulse each reflection must appear once, at its delay with its gain; a
    // reflection that read already-reflected samples would add echoes of echoes.
    std::vector<float> h (cabinetImpulseLength, 0.0f);
    h[0] = 1.0f;
    // On a unit impulse each tap should leave exactly its gain at its delay; an echo of an echo
    // would show as extra nonzero samples.
    addEarlyReflections (h.data(), (int) h.size(), reflectionSetFromName ("guitar-open"), 48000.0);

    std::vector<float> expected (cabinetImpulseLength, 0.0f);
    expected[0] = 1.0f;
    // The guitar-open gains at the 48 kHz delays from the rounding test.
    expected[28] = -0.026f;
    expected[55] = 0.02f;
    expected[113] = -0.012f;
    expected[202] = 0.008f;

    for (int n = 0; n < cabinetImpulseLength; ++n)
        EXPECT_FLOAT_EQ (h[(size_t) n], expected[(size_t) n]) << "sample " << n;

    // Reflections beyond the response are dropped.
    std::vector<float> shortResponse (20, 1.0f);
    addEarlyReflections (shortResponse.data(), 20, reflectionSetFromName ("guitar-open"), 48000.0);
    for (float s : shortResponse)
        EXPECT_EQ (s, 1.0f);
}

TEST (CabinetImpulse, MinimumPhaseResponseHasTheModelsMagnitude)
{
    for (double sampleRate : { 44100.0, 48000.0 })
    {
        for (const auto& reference : referenceCabinets())
        {
            // Only the minimum-phase stage, without reflections, fade or normalisation, so it
            // should match the reference within 0.5 dB.
            const auto response = minimumPhaseCabinetImpulse (cabinetModelFromName (reference.name), sampleRate);
            ASSERT_EQ (response.getNumSamples(), cabinetImpulseLength);
            const float* h = response.getReadPointer (0);

            // Check from a few bins of the 4096-point grid up, where the curve is above the
            // synthesis floor; below that the 2048-sample response cannot resolve it.
            for (double f = lowestResolvedHz (sampleRate); f < 0.45 * sampleRate; f *= 1.1)
            {
                const double expectedDb = toDb (reference.magnitude (f));
                if (expectedDb < -60.0)
                    continue;
                EXPECT_NEAR (toDb (std::abs (dtft (h, cabinetImpulseLength, f, sampleRate))), expectedDb, 0.5)
                    << reference.name << " at " << f << " Hz, rate " << sampleRate;
            }
        }
    }
}

TEST (CabinetImpulse, MinimumPhaseResponseIsFrontLoaded)
{
    // Among all responses with one magnitude the minimum-phase one has the most energy in
    // every leading segment; compare with the zero-phase response of the same curve,
    // centred in the window.
    constexpr int N = cabinetImpulseLength;
    const double sampleRate = 48000.0;
    for (const auto& reference : referenceCabinets())
    {
        const auto response = minimumPhaseCabinetImpulse (cabinetModelFromName (reference.name), sampleRate);
        const float* h = response.getReadPointer (0);

        // magnitude holds the reference on the N/2 + 1 FFT bins, clamped to 0.00001; cosine is a
        // lookup table for the inverse transform.
        std::vector<double> magnitude ((size_t) N / 2 + 1), cosine ((size_t) N);
        for (int k = 0; k <= N / 2; ++k)
            magnitude[(size_t) k] = std::max (0.00001, reference.magnitude (k * sampleRate / N));
        for (int j = 0; j < N; ++j)
            cosine[(size_t) j] = std::cos (2 * test::pi * j / N);

        std::vector<double> zeroPhase ((size_t) N, 0.0);
        for (int n = 0; n < N; ++n)
        {
            double sum = 0;
            for (int k = 0; k <= N / 2; ++k)
            {
                // A real, even spectrum: bins 0 and N/2 count once, and every other bin counts
                // twice for its mirror.
                const double weight = (k == 0 || k == N / 2) ? 1.0 : 2.0;
                // The index k(n − N/2) mod N centres the zero-phase response at N/2; the second
                // modulo keeps it non-negative when n < N/2.
                const int phase = ((k * (n - N / 2)) % N + N) % N;
                sum += weight * magnitude[(size_t) k] * cosine[(size_t) phase];
            }
            zeroPhase[(size_t) n] = sum / N;
        }

        double minimumEnergy = 0, zeroPhaseEnergy = 0;
        // Energies are compared over the first half at every 64-sample boundary: 64, 128, … 1024.
        for (int n = 0; n < N / 2; ++n)
        {
            minimumEnergy += (double) h[n] * h[n];
            zeroPhaseEnergy += zeroPhase[(size_t) n] * zeroPhase[(size_t) n];
            if (n % 64 == 63)
            {
                EXPECT_GE (minimumEnergy, zeroPhaseEnergy) << reference.name << " first " << n + 1 << " samples";
            }
        }

        // Most of the energy arrives early.
        double total = 0, early = 0;
        for (int n = 0; n < N; ++n)
        {
            total += (double) h[n] * h[n];
            if (n < 256)
                early += (double) h[n] * h[n];
        }
        // Over 90% of the energy must arrive within the first 256 samples, about 5.3 ms at 48 kHz.
        EXPECT_GT (early / total, 0.9) << reference.name;
    }
}

TEST (CabinetImpulse, IsNormalisedFadedAndKeepsTheCurve)
{
    for (double sampleRate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto& reference : referenceCabinets())
        {
            const auto impulse = buildCabinetImpulse (reference.name, sampleRate);
            ASSERT_EQ (impulse.getNumChannels(), 1);
            ASSERT_EQ (impulse.getNumSamples(), cabinetImpulseLength);
            const float* h = impulse.getReadPointer (0);

            float peak = 0;
            for (int n = 0; n < cabinetImpulseLength; ++n)
            {
                ASSERT_TRUE (std::isfinite (h[n]));
                peak = std::max (peak, std::abs (h[n]));
            }
            EXPECT_NEAR (peak, 0.85f, 1e-6f) << reference.name;

            // The tail is the reflected response under a half raised cosine, scaled like the rest.
            auto unfaded = minimumPhaseCabinetImpulse (cabinetModelFromName (reference.name), sampleRate);
            addEarlyReflections (unfaded.getWritePointer (0), cabinetImpulseLength, reflectionSetFromName (reference.name), sampleRate);
            const float* u = unfaded.getReadPointer (0);
            double unfadedPeak = 0;
            // The scale is 0.85 over the unfaded peak before sample 1741, where the fade starts.
            for (int n = 0; n < 1741; ++n)
                unfadedPeak = std::max (unfadedPeak, std::abs ((double) u[n]));
            const double scale = 0.85 / unfadedPeak;
            for (int n = 1741; n < cabinetImpulseLength; ++n)
            {
                // The fade covers the last 307 samples: the window is 1 at sample 1741 and about
                // 2.6e-5 at sample 2047, the value checked below.
                const double window = 0.5 * (1 + std::cos ((n - 1741) * test::pi / 307));
                // The tolerance is 1e-6 absolute plus 1e-4 relative.
                EXPECT_NEAR (h[n], u[n] * window * scale, 1e-6 + 1e-4 * std::abs (u[n] * scale)) << reference.name << " sample " << n;
            }
            EXPECT_NEAR (0.5 * (1 + std::cos (306 * test::pi / 307)), 2.6e-5, 0.05e-5);

            // Reflections and the fade change the curve by a fraction of a dB: compare the
            // shape, with the normalisation gain removed at 1 kHz.
            const double offsetDb = toDb (std::abs (dtft (h, cabinetImpulseLength, 1000.0, sampleRate))) - toDb (reference.magnitude (1000.0));
            for (double f = lowestResolvedHz (sampleRate); f < std::min (12000.0, 0.45 * sampleRate); f *= 1.25)
            {
                if (toDb (reference.magnitude (f)) < -40.0)
                    continue;
                EXPECT_NEAR (toDb (std::abs (dtft (h, cabinetImpulseLength, f, sampleRate))) - offsetDb, toDb (reference.magnitude (f)), 1.0)
                    << reference.name << " at " << f << " Hz, rate " << sampleRate;
            }
        }
    }
}

} // namespace
} // namespace larkpin
