/*
 * Checks that the estimator's fast normalised difference function matches a direct computation at
 * every lag, and that the pitch estimates built on each form match too. compare runs both forms
 * over the first half of a frame, keeps the largest gap and the lag where it occurs, then runs
 * both estimators on the whole frame. expectSameEstimate applies the tolerances. The two tests
 * feed it synthetic frames and 4096-sample slices of labelled recordings.
 */
#include "input/PitchEstimator.h"

#include "AnalysisTestSignals.h"
#include "InstrumentData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
// The difference function in both forms, and the estimates built on each.
struct Comparison
{
    // Starts at 0, so frames where the two forms agree exactly leave worstLag at 0.
    double maxDifference = 0.0;  // largest |d_fast - d_direct| over all lags
    int worstLag = 0;
    PitchEstimate fast, direct;
};

Comparison compare (const std::vector<float>& x, double rate)
{
    // Half the frame, rounded down: 4096 samples give 2048 lags, 3001 give 1500 and the
    // seven-sample case gives 3.
    const int W = (int) x.size() / 2;
    std::vector<float> direct ((size_t) W);
    normalisedDifferenceDirect (x.data(), W, direct.data());

    PitchEstimator estimator;
    estimator.normalisedDifference (x.data(), W);
    const auto& fast = estimator.lastDifference();

    Comparison c;
    for (int tau = 0; tau < W; ++tau)
    {
        // The subtraction is done in double so that it adds no float rounding of its own.
        const double e = std::abs ((double) fast[(size_t) tau] - (double) direct[(size_t) tau]);
        if (e > c.maxDifference)
        {
            c.maxDifference = e;
            c.worstLag = tau;
        }
    }

    // Both estimators get the full frame length and the rate, not W.
    c.fast = estimator.estimate (x.data(), (int) x.size(), rate);
    c.direct = estimatePitchDirect (x.data(), (int) x.size(), rate);
    return c;
}

// A few float roundings of values up to about 3.
constexpr double valueTolerance = 1e-6;

void expectSameEstimate (const Comparison& c)
{
    EXPECT_LE (c.maxDifference, valueTolerance) << "at lag " << c.worstLag;
    // Relative tolerance of one part per million, e.g. 0.00011 Hz at 110 Hz; the extra 1e-9 lets
    // two zero frequencies pass.
    EXPECT_NEAR (c.fast.freq, c.direct.freq, 1e-6 * c.direct.freq + 1e-9);
    EXPECT_NEAR (c.fast.confidence, c.direct.confidence, valueTolerance);
    // No tolerance here: rms and underBuffered must be identical.
    EXPECT_EQ (c.fast.rms, c.direct.rms);
    EXPECT_EQ (c.fast.underBuffered, c.direct.underBuffered);
}

TEST (DifferenceFunction, FastFormMatchesDirectFormOnSyntheticFrames)
{
    struct Case
    {
        const char* what;
        std::vector<float> x;
        double rate;
    };

    // A 0.4 DC offset is added to every sample of this tone.
    auto offset = test::harmonicTone (4096, 48000.0, 110.0, { 0.3, 0.2 });
    for (auto& v : offset)
        v += 0.4f;
    auto noisy = test::sumOfSines (4096, 48000.0, { { 300.0, 0.2 } });
    test::addInto (noisy, test::noise (4096, 0.45));

    // 30 Hz at 48 kHz has a period of 1600 samples, inside the 2048 lags. 41.2 Hz at 96 kHz has
    // about 2330, inside 3200. The odd and seven-sample lengths exercise the rounding of W.
    const Case cases[] {
        { "110 Hz sine", test::sumOfSines (4096, 48000.0, { { 110.0, 0.5 } }), 48000.0 },
        { "30 Hz sine", test::sumOfSines (4096, 48000.0, { { 30.0, 0.5 } }), 48000.0 },
        { "quiet low sine", test::sumOfSines (4096, 48000.0, { { 41.2, 0.004 } }), 48000.0 },
        { "high tone", test::harmonicTone (4096, 48000.0, 1318.5, { 0.5, 0.2, 0.1 }), 48000.0 },
        { "tone on a DC offset", offset, 48000.0 },
        { "noisy tone", noisy, 48000.0 },
        { "white noise", test::noise (4096, 0.5), 48000.0 },
        { "bass frame at 96 kHz", test::harmonicTone (6400, 96000.0, 41.2, { 0.5, 0.4, 0.2 }), 96000.0 },
        { "odd length", test::harmonicTone (3001, 44100.0, 196.0, { 0.5, 0.4, 0.2 }), 44100.0 },
        { "seven samples", { 0.5f, -0.2f, 0.1f, 0.4f, -0.3f, 0.2f, 0.1f }, 48000.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        expectSameEstimate (compare (c.x, c.rate));
    }
}

// Two frames of every third recording, guitars and basses, single notes and chords.
TEST (DifferenceFunction, FastFormMatchesDirectFormOnRecordings)
{
    const auto labels = test::instrumentLabels();
    ASSERT_FALSE (labels.isEmpty()) << "no labelled recordings in " << LARKPIN_DATA_DIR;

    double worst = 0.0;
    int frames = 0;
    // Only every third label is used: 0, 3, 6 and so on.
    for (int i = 0; i < labels.size(); i += 3)
    {
        const auto& label = labels.getReference (i);
        SCOPED_TRACE (label["file"].toString());
        const auto samples = test::decodeInstrumentFile (label["file"].toString());
        ASSERT_FALSE (samples.empty());

        for (double after : { 0.1, 0.5 })
        {
            // For example, an onset of 1.2 s with 0.5 s after it gives sample 81600. The decoded
            // audio is taken to be at 48 kHz.
            const auto start = (size_t) (((double) label["onset_s"] + after) * 48000.0);
            // Stops before the 4096-sample slice below could run past the end of the decoded
            // samples.
            ASSERT_LE (start + 4096, samples.size());
            const std::vector<float> x (samples.begin() + (long) start, samples.begin() + (long) start + 4096);
            const auto c = compare (x, 48000.0);
            expectSameEstimate (c);
            worst = std::max (worst, c.maxDifference);
            ++frames;
        }
    }
    // The worst gap over all frames is printed for information only; the checks were made frame by
    // frame.
    std::printf ("%d recorded frames: largest |d_fast - d_direct| %.3g\n", frames, worst);
}

} // namespace
} // namespace larkpin
