/*
 * Checks the pitch estimator and its helpers on synthetic frames: analysisFrameLength, the
 * frequency, confidence and rms that estimatePitch or a PitchEstimator returns, and the MIDI and
 * note-name conversions. Confidence is checked against 1 minus the test's reference difference
 * function at the chosen lag. Further cases cover the rms gate, frames too short to analyse, the
 * under-buffered flag, the 30 Hz floor, noisy frames and reusing one estimator across frame
 * lengths.
 */
#include "input/PitchEstimator.h"

#include "AnalysisTestSignals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
using test::harmonicTone;
using test::noise;
using test::sumOfSines;

// Plain root-mean-square in double precision, used to check the rms that the estimator reports.
double directRms (const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    return std::sqrt (sum / (double) x.size());
}

TEST (AnalysisFrameLength, StandardFrameOrHalfAPeriodOf30HzForBasses)
{
    struct Case
    {
        bool isBass;
        double rate;
        int expected;
    };

    // Guitars always get 4096 samples. Basses get the larger of 4096 and two 30 Hz periods (rate /
    // 15), rounded up: 96000 / 15 = 6400, 61440 / 15 = 4096 exactly, and 61441 / 15 ≈ 4096.07
    // gives 4097. Zero and negative rates fall back to 4096.
    const Case cases[] {
        { false, 48000.0, 4096 }, { false, 192000.0, 4096 }, { true, 44100.0, 4096 }, { true, 48000.0, 4096 },
        { true, 61440.0, 4096 }, { true, 61441.0, 4097 }, { true, 96000.0, 6400 }, { true, 192000.0, 12800 },
        { true, 0.0, 4096 }, { true, -48000.0, 4096 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (analysisFrameLength (c.isBass, c.rate), c.expected) << c.isBass << " " << c.rate;
}

TEST (PitchEstimator, SineOf110HzIsFoundWithinAHundredthOfAHertz)
{
    // A 110 Hz sine of amplitude 0.5 has rms 0.5 / √2 ≈ 0.354 and is MIDI 45, A2.
    const auto x = sumOfSines (4096, 48000.0, { { 110.0, 0.5 } });
    const auto estimate = estimatePitch (x.data(), (int) x.size(), 48000.0);

    EXPECT_NEAR (estimate.freq, 110.0, 0.01);
    EXPECT_GT (estimate.confidence, 0.99);
    EXPECT_LE (estimate.confidence, 1.0);
    EXPECT_NEAR (estimate.rms, directRms (x), 1e-9);
    EXPECT_NEAR (estimate.rms, 0.5 / std::sqrt (2.0), 0.01);
    EXPECT_FALSE (estimate.underBuffered);
    EXPECT_NEAR (frequencyToMidi (estimate.freq), 45.0, 0.01);
    EXPECT_EQ (midiToNoteName (frequencyToMidi (estimate.freq)), "A2");
}

// Tones across the range, with overtones and a DC offset: the estimate is within a few
// cents of the fundamental and the confidence is 1 minus the difference at the lag.
TEST (PitchEstimator, HarmonicTonesAcrossTheRange)
{
    // Runs from a low bass E to about E6, with four harmonics and a 0.05 DC offset added below.
    for (double f0 : { 41.2, 55.0, 82.41, 146.83, 261.63, 440.0, 987.77, 1318.5 })
    {
        SCOPED_TRACE (f0);
        auto x = harmonicTone (4096, 48000.0, f0, { 0.4, 0.3, 0.15, 0.1 });
        for (auto& v : x)
            v += 0.05f;

        PitchEstimator estimator;
        const auto estimate = estimator.estimate (x.data(), (int) x.size(), 48000.0);
        EXPECT_NEAR (test::centsBetween (estimate.freq, f0), 0.0, 3.0);

        const auto reference = test::referenceDifference (x);
        // The estimated frequency may fall between whole lags, so the reference minimum is taken
        // over the rounded lag and its two neighbours.
        const int lag = (int) std::lround (48000.0 / estimate.freq);
        const double dAtLag = std::min ({ reference[(size_t) lag - 1], reference[(size_t) lag], reference[(size_t) lag + 1] });
        EXPECT_NEAR (estimate.confidence, 1.0 - dAtLag, 1e-4);
    }
}

TEST (PitchEstimator, SilenceAndQuietFramesGiveNoPitch)
{
    const std::vector<float> zeros (4096, 0.0f);
    const auto silent = estimatePitch (zeros.data(), 4096, 48000.0);
    EXPECT_EQ (silent.freq, 0.0);
    EXPECT_EQ (silent.confidence, 0.0);
    EXPECT_EQ (silent.rms, 0.0);
    EXPECT_FALSE (silent.underBuffered);

    // Amplitude 0.004: rms 0.00283, just under the gate; 0.0045 is just over it.
    const auto quiet = sumOfSines (4096, 48000.0, { { 220.0, 0.004 } });
    // A gated frame still reports its measured rms; only the frequency and confidence are zero.
    const auto gated = estimatePitch (quiet.data(), 4096, 48000.0);
    EXPECT_EQ (gated.freq, 0.0);
    EXPECT_EQ (gated.confidence, 0.0);
    EXPECT_NEAR (gated.rms, directRms (quiet), 1e-12);
    EXPECT_LT (gated.rms, 0.003);

    const auto audible = sumOfSines (4096, 48000.0, { { 220.0, 0.0045 } });
    EXPECT_NEAR (estimatePitch (audible.data(), 4096, 48000.0).freq, 220.0, 0.05);
}

TEST (PitchEstimator, FramesTooShortAreNotAnalysed)
{
    // Five samples are too short: underBuffered is set and not even the rms is measured.
    const std::vector<float> five { 0.9f, -0.9f, 0.9f, -0.9f, 0.9f };
    const auto tooShort = estimatePitch (five.data(), 5, 48000.0);
    EXPECT_EQ (tooShort.freq, 0.0);
    EXPECT_EQ (tooShort.confidence, 0.0);
    EXPECT_EQ (tooShort.rms, 0.0);
    EXPECT_TRUE (tooShort.underBuffered);

    // Six samples (W = 3) are analysed: the rms is measured.
    const std::vector<float> six { 0.9f, -0.9f, 0.9f, -0.9f, 0.9f, -0.9f };
    EXPECT_NEAR (estimatePitch (six.data(), 6, 48000.0).rms, 0.9, 1e-6);

    const auto x = sumOfSines (4096, 48000.0, { { 110.0, 0.5 } });
    // A non-positive rate also measures nothing, but unlike a short frame it does not set
    // underBuffered.
    for (double rate : { 0.0, -48000.0 })
    {
        const auto noRate = estimatePitch (x.data(), 4096, rate);
        EXPECT_EQ (noRate.freq, 0.0);
        EXPECT_EQ (noRate.rms, 0.0);
        EXPECT_FALSE (noRate.underBuffered);
    }
}

TEST (PitchEstimator, UnderBufferedWhenHalfTheFrameIsShorterThanA30HzPeriod)
{
    // At 96 kHz a 30 Hz period is 3200 samples, while half of 4096 is 2048. The frame is flagged,
    // yet its 220 Hz pitch is still found. The bass frame of 6400 samples has a half of exactly
    // 3200, which is enough.
    const auto standard = sumOfSines (4096, 96000.0, { { 220.0, 0.5 } });
    const auto estimate = estimatePitch (standard.data(), 4096, 96000.0);
    EXPECT_TRUE (estimate.underBuffered);
    EXPECT_NEAR (estimate.freq, 220.0, 0.05);  // still reported

    const std::vector<float> zeros (4096, 0.0f);
    EXPECT_TRUE (estimatePitch (zeros.data(), 4096, 96000.0).underBuffered);

    const int bassFrame = analysisFrameLength (true, 96000.0);
    const auto bass = sumOfSines (bassFrame, 96000.0, { { 41.2, 0.5 } });
    const auto bassEstimate = estimatePitch (bass.data(), bassFrame, 96000.0);
    EXPECT_FALSE (bassEstimate.underBuffered);
    EXPECT_NEAR (bassEstimate.freq, 41.2, 0.01);

    // At 48 kHz, 4096 samples reach 30 Hz exactly (2048 >= 1600); 3198 samples do not.
    const std::vector<float> shorter (3198, 0.0f);
    EXPECT_TRUE (estimatePitch (shorter.data(), 3198, 48000.0).underBuffered);
    const std::vector<float> exact (3200, 0.0f);
    EXPECT_FALSE (estimatePitch (exact.data(), 3200, 48000.0).underBuffered);
}

TEST (PitchEstimator, PitchBelow30HzIsRejected)
{
    // At 48 kHz the bass frame is 4096 samples. The 25 Hz lag of 1920 fits in the 2048-sample
    // half, so its dip can be found, but the pitch is still refused because it lies below 30 Hz.
    const int count = analysisFrameLength (true, 48000.0);
    const auto x = sumOfSines (count, 48000.0, { { 25.0, 0.5 } });
    const auto estimate = estimatePitch (x.data(), count, 48000.0);
    EXPECT_EQ (estimate.freq, 0.0);
    EXPECT_EQ (estimate.confidence, 0.0);
    EXPECT_GT (estimate.rms, 0.3);

    // Its reference difference does dip below the threshold, at the 25 Hz lag.
    const auto reference = test::referenceDifference (x);
    EXPECT_LT (reference[1920], 0.15);
}

// Noisy tone: no lag gets under the threshold, so the deepest dip is taken, wherever it
// lies (with this much noise, often at a multiple of the period). A dip beyond the 30 Hz
// lag still ends in "no pitch".
TEST (PitchEstimator, DeepestDipIsUsedWhenNothingCrossesTheThreshold)
{
    for (std::uint32_t seed : { 1u, 2u, 3u, 5u })
    {
        SCOPED_TRACE (seed);
        auto x = sumOfSines (4096, 48000.0, { { 300.0, 0.25 } });
        test::addInto (x, noise (4096, 0.45, seed));

        const auto reference = test::referenceDifference (x);
        // The search for the deepest dip starts at lag 2, skipping lags 0 and 1.
        const auto deepest = std::min_element (reference.begin() + 2, reference.end());
        const int lag = (int) (deepest - reference.begin());
        ASSERT_GT (*deepest, 0.15);  // the case under test
        ASSERT_LT (*deepest, 1.0);

        const auto estimate = estimatePitch (x.data(), 4096, 48000.0);
        // Refinement can move the estimate up to one lag either way, so the highest frequency it
        // could reach, rate / (lag - 1), decides whether the dip counts as below 30 Hz.
        if (48000.0 / (lag - 1) < 30.0)
        {
            EXPECT_EQ (estimate.freq, 0.0);
            EXPECT_EQ (estimate.confidence, 0.0);
            continue;
        }

        EXPECT_NEAR (estimate.confidence, 1.0 - *deepest, 1e-4);
        // Since the deepest dip is above 0.15, the confidence, 1 minus the dip, is at most 0.85.
        EXPECT_LE (estimate.confidence, 0.85);
        EXPECT_GE (estimate.freq, 48000.0 / (lag + 1));
        EXPECT_LE (estimate.freq, 48000.0 / (lag - 1));
    }
}

TEST (PitchEstimator, ReusedEstimatorGivesTheSameResultsAcrossFrameLengths)
{
    const auto a = harmonicTone (4096, 48000.0, 196.0, { 0.3, 0.2, 0.1 });
    const auto b = harmonicTone (6400, 96000.0, 55.0, { 0.3, 0.2, 0.1 });

    // A longer frame at another rate between two runs must leave the later result for the first
    // signal bit-for-bit the same.
    PitchEstimator reused;
    const auto first = reused.estimate (a.data(), 4096, 48000.0);
    reused.estimate (b.data(), 6400, 96000.0);
    const auto again = reused.estimate (a.data(), 4096, 48000.0);
    EXPECT_EQ (first.freq, again.freq);
    EXPECT_EQ (first.confidence, again.confidence);

    PitchEstimator fresh;
    const auto other = fresh.estimate (b.data(), 6400, 96000.0);
    EXPECT_NEAR (other.freq, 55.0, 0.01);
}

TEST (PitchConversions, FrequencyToMidiAndBack)
{
    struct Case
    {
        double freq;
        double midi;
    };

    // MIDI = 69 + 12 · log2(f / 440), so 82.406889 Hz is E2 (40). 452.9 Hz is half a semitone
    // above A4 (69.5). Non-positive frequencies give 0.
    const Case cases[] { { 440.0, 69.0 }, { 220.0, 57.0 }, { 110.0, 45.0 }, { 82.406889, 40.0 }, { 880.0, 81.0 } };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (frequencyToMidi (c.freq), c.midi, 1e-6) << c.freq;
        EXPECT_NEAR (midiToFrequency (c.midi), c.freq, 1e-5) << c.midi;
    }

    EXPECT_NEAR (frequencyToMidi (452.9), 69.5, 0.01);
    EXPECT_EQ (frequencyToMidi (0.0), 0.0);
    EXPECT_EQ (frequencyToMidi (-5.0), 0.0);
    EXPECT_NEAR (midiToFrequency (42.9), 440.0 * std::pow (2.0, (42.9 - 69.0) / 12.0), 1e-12);
}

TEST (PitchConversions, NoteNamesRoundHalvesAwayFromZero)
{
    struct Case
    {
        double midi;
        const char* name;
    };

    // The MIDI value is rounded half away from zero, then named with octave floor(n / 12) - 1. For
    // example, 11.5 rounds to 12 (C0), 11.49 to 11 (B-1), -0.5 to -1 (B-2) and -13 stays -13
    // (B-3).
    const Case cases[] {
        { 69.0, "A4" }, { 69.49, "A4" }, { 69.5, "A#4" }, { 60.0, "C4" }, { 40.0, "E2" }, { 28.0, "E1" },
        { 45.0, "A2" }, { 71.0, "B4" }, { 72.0, "C5" }, { 127.0, "G9" }, { 11.5, "C0" }, { 11.49, "B-1" },
        { 0.0, "C-1" }, { -0.49, "C-1" }, { -0.5, "B-2" }, { -1.0, "B-2" }, { -12.0, "C-2" }, { -13.0, "B-3" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (midiToNoteName (c.midi), c.name) << c.midi;
}

} // namespace
} // namespace larkpin
