/*
 * Checks two transform classes and a size chooser against direct double-precision evaluation of
 * their defining sums. MixedRadixFft takes split real and imaginary float arrays whose size is a
 * power of two times 1, 3 or 5, and is compared with directDft in both directions; the test also
 * checks how setSize splits that size. HalfBinRealFft maps N real samples to N/2 complex bins at
 * half-integer frequencies, stored as interleaved real and imaginary floats in an array of N. Its
 * tests compare it with directHalfBinForward and directHalfBinInverse and check the round-trip
 * scale, an impulse, a one-bin cosine and the sign of wrapped samples.
 */
#include "stretch/HalfBinRealFft.h"
#include "stretch/MixedRadixFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
using larkpin::HalfBinRealFft;
using larkpin::MixedRadixFft;
using Complex = std::complex<double>;

constexpr double pi = 3.14159265358979323846;

// A fixed seed makes each case reproducible, and the callers derive the seed from the size, so
// every size and each of the real and imaginary parts gets its own sequence.
std::vector<float> randomSignal (std::size_t count, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    std::vector<float> values (count);
    for (auto& v : values)
        v = uniform (random);
    return values;
}

// e^(sign·πi·index/period) for integer index, exact reduction of the angle in integers.
struct Phasors
{
    // The table holds 2·period entries, one full turn, because e^(πi·i/period) repeats after i =
    // 2·period; for period 4 the entries are e^(0), e^(πi/4), … e^(7πi/4).
    explicit Phasors (long period) : period (period), table (static_cast<std::size_t> (2 * period))
    {
        for (long i = 0; i < 2 * period; ++i)
            table[static_cast<std::size_t> (i)] = std::polar (1.0, pi * static_cast<double> (i) / static_cast<double> (period));
    }
    // e^(πi·index/period)
    Complex operator() (long index) const
    {
        // C++ % keeps the sign of the dividend, so with period 4 the index −1 stays −1 here and
        // the next step turns it into 7, which is the same angle as −π/4.
        index %= 2 * period;
        if (index < 0)
            index += 2 * period;
        return table[static_cast<std::size_t> (index)];
    }
    long period;
    std::vector<Complex> table;
};

// Direct complex DFT: X[k] = Σ x[n]·e^(∓2πi·nk/M).
std::vector<Complex> directDft (const std::vector<Complex>& x, bool inverse)
{
    // Phasors(M) gives e^(πi·j/M), so the angle ∓2π·nk/M is index ∓2·(nk mod M); reducing nk first
    // keeps the index small and the angle exact.
    const long M = static_cast<long> (x.size());
    Phasors phasor (M);
    std::vector<Complex> X (x.size());
    for (long k = 0; k < M; ++k)
    {
        Complex sum = 0;
        for (long n = 0; n < M; ++n)
            sum += x[static_cast<std::size_t> (n)] * phasor ((inverse ? 2 : -2) * ((n * k) % M));
        X[static_cast<std::size_t> (k)] = sum;
    }
    return X;
}

// Relative error of a float result against a double reference: rms(error) / rms(reference).
double relativeRmsError (const std::vector<Complex>& reference, const std::vector<Complex>& result)
{
    // Both sums are of squared magnitudes, so the square root of their ratio is rms(error) over
    // rms(reference).
    double error = 0, energy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        error += std::norm (reference[i] - result[i]);
        energy += std::norm (reference[i]);
    }
    return std::sqrt (error / energy);
}

// Largest pointwise deviation divided by the largest reference magnitude, so one wrong bin fails
// the test even when the rms error over thousands of bins stays small.
double maxError (const std::vector<Complex>& reference, const std::vector<Complex>& result)
{
    double worst = 0, peak = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        worst = std::max (worst, std::abs (reference[i] - result[i]));
        peak = std::max (peak, std::abs (reference[i]));
    }
    return worst / peak;
}

// Single-precision accuracy: a transform of a few thousand points in float has relative
// errors of a few 1e-7; a wrong twiddle or butterfly gives errors of order 1.
constexpr double rmsTolerance = 3e-6;
// A single worst point deviates more than the average, so this bound is looser than rmsTolerance.
constexpr double maxTolerance = 1e-5;

