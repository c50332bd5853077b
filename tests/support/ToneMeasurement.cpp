/*
 * Measures recorded tones. It finds the strongest frequency near an expected one by evaluating a
 * windowed Fourier sum at single frequencies, first on a coarse grid and then by narrowing. It
 * also gives the RMS over a range and counts exact zero samples.
 */
#include "support/ToneMeasurement.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace larkpin::test
{

double dominantFrequency (const std::vector<float>& x, double expected, double sampleRate)
{
    const size_t n = x.size();
    std::vector<double> windowed (n);
    for (size_t i = 0; i < n; ++i)
        windowed[i] = x[i] * (0.5 - 0.5 * std::cos (2.0 * M_PI * (double) i / (double) (n - 1)));

    // Evaluates the DTFT at one frequency by multiplying a unit rotor by e^(−iw) at each sample,
    // instead of calling cos and sin.
    const auto magnitude = [&] (double f) {
        const double w = 2.0 * M_PI * f / sampleRate;
        std::complex<double> sum = 0.0;
        const std::complex<double> step = std::polar (1.0, -w);
        std::complex<double> rotor = 1.0;
        for (size_t i = 0; i < n; ++i)
        {
            sum += windowed[i] * rotor;
            rotor *= step;
            if ((i & 1023) == 1023)
                rotor = std::polar (1.0, -w * (double) (i + 1));   // keep the rotor on the unit circle
        }
        return std::abs (sum);
    };

    // ±100 cents is a factor of 2^(±1/12); at 440 Hz the range is about 415.3 to 466.2 Hz, roughly
    // 204 grid points.
    const double low = expected * std::pow (2.0, -100.0 / 1200.0), high = expected * std::pow (2.0, 100.0 / 1200.0);
    double best = low, bestMagnitude = -1.0;
    for (double f = low; f <= high; f += 0.25)
    {
        const double m = magnitude (f);
        if (m > bestMagnitude)
        {
            bestMagnitude = m;
            best = f;
        }
    }

    // Golden-section search over one grid step on each side of the coarse peak. It keeps the side
    // with the larger magnitude and reuses one evaluation per step, so the bracket shrinks by
    // about 0.618 each time.
    double a = best - 0.25, b = best + 0.25;
    const double ratio = (std::sqrt (5.0) - 1.0) / 2.0;
    double c = b - ratio * (b - a), d = a + ratio * (b - a);
    double mc = magnitude (c), md = magnitude (d);
    while (b - a > 1.0e-4)
    {
        if (mc > md)
        {
            b = d; d = c; md = mc;
            c = b - ratio * (b - a); mc = magnitude (c);
        }
        else
        {
            a = c; c = d; mc = md;
            d = a + ratio * (b - a); md = magnitude (d);
        }
    }
    return (a + b) / 2.0;
}

double rms (const std::vector<float>& x, size_t from, size_t to)
{
    // A from at or past the clamped end gives an empty range and 0.
    to = std::min (to, x.size());
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return to > from ? std::sqrt (sum / (double) (to - from)) : 0.0;
}

Zeros zerosOf (const std::vector<float>& x)
{
    return zerosOf (x, {});
}

Zeros zerosOf (const std::vector<float>& x, const std::vector<bool>& ignored)
{
    Zeros zeros;
    size_t run = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        // A sample counts only when it is exactly zero and not marked ignored; samples beyond the
        // end of ignored are not masked. An ignored zero also ends a run.
        const bool zero = x[i] == 0.0f && ! (i < ignored.size() && ignored[i]);
        run = zero ? run + 1 : 0;
        zeros.count += zero ? 1 : 0;
        zeros.longestRun = std::max (zeros.longestRun, run);
    }
    return zeros;
}

} // namespace larkpin::test
