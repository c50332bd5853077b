/*
 * Generates a tapered linear chirp for round-trip measurements and locates it in a recording.
 * findEcho cross-correlates the two through one FFT pair and takes the lag with the largest
 * absolute value. It then interpolates that lag to a fraction of a sample. It judges the result by
 * how far the peak stands above the other lags and by how closely the recording at that lag
 * resembles the signal.
 */
#include "input/EchoSearch.h"

#include "input/AnalysisFft.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double chirpSeconds = 0.1;
constexpr double chirpStartHz = 300.0;
constexpr double chirpEndHz = 8000.0;
constexpr double taperSeconds = 0.01;
constexpr double sidePeakDistanceSeconds = 0.001;
constexpr double minimumConfidence = 0.5;
constexpr double minimumCorrelation = 0.2;

// Cross-correlation c[k] = sum over n of recording[n + k] * signal[n], for k = 0 … lags - 1.
std::vector<double> crossCorrelate (const std::vector<float>& recording, const std::vector<float>& signal, size_t lags)
{
    // Both inputs are zero-filled to the transform size, so as long as that size covers both
    // lengths the circular correlation at lags 0..lags-1 does not wrap.
    const int size = nextPowerOfTwo ((int) (recording.size() + signal.size()));
    AnalysisFft<double> a (size), b (size);

    std::fill (a.timeData(), a.timeData() + size, 0.0);
    std::copy (recording.begin(), recording.end(), a.timeData());
    std::fill (b.timeData(), b.timeData() + size, 0.0);
    std::copy (signal.begin(), signal.end(), b.timeData());
    a.forward();
    b.forward();

    for (int k = 0; k < a.numBins(); ++k)
        a.spectrum()[k] *= std::conj (b.spectrum()[k]);
    a.inverse();

    std::vector<double> c (lags);
    for (size_t k = 0; k < lags; ++k)
        c[k] = a.timeData()[k] / size;
    return c;
}

double energy (const float* x, size_t length)
{
    double sum = 0.0;
    for (size_t n = 0; n < length; ++n)
        sum += (double) x[n] * x[n];
    return sum;
}
} // namespace

std::vector<float> makeRoundTripSignal (double sampleRate)
{
    const double rate = std::max (1000.0, sampleRate);
    // At 48000 Hz this gives 4800 samples, a 480-sample taper at each end and an endHz of 8000; at
    // 16000 Hz endHz drops to 6400.
    const auto length = (size_t) std::lround (chirpSeconds * rate);
    const double endHz = std::min (chirpEndHz, 0.4 * rate);
    const double sweepRate = (endHz - chirpStartHz) / chirpSeconds;
    const auto taper = (size_t) std::lround (taperSeconds * rate);

    double peak = 0.0;
    std::vector<double> y (length);
    for (size_t n = 0; n < length; ++n)
    {
        const double t = (double) n / rate;
        double w = 1.0;
        if (n < taper)
            w = 0.5 - 0.5 * std::cos (pi * (double) n / (double) taper);
        else if (n >= length - taper)
            w = 0.5 - 0.5 * std::cos (pi * (double) (length - 1 - n) / (double) taper);
        // The phase integrates a frequency that rises linearly from chirpStartHz at t = 0 to endHz
        // at chirpSeconds.
        y[n] = w * std::sin (2.0 * pi * (chirpStartHz * t + 0.5 * sweepRate * t * t));
        peak = std::max (peak, std::abs (y[n]));
    }
    std::vector<float> x (length);
    for (size_t n = 0; n < length; ++n)
        x[n] = (float) (y[n] / peak * roundTripSignalPeak);
    return x;
}

Echo findEcho (const std::vector<float>& recording, const std::vector<float>& signal, double sampleRate)
{
    Echo echo;
    if (signal.empty() || recording.size() < signal.size())
        return echo;

    // A recording of 48000 samples and a signal of 4800 give 43201 lags.
    const size_t lags = recording.size() - signal.size() + 1;
    const auto c = crossCorrelate (recording, signal, lags);

    size_t k = 0;
    for (size_t i = 1; i < lags; ++i)
        if (std::abs (c[i]) > std::abs (c[k]))
            k = i;
    const double peak = std::abs (c[k]);
    // Written as a negated test so that a NaN peak also returns not found.
    if (! (peak > 0.0))
        return echo;

    // At 48000 Hz the distance is 48 samples; lags within 48 of k on either side are not counted
    // as side peaks.
    const auto distance = (size_t) std::ceil (sidePeakDistanceSeconds * std::max (1.0, sampleRate));
    double side = 0.0;
    for (size_t i = 0; i < lags; ++i)
        if (i + distance < k || i > k + distance)
            side = std::max (side, std::abs (c[i]));

    // The parabola through the peak and its neighbours places it between samples.
    double offset = 0.0;
    if (k > 0 && k + 1 < lags)
    {
        const double l = std::abs (c[k - 1]), r = std::abs (c[k + 1]);
        const double curvature = l - 2.0 * peak + r;
        if (curvature < 0.0)
            offset = std::clamp (0.5 * (l - r) / curvature, -0.5, 0.5);
    }

    const double norms = std::sqrt (energy (signal.data(), signal.size()) * energy (recording.data() + k, signal.size()));
    echo.lagSamples = (double) k + offset;
    echo.confidence = std::clamp (1.0 - side / peak, 0.0, 1.0);
    echo.correlation = norms > 0.0 ? peak / norms : 0.0;
    echo.found = echo.confidence >= minimumConfidence && echo.correlation >= minimumCorrelation;
    return echo;
}

} // namespace larkpin
