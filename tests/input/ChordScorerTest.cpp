/*
 * Checks the chord scorer at three levels: the magnitude spectrum it builds from a frame, the
 * helpers that search a spectrum (local median, peak search), and the scoring of single strings
 * and whole chords. Tones come from the shared signal helpers, and some spectra are built by hand
 * with 1 Hz bins so that bin indices read directly as hertz. scoreAlone sends one note through
 * scoreChords as a one-note job, so it covers the spectrum, the flags and the scoring together,
 * while scoreString and findPeakNear are also checked directly on hand-made spectra. The expected
 * values come from reference sums written out here (a Hann-windowed DFT, a Parseval band share),
 * not from the scorer.
 */
#include "input/ChordScorer.h"
#include "input/PitchEstimator.h"

#include "AnalysisTestSignals.h"

#include <support/AllocationCounter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

namespace larkpin
{
namespace
{
using test::harmonicTone;
using test::sumOfSines;

constexpr double rate = 48000.0;
constexpr int frameLength = 4096;
// About 2.2833; the cases below expect presence to be the sum of 1/h over the matched harmonics h,
// divided by this sum or by a shorter one when fewer harmonics are tried.
const double sumOfWeights = 1.0 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4 + 1.0 / 5;

// Only the string and fret are set; every flag keeps its default, and the flag tests treat that as
// a plain note.
ChordNote note (int s, double f)
{
    ChordNote n;
    n.s = s;
    n.f = f;
    return n;
}

// The key is returned with each chord result in the same order as the jobs, which the chord test
// checks.
ChordJob job (const char* key, std::vector<ChordNote> notes)
{
    return { key, std::move (notes) };
}

// A2 with four overtones of falling level.
std::vector<float> a2Frame()
{
    // harmonicTone gives partial j the phase 0.3 j, so the five partials (110 to 550 Hz) do not
    // start aligned.
    return harmonicTone (frameLength, rate, 110.0, { 0.5, 0.3, 0.2, 0.1, 0.05 });
}

// Scores one note alone through the whole path (spectrum, flags, scoring).
StringResult scoreAlone (const std::vector<float>& frame, const ChordNote& n, double tolerance = 50.0,
                         const PitchContext& context = {}, double sampleRate = rate)
{
    ChordScorer scorer;
    // Ratio 0.6 is only the chord-level threshold; this helper reads only the single string
    // result, so the ratio does not affect it.
    const auto& chords = scorer.scoreChords (frame.data(), (int) frame.size(), sampleRate, context, { job ("k", { n }) },
                                             tolerance, 0.6);
    // StringResult is returned by value, so it stays usable after the local scorer ends even
    // though chords is held by reference.
    return chords.at (0).results.at (0);
}

// A hand-made spectrum: bin width 1 Hz, every bin at floor.
MagnitudeSpectrum flatSpectrum (int bins, float floor)
{
    MagnitudeSpectrum spectrum;
    spectrum.mags.assign ((size_t) bins, floor);
    // With 1 Hz bins a peak placed at index 110 stands for 110 Hz, which is what the hand-built
    // cases below rely on.
    spectrum.binHz = 1.0;
    return spectrum;
}

// Sets totalEnergy to the sum of squared magnitudes and peakMagnitude to the largest bin, the same
// totals computeSpectrum is checked to fill in; it must run again after any hand edit of the bins,
// as the muted test does before its second score.
void finish (MagnitudeSpectrum& spectrum)
{
    spectrum.totalEnergy = 0.0;
    spectrum.peakMagnitude = 0.0;
    for (float m : spectrum.mags)
    {
        spectrum.totalEnergy += (double) m * m;
        spectrum.peakMagnitude = std::max (spectrum.peakMagnitude, (double) m);
    }
}

TEST (ChordSpectrum, LengthBinWidthAndMagnitudesOfAWindowedFrame)
{
    struct Case
    {
        int count;
        double rate;
        int n;
    };

    // Each case fixes the transform length n the scorer is expected to choose for that frame
    // length and rate; the checks are n/2+1 bins and binHz = rate/n, e.g. 48000/16384 ≈ 2.93 Hz.
    const Case cases[] { { 4096, 48000.0, 16384 }, { 4096, 44100.0, 16384 }, { 4096, 96000.0, 32768 },
                         { 20000, 48000.0, 32768 }, { 6400, 96000.0, 32768 }, { 100, 8000.0, 4096 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.count) + " samples at " + std::to_string (c.rate));
        const auto x = sumOfSines (c.count, c.rate, { { 1000.0, 0.5 }, { 2500.0, 0.1, 0.7 } });

        ChordScorer scorer;
        const auto& spectrum = scorer.computeSpectrum (x.data(), c.count, c.rate);
        ASSERT_EQ ((int) spectrum.mags.size(), c.n / 2 + 1);
        EXPECT_DOUBLE_EQ (spectrum.binHz, c.rate / c.n);

        double energy = 0.0, peak = 0.0;
        for (float m : spectrum.mags)
        {
            energy += (double) m * m;
            peak = std::max (peak, (double) m);
        }
        EXPECT_NEAR (spectrum.totalEnergy, energy, 1e-9 * energy);
        EXPECT_EQ (spectrum.peakMagnitude, peak);

        // Bins near both tones against a DFT of the Hann-windowed frame written out here.
        for (double f : { 1000.0, 2500.0 })
        {
            // Nearest bin to the tone, e.g. 1000 Hz at 2.9297 Hz per bin gives 341.33, so k = 341.
            const int k = (int) std::lround (f / spectrum.binHz);
            std::complex<double> sum;
            for (int i = 0; i < c.count; ++i)
            {
                // A Hann window over count samples with count-1 in the denominator; max(…, 1)
                // keeps a one-sample frame from dividing by zero. The sum runs over count samples
                // but the exponent uses n, so it is the DFT of the frame zero-padded to n.
                const double w = 0.5 * (1.0 - std::cos (2.0 * M_PI * i / std::max (c.count - 1, 1)));
                sum += w * x[(size_t) i] * std::polar (1.0, -2.0 * M_PI * k * (double) i / c.n);
            }
            // Relative tolerance for strong bins plus an absolute 1e-4 for bins near zero.
            EXPECT_NEAR (spectrum.mags[(size_t) k], std::abs (sum), 1e-4 * std::abs (sum) + 1e-4);
        }
    }