// Each case gives the size and the expected split into a power-of-two inner size and an outer
// factor, e.g. 768 = 256 × 3 and 2560 = 512 × 5; sizes 1, 3 and 5 have inner size 1.
TEST (MixedRadixFft, MatchesDirectDftForPowerOfTwoAndOuterFactorsThreeAndFive)
{
    const struct { int size, inner, outer; } cases[] = {
        { 1, 1, 1 }, { 2, 2, 1 }, { 4, 4, 1 }, { 8, 8, 1 }, { 16, 16, 1 }, { 32, 32, 1 },
        { 128, 128, 1 }, { 1024, 1024, 1 }, { 2048, 2048, 1 },
        { 3, 1, 3 }, { 6, 2, 3 }, { 12, 4, 3 }, { 24, 8, 3 }, { 96, 32, 3 }, { 768, 256, 3 },
        { 3072, 1024, 3 }, { 6144, 2048, 3 },
        { 5, 1, 5 }, { 10, 2, 5 }, { 40, 8, 5 }, { 2560, 512, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.size);
        MixedRadixFft fft;
        fft.setSize (c.size);
        EXPECT_EQ (fft.getInnerSize(), c.inner);
        EXPECT_EQ (fft.getOuterFactor(), c.outer);

        const auto re = randomSignal (static_cast<std::size_t> (c.size), 1u + static_cast<unsigned> (c.size));
        const auto im = randomSignal (static_cast<std::size_t> (c.size), 2u + static_cast<unsigned> (c.size));
        std::vector<Complex> x (re.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = { re[i], im[i] };

        // One object serves both directions; the inverse is checked against the plain sum with
        // e^(+2πi·nk/M), so its output is not divided by the size.
        for (bool inverse : { false, true })
        {
            SCOPED_TRACE (inverse ? "inverse" : "forward");
            std::vector<float> outRe (re.size()), outIm (re.size());
            if (inverse)
                fft.inverse (re.data(), im.data(), outRe.data(), outIm.data());
            else
                fft.forward (re.data(), im.data(), outRe.data(), outIm.data());
            std::vector<Complex> result (re.size());
            for (std::size_t i = 0; i < result.size(); ++i)
                result[i] = { outRe[i], outIm[i] };
            // The reference is built from the same float inputs widened to double, so only the
            // transform's own rounding is measured.
            const auto reference = directDft (x, inverse);
            EXPECT_LT (relativeRmsError (reference, result), rmsTolerance);
            EXPECT_LT (maxError (reference, result), maxTolerance);
        }
    }
}

// X[k] = Σₙ x[n]·e^(−2πi·n·(k + 1/2)/N), directly.
std::vector<Complex> directHalfBinForward (const std::vector<float>& x)
{
    // With Phasors(N) giving e^(πi·j/N), the angle −2π·n·(k + 1/2)/N is index −n·(2k + 1) mod 2N;
    // for N = 4, n = 3, k = 1 that is −(9 mod 8) = −1, which wraps to 7.
    const long N = static_cast<long> (x.size());
    Phasors phasor (N);  // e^(πi·j/N)
    // Only N/2 bins are kept: for real input the bin at frequency N − (k + 1/2), which is bin N −
    // 1 − k, is the conjugate of bin k, so the upper half adds nothing.
    std::vector<Complex> X (static_cast<std::size_t> (N / 2));
    for (long k = 0; k < N / 2; ++k)
    {
        Complex sum = 0;
        for (long n = 0; n < N; ++n)
            sum += static_cast<double> (x[static_cast<std::size_t> (n)]) * phasor (-((n * (2 * k + 1)) % (2 * N)));
        X[static_cast<std::size_t> (k)] = sum;
    }
    return X;
}

// y[n] = 2·Re(Σₖ X[k]·e^(+2πi·n·(k + 1/2)/N)), directly.
std::vector<double> directHalfBinInverse (const std::vector<Complex>& X)
{
    // N is twice the bin count; summing only the stored bins and doubling the real part gives the
    // full inverse sum when the missing upper bins are the conjugates of the stored ones.
    const long N = static_cast<long> (2 * X.size());
    Phasors phasor (N);
    std::vector<double> y (static_cast<std::size_t> (N));
    for (long n = 0; n < N; ++n)
    {
        Complex sum = 0;
        for (long k = 0; k < N / 2; ++k)
            sum += X[static_cast<std::size_t> (k)] * phasor ((n * (2 * k + 1)) % (2 * N));
        y[static_cast<std::size_t> (n)] = 2.0 * sum.real();
    }
    return y;
}

// Bin k sits at floats 2k (real) and 2k + 1 (imaginary), so N floats hold N/2 bins and an odd
// trailing float would be dropped.
std::vector<Complex> interleavedToComplex (const std::vector<float>& spectrum)
{
    std::vector<Complex> X (spectrum.size() / 2);
    for (std::size_t k = 0; k < X.size(); ++k)
        X[k] = { spectrum[2 * k], spectrum[2 * k + 1] };
    return X;
}

TEST (HalfBinRealFft, MatchesDirectEvaluationOfBothDefinitions)
{
    // Inner sizes 2 … 2048 with outer factors 1, 3 and 5, the engine's 6144 and 12288 among them.
    for (int N : { 4, 8, 16, 64, 1024, 4096, 1536, 6144, 12288, 20, 5120 })
    {
        SCOPED_TRACE (N);
        HalfBinRealFft fft;
        fft.setSize (N);
        const auto x = randomSignal (static_cast<std::size_t> (N), 7u + static_cast<unsigned> (N));

        // N floats hold the N/2 interleaved bins that forward writes.
        std::vector<float> spectrum (static_cast<std::size_t> (N));
        fft.forward (x.data(), spectrum.data());
        const auto forwardReference = directHalfBinForward (x);
        EXPECT_LT (relativeRmsError (forwardReference, interleavedToComplex (spectrum)), rmsTolerance);
        EXPECT_LT (maxError (forwardReference, interleavedToComplex (spectrum)), maxTolerance);

        // Inverse of an arbitrary spectrum (not only of a forward result).
        const auto randomSpectrum = randomSignal (static_cast<std::size_t> (N), 9u + static_cast<unsigned> (N));
        std::vector<float> y (static_cast<std::size_t> (N));
        fft.inverse (randomSpectrum.data(), y.data());
        const auto reference = directHalfBinInverse (interleavedToComplex (randomSpectrum));
        // The real reference and result are widened to complex with a zero imaginary part so that
        // the same error measures apply.
        std::vector<Complex> referenceC (reference.begin(), reference.end()), resultC (y.begin(), y.end());
        EXPECT_LT (relativeRmsError (referenceC, resultC), rmsTolerance);
        EXPECT_LT (maxError (referenceC, resultC), maxTolerance);

        // Forward then inverse multiplies by N.
        std::vector<float> roundTrip (static_cast<std::size_t> (N));
        fft.inverse (spectrum.data(), roundTrip.data());
        // The tolerance scales with N because the values reach N·|x|; for N = 6144 it is about
        // 0.12 on values up to 6144.
        for (int n = 0; n < N; ++n)
            ASSERT_NEAR (roundTrip[static_cast<std::size_t> (n)], N * x[static_cast<std::size_t> (n)], 2e-5 * N);
    }
}

TEST (HalfBinRealFft, ImpulseGivesUnitSpectrumAndBack)
{
    for (int N : { 6144, 5120, 4096 })
    {
        SCOPED_TRACE (N);
        HalfBinRealFft fft;
        fft.setSize (N);
        std::vector<float> x (static_cast<std::size_t> (N), 0.0f), spectrum (static_cast<std::size_t> (N));
        // For δ at n = 0 every other term vanishes and the phasor at n = 0 is 1, so each bin must
        // be 1 + 0i.
        x[0] = 1.0f;
        fft.forward (x.data(), spectrum.data());
        for (int k = 0; k < N / 2; ++k)
        {
            ASSERT_NEAR (spectrum[static_cast<std::size_t> (2 * k)], 1.0f, 1e-5f) << k;
            ASSERT_NEAR (spectrum[static_cast<std::size_t> (2 * k + 1)], 0.0f, 1e-5f) << k;
        }
        std::vector<float> y (static_cast<std::size_t> (N));
        fft.inverse (spectrum.data(), y.data());
        // At n = 0 the inverse is 2·Re(N/2 · 1) = N; at every other n the real part of the sum
        // over the bins is zero, which the loop below checks.
        EXPECT_NEAR (y[0], static_cast<float> (N), 1e-5f * N);
        for (int n = 1; n < N; ++n)
            ASSERT_NEAR (y[static_cast<std::size_t> (n)], 0.0f, 1e-3f) << n;
    }
}

TEST (HalfBinRealFft, HalfBinSinusoidFallsIntoOneBin)
{
    const int N = 6144;
    HalfBinRealFft fft;
    fft.setSize (N);
    for (int k0 : { 0, 1, 440, 3071 })
    {
        SCOPED_TRACE (k0);
        std::vector<float> x (static_cast<std::size_t> (N)), spectrum (static_cast<std::size_t> (N));
        for (int n = 0; n < N; ++n)
            x[static_cast<std::size_t> (n)] = static_cast<float> (std::cos (2.0 * pi * n * (k0 + 0.5) / N));
        fft.forward (x.data(), spectrum.data());
        for (int k = 0; k < N / 2; ++k)
        {
            const float expectedRe = k == k0 ? N / 2.0f : 0.0f;
            ASSERT_NEAR (spectrum[static_cast<std::size_t> (2 * k)], expectedRe, 2e-3f) << k;
            ASSERT_NEAR (spectrum[static_cast<std::size_t> (2 * k + 1)], 0.0f, 2e-3f) << k;
        }
    }
}

TEST (HalfBinRealFft, SamplesAtNegativeTimesWrapWithInvertedSign)
{
    // A sample at n − N contributes as the sample at n with its sign inverted: the transform of
    // −δ[N − 1] is the transform of δ at −1, e^(+2πi·(k + 1/2)/N).
    const int N = 1536;
    HalfBinRealFft fft;
    fft.setSize (N);
    std::vector<float> x (static_cast<std::size_t> (N), 0.0f), spectrum (static_cast<std::size_t> (N));
    // Traced through the forward sum: −e^(−2πi·(N − 1)(k + 1/2)/N) = −e^(−πi·(2k + 1))·e^(2πi·(k +
    // 1/2)/N), and the first factor is −1.
    x[static_cast<std::size_t> (N - 1)] = -1.0f;
    fft.forward (x.data(), spectrum.data());
    for (int k = 0; k < N / 2; ++k)
    {
        const auto expected = std::polar (1.0, 2.0 * pi * (k + 0.5) / N);
        ASSERT_NEAR (spectrum[static_cast<std::size_t> (2 * k)], expected.real(), 1e-5) << k;
        ASSERT_NEAR (spectrum[static_cast<std::size_t> (2 * k + 1)], expected.imag(), 1e-5) << k;
    }
}

TEST (FftSizeChoice, FollowsTheTable)
{
    // In every case the chosen size is at least the wanted one, and it equals it when the wanted
    // size is already of the chosen form, as 16, 1280 and 4096 are.
    const struct { int wanted, chosen; } cases[] = {
        { 1440, 1536 },  // p = 256, q = 6
        { 1792, 2048 },  // 7 × 256 → 8 × 256
        { 10, 16 },      // p = 16, q = 1
        { 1, 1 }, { 2, 2 }, { 16, 16 }, { 17, 32 }, { 100, 128 },  // p = 16, q = 7 → 8
        { 1323, 1536 }, { 2880, 3072 }, { 662, 768 }, { 1280, 1280 }, { 4096, 4096 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (larkpin::chooseFftSize (c.wanted), c.chosen) << c.wanted;
}

} // namespace