    // An all-zero frame must give zero energy and a zero peak, the case the scoring tests later
    // rely on for silence.
    const std::vector<float> zeros (4096, 0.0f);
    ChordScorer scorer;
    const auto& silent = scorer.computeSpectrum (zeros.data(), 4096, rate);
    EXPECT_EQ (silent.totalEnergy, 0.0);
    EXPECT_EQ (silent.peakMagnitude, 0.0);
}

TEST (ChordSpectrum, LocalMedianTakesTheUpperMiddleOfTheClippedRange)
{
    auto spectrum = flatSpectrum (10, 0.0f);
    spectrum.mags = { 9, 1, 8, 2, 7, 3, 6, 4, 5, 0 };
    std::vector<float> scratch;

    struct Case
    {
        int k, halfWidth;
        double median;
    };

    const Case cases[] {
        { 4, 2, 6.0 },    // 8 2 7 3 6 -> 2 3 [6] 7 8
        { 1, 2, 8.0 },    // clipped to bins 0..3: 1 2 [8] 9
        { 9, 3, 5.0 },    // clipped to bins 6..9: 0 4 [5] 6
        { 5, 100, 5.0 },  // whole spectrum
        { 0, 0, 0.0 },    // a single bin is no range
        { 9, 0, 0.0 },
    };

    // The expected value is the element at index size/2 of the sorted, clipped range, so an even
    // count takes the upper of the two middle values; a range of one bin gives 0, not the bin's
    // value. One scratch vector is passed to every call.
    for (const auto& c : cases)
        EXPECT_EQ (localMedian (spectrum, c.k, c.halfWidth, scratch), c.median) << c.k << " " << c.halfWidth;
}

TEST (ChordSpectrum, PeakSearchWindowRefinementAndNoiseFloor)
{
    std::vector<float> scratch;

    // Peak at bin 100 with unequal shoulders, on a floor of 1.
    auto spectrum = flatSpectrum (1025, 1.0f);
    spectrum.mags[99] = 3.0f;
    spectrum.mags[100] = 5.0f;
    spectrum.mags[101] = 4.0f;
    finish (spectrum);

    const auto peak = findPeakNear (spectrum, 100.0, 50.0, scratch);
    ASSERT_TRUE (peak.found);
    // Parabolic refinement with left 3, centre 5, right 4: (3 - 4) * 0.5 / (3 - 10 + 4) = 1/6 bin,
    // so about 100.167 Hz.
    EXPECT_NEAR (peak.freq, 100.0 + (3.0 - 4.0) * 0.5 / (3.0 - 10.0 + 4.0), 1e-9);
    EXPECT_EQ (peak.magnitude, 5.0);
    EXPECT_NEAR (peak.peakToMedian, 5.0, 1e-9);  // the median of bins 88..112 is the floor

    // Equal maxima: the lower bin wins.
    auto tie = flatSpectrum (1025, 1.0f);
    tie.mags[100] = 5.0f;
    tie.mags[102] = 5.0f;
    finish (tie);
    // Bins 100 and 102 tie; the lower one is chosen, and because its neighbours 99 and 101 are
    // equal the refinement adds nothing, giving exactly 100.
    EXPECT_NEAR (findPeakNear (tie, 101.0, 50.0, scratch).freq, 100.0, 1e-9);

    // At least 1.5 bins either side, rounded half away from zero: 98.5 -> 99 and 101.5 -> 102.
    auto edges = flatSpectrum (1025, 1.0f);
    edges.mags[98] = 9.0f;
    edges.mags[102] = 6.0f;
    finish (edges);
    // Bin 98 holds 9 but lies outside 99..102, so the largest magnitude found is the 6 at bin 102.
    EXPECT_NEAR (findPeakNear (edges, 100.0, 1.0, scratch).magnitude, 6.0, 0.0);

    // A maximum at the window's edge with a larger neighbour outside: the offset is clamped.
    auto rising = flatSpectrum (1025, 1.0f);
    rising.mags[103] = 5.0f;
    rising.mags[104] = 10.0f;
    finish (rising);
    // Read as cents, as these numbers bear out, 50 around 100 Hz spans about 97.1..102.9 Hz, so
    // bins 97..103 and bin 104 lies outside. Unclamped, the offset would be (1 - 10) * 0.5 / (1 -
    // 10 + 10) = -4.5 bins; the expected 102 is bin 103 less one bin.
    EXPECT_NEAR (findPeakNear (rising, 100.0, 50.0, scratch).freq, 102.0, 1e-9);

    // Bin 0 and the last bin are never candidates.
    auto ends = flatSpectrum (1025, 1.0f);
    ends.mags[0] = 50.0f;
    ends.mags[1024] = 50.0f;
    finish (ends);
    // Both searches can only reach the floor of 1, because the 50s at the end bins are excluded.
    EXPECT_NEAR (findPeakNear (ends, 0.5, 50.0, scratch).magnitude, 1.0, 0.0);
    EXPECT_NEAR (findPeakNear (ends, 1023.5, 50.0, scratch).magnitude, 1.0, 0.0);

    // 5000 Hz is past the last bin (1024 Hz), so nothing is found.
    EXPECT_FALSE (findPeakNear (spectrum, 5000.0, 50.0, scratch).found);  // beyond the last bin
    const auto zero = flatSpectrum (1025, 0.0f);
    // An all-zero spectrum yields no peak, so a found peak needs a magnitude above zero.
    EXPECT_FALSE (findPeakNear (zero, 100.0, 50.0, scratch).found);
}

// Share of the windowed frame's energy in bins lo..hi of an n-point transform, by a DFT of
// those bins and Parseval's theorem for the total.
double referenceBandShare (const std::vector<float>& x, int n, int lo, int hi)
{
    const int count = (int) x.size();
    std::vector<double> y ((size_t) count);
    double timeEnergy = 0.0;
    for (int i = 0; i < count; ++i)
    {
        // The same Hann window as the scorer check above, applied before the DFT.
        y[(size_t) i] = 0.5 * (1.0 - std::cos (2.0 * M_PI * i / (count - 1))) * x[(size_t) i];
        timeEnergy += y[(size_t) i] * y[(size_t) i];
    }

    const auto binPower = [&] (int k)
    {
        std::complex<double> sum;
        for (int i = 0; i < count; ++i)
            sum += y[(size_t) i] * std::polar (1.0, -2.0 * M_PI * k * (double) i / n);
        return std::norm (sum);
    };

    double band = 0.0;
    for (int k = lo; k <= hi; ++k)
        band += binPower (k);
    // By Parseval the n bins hold n times the time-domain energy; bins 1..n/2-1 appear twice in
    // that total while bins 0 and n/2 appear once, so adding those two and halving gives the
    // energy of bins 0..n/2.
    const double halfSpectrum = (n * timeEnergy + binPower (0) + binPower (n / 2)) / 2.0;
    return band / halfSpectrum;
}

TEST (ChordScoring, A2WithOvertonesIsHitAndAWholeToneHigherIsMissed)
{
    const auto frame = a2Frame();
    // String 1 (open A2) spans 0.9 x 110 Hz to 1.1 x 440 Hz; 550 Hz lies outside.
    const double binHz = rate / 16384;
    // 99 Hz and 484 Hz are 0.9 x 110 and 1.1 x 440; at about 2.93 Hz per bin they become bins 33
    // and 166.
    const double bandShare = referenceBandShare (frame, 16384, (int) std::floor (99.0 / binHz), (int) std::ceil (484.0 / binHz));
    EXPECT_NEAR (bandShare, 0.99, 0.01);

    const auto a2 = scoreAlone (frame, note (1, 0));
    EXPECT_TRUE (a2.hit);
    EXPECT_NEAR (a2.bandEnergy, bandShare, 1e-5);
    // All five harmonics of 110 Hz match, so the matched weights equal sumOfWeights.
    EXPECT_DOUBLE_EQ (a2.presence, 1.0);
    ASSERT_TRUE (a2.centsDiff && a2.centsError);
    EXPECT_LT (*a2.centsDiff, 1.0);
    // centsDiff is expected to be the absolute value of centsError.
    EXPECT_EQ (*a2.centsDiff, std::abs (*a2.centsError));
    EXPECT_EQ (a2.s, 1);
    EXPECT_EQ (a2.f, 0.0);

    // Fret 2 expects about 123.5 Hz; its harmonics 123.5, 247, 370, 494 and 617 Hz are all far
    // from multiples of 110, so nothing matches and no cents are reported.
    const auto b2 = scoreAlone (frame, note (1, 2));
    EXPECT_FALSE (b2.hit);
    EXPECT_NEAR (b2.bandEnergy, bandShare, 1e-5);  // the band belongs to the string, not the fret
    EXPECT_EQ (b2.presence, 0.0);
    EXPECT_FALSE (b2.centsDiff.has_value());
    EXPECT_FALSE (b2.centsError.has_value());
    EXPECT_EQ (b2.f, 2.0);
}

// Which harmonics match decides presence; harmonic 1 or 2 must be among them.
TEST (ChordScoring, PresenceWeighsTheHarmonicsThatStandOut)
{
    struct Case
    {
        const char* what;
        std::vector<float> frame;
        double presence;
        bool hit;
        double lowestMatched;  // frequency the cents refer to, 0 when none matched
    };

    // "Only harmonics 3 to 5" scores about 0.343 and is still a miss, because neither harmonic 1
    // nor 2 matched. The second harmonic at 0.03 against a 0.5 peak is 6 % and does not count,
    // while 0.08 is 16 % and adds its weight of 1/2.
    const Case cases[] {
        { "only harmonics 3 to 5", sumOfSines (frameLength, rate, { { 330.0, 0.3 }, { 440.0, 0.3, 1.0 }, { 550.0, 0.3, 2.0 } }),
          (1.0 / 3 + 1.0 / 4 + 1.0 / 5) / sumOfWeights, false, 330.0 },
        { "harmonics 2 to 5", sumOfSines (frameLength, rate, { { 220.0, 0.3 }, { 330.0, 0.3, 1.0 }, { 440.0, 0.3, 2.0 }, { 550.0, 0.3, 3.0 } }),
          (1.0 / 2 + 1.0 / 3 + 1.0 / 4 + 1.0 / 5) / sumOfWeights, true, 220.0 },
        { "fundamental alone", sumOfSines (frameLength, rate, { { 110.0, 0.5 } }), 1.0 / sumOfWeights, true, 110.0 },
        { "second harmonic under a tenth of the peak", sumOfSines (frameLength, rate, { { 110.0, 0.5 }, { 220.0, 0.03, 1.0 } }),
          1.0 / sumOfWeights, true, 110.0 },
        { "second harmonic over a tenth of the peak", sumOfSines (frameLength, rate, { { 110.0, 0.5 }, { 220.0, 0.08, 1.0 } }),
          1.5 / sumOfWeights, true, 110.0 },
        { "nothing near the harmonics", sumOfSines (frameLength, rate, { { 155.0, 0.5 } }), 0.0, false, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = scoreAlone (c.frame, note (1, 0));
        EXPECT_NEAR (result.presence, c.presence, 1e-12);
        EXPECT_EQ (result.hit, c.hit);
        ASSERT_EQ (result.centsError.has_value(), c.lowestMatched > 0.0);
        if (c.lowestMatched > 0.0)
        {
            // The cents are expected within 2 of the lowest matched harmonic, whatever its number.
            EXPECT_LT (std::abs (*result.centsError), 2.0) << "matched near " << c.lowestMatched;
        }
    }
}

TEST (ChordScoring, PeaksMustStandOutOfTheLocalMedian)
{
    // A1 spectrum: 1 Hz bins, floor 1, a single peak at 110 Hz of 2.1 or 2.3 times the floor.
    for (float height : { 2.1f, 2.3f })
    {
        auto spectrum = flatSpectrum (1025, 1.0f);
        spectrum.mags[110] = height;
        finish (spectrum);

        std::vector<float> scratch;
        // With a floor of 1 the median is 1, so the peak-to-median ratio is the height: 2.1 misses
        // and 2.3 hits, which puts the required ratio between them (2.2 splits the cases).
        const auto result = scoreString (spectrum, note (1, 0), PitchContext(), 50.0, 0.03, scratch);
        EXPECT_EQ (result.hit, height > 2.2f) << height;
        // Only harmonic 1 has a peak, so presence is 1/sumOfWeights on a hit and 0 otherwise.
        EXPECT_NEAR (result.presence, height > 2.2f ? 1.0 / sumOfWeights : 0.0, 1e-12);
    }
}

TEST (ChordScoring, HarmonicsAboveTheCeilingAreNotTried)
{
    // At 8 kHz the ceiling is 3800 Hz: for B5 (987.8 Hz) only harmonics 1..3 count.
    const double b5 = midiToFrequency (83.0);
    const auto frame = sumOfSines (4096, 8000.0, { { b5, 0.5 } });
    // String 5, fret 19 is MIDI 83, about 987.8 Hz; harmonic 4 at about 3951 Hz is above 3800, so
    // presence divides 1 by 1 + 1/2 + 1/3 ≈ 0.545.
    const auto result = scoreAlone (frame, note (5, 19), 50.0, {}, 8000.0);
    EXPECT_NEAR (result.presence, 1.0 / (1.0 + 1.0 / 2 + 1.0 / 3), 1e-12);
    EXPECT_TRUE (result.hit);
}

// A2 played 60 cents sharp, scored with a tolerance of 10 cents.
TEST (ChordScoring, FlagsWidenTheToleranceOrSkipThePitchTest)
{
    // 60 cents sharp of 110 Hz is about 113.9 Hz, well outside the 10-cent tolerance used below.
    const auto frame = harmonicTone (frameLength, rate, 110.0 * std::pow (2.0, 60.0 / 1200.0), { 0.5, 0.3, 0.2 });

    struct Case
    {
        const char* what;
        ChordNote note;
        bool hit;
        bool hasCents;
    };

    auto flagged = [] (auto set)
    {
        auto n = note (1, 0);
        set (n);
        return n;
    };

    // The expectations: a bend of 1, or a slide of 0 or more, widens the tolerance enough to hit,
    // with cents; a bend of 0 or a slide of -1 acts as no flag. Either harmonic flag hits without
    // a pitch test and reports no cents, while a hammer-on leaves the pitch test as it is.
    const Case cases[] {
        { "plain", note (1, 0), false, false },
        { "bend", flagged ([] (ChordNote& n) { n.bn = 1.0; }), true, true },
        { "bend 0", flagged ([] (ChordNote& n) { n.bn = 0.0; }), false, false },
        { "slide 0", flagged ([] (ChordNote& n) { n.sl = 0.0; }), true, true },
        { "slide 2.5", flagged ([] (ChordNote& n) { n.sl = 2.5; }), true, true },
        { "no slide", flagged ([] (ChordNote& n) { n.sl = -1.0; }), false, false },
        { "harmonic", flagged ([] (ChordNote& n) { n.hm = true; }), true, false },
        { "other harmonic", flagged ([] (ChordNote& n) { n.hp = true; }), true, false },
        { "hammer-on", flagged ([] (ChordNote& n) { n.ho = true; }), false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = scoreAlone (frame, c.note, 10.0);
        EXPECT_EQ (result.hit, c.hit);
        EXPECT_GT (result.bandEnergy, 0.9);
        ASSERT_EQ (result.centsError.has_value(), c.hasCents);
        if (c.hasCents)
        {
            EXPECT_NEAR (*result.centsError, 60.0, 3.0);
        }
        if (c.note.hm || c.note.hp)
        {
            EXPECT_EQ (result.presence, 0.0);
        }
    }

    // A wide tolerance never narrows a wider one: a bend at 100 cents stays 100.
    auto bend = note (1, 0);
    bend.bn = 1.0;
    const auto flatFrame = harmonicTone (frameLength, rate, 110.0 * std::pow (2.0, -90.0 / 1200.0), { 0.5, 0.3, 0.2 });
    EXPECT_TRUE (scoreAlone (flatFrame, bend, 100.0).hit);
    // 90 cents flat is beyond 80 but within 100, so only the bent note hits.
    EXPECT_FALSE (scoreAlone (flatFrame, note (1, 0), 80.0).hit);
}

// E4 on the high string holds 2 % of the energy next to a loud 60 Hz hum.
TEST (ChordScoring, BandEnergyThresholdPerFlag)
{
    // String 5 open is E4, about 329.6 Hz. Its energy share is (0.064² + 0.032²) / (0.5² + 0.064²
    // + 0.032²) = 0.00512 / 0.25512 ≈ 2 %, since the 60 Hz hum lies outside that string's band.
    auto frame = harmonicTone (frameLength, rate, midiToFrequency (64.0), { 0.064, 0.032 });
    test::addInto (frame, sumOfSines (frameLength, rate, { { 60.0, 0.5 } }));
    auto humOnly = sumOfSines (frameLength, rate, { { 60.0, 0.5 } });
    // Equal amplitudes for E4 and the hum, so about half the energy falls in the band.
    auto halfAndHalf = harmonicTone (frameLength, rate, midiToFrequency (64.0), { 0.5 });
    test::addInto (halfAndHalf, humOnly);

    auto flagged = [] (bool ho, bool po, bool mt, bool hm)
    {
        auto n = note (5, 0);
        n.ho = ho;
        n.po = po;
        n.mt = mt;
        n.hm = hm;
        return n;
    };

    struct Case
    {
        const char* what;
        const std::vector<float>* frame;
        ChordNote note;
        bool hit;
    };

    // 2 % is too little for a plain note but enough with a hammer-on or pull-off; adding a mute
    // brings back the mute's stricter rule. A harmonic needs far more: an empty band misses and
    // half the energy hits.
    const Case cases[] {
        { "plain, 2 % of the energy", &frame, flagged (false, false, false, false), false },
        { "hammer-on, 2 %", &frame, flagged (true, false, false, false), true },
        { "pull-off, 2 %", &frame, flagged (false, true, false, false), true },
        { "muted hammer-on, 2 %", &frame, flagged (true, false, true, false), false },
        { "harmonic with an empty band", &humOnly, flagged (false, false, false, true), false },
        { "harmonic with half the energy", &halfAndHalf, flagged (false, false, false, true), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = scoreAlone (*c.frame, c.note);
        EXPECT_EQ (result.hit, c.hit);
    }

    EXPECT_NEAR (scoreAlone (frame, note (5, 0)).bandEnergy, 0.02, 0.002);
    const auto harmonic = scoreAlone (halfAndHalf, flagged (false, false, false, true));
    EXPECT_NEAR (harmonic.bandEnergy, 0.5, 0.01);
    // The harmonic hits on band energy alone: presence stays 0 and no cents are reported.
    EXPECT_EQ (harmonic.presence, 0.0);
    EXPECT_FALSE (harmonic.centsDiff.has_value());
}

TEST (ChordScoring, MutedNotesNeedTheWholeEnergyInTheBand)
{
    // A recorded tone always leaks a little outside the band.
    auto muted = note (1, 0);
    muted.mt = true;
    const auto frame = a2Frame();
    // Only three harmonics, so the band share is over 0.98 yet below the whole energy, and the
    // muted note misses.
    const auto leaky = scoreAlone (harmonicTone (frameLength, rate, 110.0, { 0.5, 0.3, 0.2 }), muted);
    EXPECT_GT (leaky.bandEnergy, 0.98);
    EXPECT_FALSE (leaky.hit);
    EXPECT_TRUE (scoreAlone (frame, note (1, 0)).hit);

    // A spectrum that is zero outside the band of string 1 (99..484 Hz), harmonics 1..4 inside.
    std::vector<float> scratch;
    auto spectrum = flatSpectrum (1025, 0.0f);
    for (int h : { 110, 220, 330, 440 })
        spectrum.mags[(size_t) h] = 1.0f;
    finish (spectrum);
    const auto inside = scoreString (spectrum, muted, PitchContext(), 50.0, 1.0, scratch);
    EXPECT_EQ (inside.bandEnergy, 1.0);
    EXPECT_TRUE (inside.hit);
    // The spectrum has nothing at 550 Hz, so harmonic 5 is missing from presence.
    EXPECT_NEAR (inside.presence, (1.0 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4) / sumOfWeights, 1e-12);

    // 0.01 at 600 Hz, outside the band, lowers the share to 4 / 4.0001 ≈ 0.999975, enough to make
    // the muted note miss.
    spectrum.mags[600] = 0.01f;
    finish (spectrum);
    EXPECT_FALSE (scoreString (spectrum, muted, PitchContext(), 50.0, 1.0, scratch).hit);
}

TEST (ChordScoring, ExpectedPitchFollowsCapoTuningAndCentOffset)
{
    // G2 (98 Hz) heard: standard s0 f3, capo 2 s0 f1, dropped-D s0 f5, and 30 cents flat.
    const auto frame = harmonicTone (frameLength, rate, 98.0, { 0.5, 0.3, 0.2 });

    PitchContext capo2;
    capo2.capo = 2;
    PitchContext dropD;
    dropD.tuning = { -2, 0, 0, 0, 0, 0 };
    PitchContext flat;
    flat.centOffset = -30.0;

    // Standard string 0 is E2; three frets up gives G2, 98 Hz.
    EXPECT_TRUE (scoreAlone (frame, note (0, 3)).hit);
    EXPECT_TRUE (scoreAlone (frame, note (0, 1), 50.0, capo2).hit);
    // With capo 2 the frets count from the capo, so fret 3 means 5 semitones above E2 (A2) and 98
    // Hz misses.
    EXPECT_FALSE (scoreAlone (frame, note (0, 3), 50.0, capo2).hit);
    // The tuning lowers string 0 by two semitones to D2, and fret 5 from there is G2.
    EXPECT_TRUE (scoreAlone (frame, note (0, 5), 50.0, dropD).hit);

    const auto offset = scoreAlone (frame, note (0, 3), 50.0, flat);
    ASSERT_TRUE (offset.centsError.has_value());
    EXPECT_NEAR (*offset.centsError, 30.0, 1.5);  // sharp of a reference 30 cents low
}

TEST (ChordScoring, NotesOffTheInstrumentAndSilenceAreNeverHit)
{
    const auto frame = a2Frame();
    PitchContext bass8;
    bass8.isBass = true;
    bass8.stringCount = 8;

    for (const auto& [n, context] : { std::pair { note (6, 0), PitchContext() }, std::pair { note (-1, 0), PitchContext() },
                                      std::pair { note (6, 0), bass8 } })
    {
        // Each pair is expected to give a result with nothing set: no hit, zero band energy and
        // presence, no cents.
        const auto result = scoreAlone (frame, n, 50.0, context);
        EXPECT_FALSE (result.hit);
        EXPECT_EQ (result.bandEnergy, 0.0);
        EXPECT_EQ (result.presence, 0.0);
        EXPECT_FALSE (result.centsDiff.has_value());
    }

    const std::vector<float> silence (frameLength, 0.0f);
    auto harmonic = note (1, 0);
    harmonic.hm = true;
    ChordScorer scorer;
    // A silent frame has zero total energy; the test expects band energy 0 and no hit from both
    // the plain and the harmonic rules.
    const auto& chords = scorer.scoreChords (silence.data(), frameLength, rate, {}, { job ("silent", { note (1, 0), harmonic }) }, 50.0, 0.6);
    for (const auto& result : chords.at (0).results)
    {
        EXPECT_FALSE (result.hit);
        EXPECT_EQ (result.bandEnergy, 0.0);
    }
}

TEST (ChordScoring, ChordHitWhenTheShareOfHitStringsReachesTheClampedRatio)
{
    // E2, F#3 and D4 sound, far enough apart that each stands out of its neighbourhood;
    // F4 on the top string does not sound.
    const auto frame = sumOfSines (frameLength, rate, { { midiToFrequency (40.0), 0.3 }, { midiToFrequency (54.0), 0.3, 1.0 },
                                                        { midiToFrequency (62.0), 0.3, 2.0 } });

    // E2 is string 0 fret 0, F#3 string 2 fret 4 and D4 string 4 fret 3, while F4 on string 5 fret
    // 1 is silent, so the first job scores 3/4 = 0.75. In the second, repeated notes each count as
    // a string and string 6 never hits, giving 1/5 = 0.2.
    const std::vector<ChordJob> jobs {
        job ("three of four", { note (0, 0), note (2, 4), note (4, 3), note (5, 1) }),
        job ("one of five", { note (0, 0), note (5, 1), note (5, 1), note (5, 1), note (6, 0) }),
        job ("no notes", {}),
    };

    struct Case
    {
        double ratio;
        bool threeOfFour, oneOfFive;
    };

    // 0.75 hits at a ratio of 0.75, so equality counts. Low ratios are clamped up: even 0.1 leaves
    // 0.2 short, so the lower bound lies above 0.2 and at most 0.75; ratios of 0.8 and over miss.
    const Case cases[] { { 0.6, true, false }, { 0.75, true, false }, { 0.8, false, false },
                         { 1.0, false, false }, { 2.0, false, false }, { 0.1, true, false },
                         { 0.25, true, false }, { 0.2, true, false } };

    ChordScorer scorer;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.ratio);
        const auto& chords = scorer.scoreChords (frame.data(), frameLength, rate, {}, jobs, 50.0, c.ratio);
        ASSERT_EQ (chords.size(), 3u);

        EXPECT_EQ (chords[0].key, "three of four");
        EXPECT_EQ (chords[0].totalStrings, 4);
        EXPECT_EQ (chords[0].hitStrings, 3);
        EXPECT_DOUBLE_EQ (chords[0].score, 0.75);
        EXPECT_EQ (chords[0].isHit, c.threeOfFour);
        std::vector<bool> hits;
        for (const auto& r : chords[0].results)
            hits.push_back (r.hit);
        EXPECT_EQ (hits, (std::vector<bool> { true, true, true, false }));

        EXPECT_EQ (chords[1].key, "one of five");
        EXPECT_EQ (chords[1].totalStrings, 5);
        EXPECT_EQ (chords[1].hitStrings, 1);
        EXPECT_DOUBLE_EQ (chords[1].score, 0.2);
        EXPECT_EQ (chords[1].isHit, c.oneOfFive);

        // A job without notes scores 0 and is never a hit, whatever the ratio.
        EXPECT_EQ (chords[2].totalStrings, 0);
        EXPECT_EQ (chords[2].score, 0.0);
        EXPECT_FALSE (chords[2].isHit);
    }
}

TEST (ChordScoring, NoJobsComputesNoSpectrum)
{
    const auto frame = a2Frame();
    ChordScorer scorer;
    test::AllocationCounter allocations;
    // With no jobs the call must return an empty list without allocating anything, so no transform
    // or spectrum is set up for this frame.
    const auto& chords = scorer.scoreChords (frame.data(), frameLength, rate, {}, {}, 50.0, 0.6);
    EXPECT_TRUE (chords.empty());
    EXPECT_EQ (allocations.count(), 0);  // a transform or spectrum would have been allocated
}

} // namespace
} // namespace larkpin
