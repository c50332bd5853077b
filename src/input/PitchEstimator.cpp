/*
 * Estimates the pitch of a frame from a normalised squared-difference function. estimateWith
 * applies the shared checks (frame length, rate, silence), then lets either the FFT evaluation in
 * PitchEstimator or the direct-form reference fill the function. pitchFromDifference then picks
 * and refines a lag and turns it into Hz. The MIDI helpers convert between frequencies, note
 * numbers and note names.
 */
#include "input/PitchEstimator.h"

#include "input/AnalysisFft.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
double frameRms (const float* x, int count)
{
    double sum = 0.0;
    for (int j = 0; j < count; ++j)
        sum += (double) x[j] * (double) x[j];
    return std::sqrt (sum / count);
}

// Lag choice (threshold, walk to the local minimum, or the deepest dip), parabolic
// refinement and the conversion to a frequency, on a finished difference function.
PitchEstimate pitchFromDifference (const float* d, int W, double rate, PitchEstimate estimate)
{
    int lag = -1;
    float deepest = 1.0f;
    int deepestLag = -1;

    // Starting at lag 2 keeps d[lag - 1] a valid index for the refinement; because deepest starts
    // at 1, the fallback only takes dips below 1.
    for (int tau = firstLag; tau < W; ++tau)
    {
        if (d[tau] < differenceThreshold)
        {
            while (tau + 1 < W && d[tau + 1] < d[tau])
                ++tau;
            lag = tau;
            break;
        }

        if (d[tau] < deepest)
        {
            deepest = d[tau];
            deepestLag = tau;
        }
    }

    if (lag < 0)
        lag = deepestLag;
    if (lag < 0)
        return estimate;

    const float s0 = d[lag - 1];
    const float s1 = d[lag];
    const float s2 = d[std::min (lag + 1, W - 1)];
    const float den = s0 - 2.0f * s1 + s2;

    double t = lag;
    if (std::abs (den) >= flatParabola)
        t = lag + ((double) s0 - (double) s2) / (2.0 * (double) den);
    // The parabola's vertex lies at lag + (s0 - s2) / (2 den); a vertex more than one lag away is
    // discarded in favour of the integer lag.
    if (t < lag - 1 || t > lag + 1)
        t = lag;

    // At 48000 Hz a refined lag of about 109.09 gives 440 Hz; the negated test below also rejects
    // NaN.
    const double freq = rate / t;
    if (! (freq >= lowestPitchHz) || std::isinf (freq))
        return estimate;

    estimate.freq = freq;
    estimate.confidence = std::clamp (1.0 - (double) s1, 0.0, 1.0);
    return estimate;
}

// Steps shared by both evaluations of the difference function.
template <typename ComputeDifference>
PitchEstimate estimateWith (const float* x, int count, double rate, ComputeDifference&& computeDifference)
{
    PitchEstimate estimate;
    const int W = count / 2;
    // At 48000 Hz one 30 Hz period is 1600 lags, so a 4096-sample frame (W 2048) reaches it; at
    // 96000 Hz 3200 lags are needed and the frame is flagged.
    estimate.underBuffered = W < std::ceil (rate / lowestPitchHz);

    if (W < 3 || ! (rate > 0.0))
        return estimate;

    estimate.rms = frameRms (x, count);
    if (estimate.rms < silenceRms)
        return estimate;

    const float* d = computeDifference (W);
    return pitchFromDifference (d, W, rate, estimate);
}
} // namespace

int analysisFrameLength (bool isBass, double sampleRate)
{
    if (! isBass || ! (sampleRate > 0.0))
        return standardFrameLength;
    // A bass at 96000 Hz gets ceil(2 * 96000 / 30) = 6400 samples; at 48000 Hz the 3200 needed is
    // below the standard length, which is kept.
    return std::max (standardFrameLength, (int) std::ceil (2.0 * sampleRate / lowestPitchHz));
}

double frequencyToMidi (double frequency)
{
    return frequency > 0.0 ? 12.0 * std::log2 (frequency / 440.0) + 69.0 : 0.0;
}

double midiToFrequency (double midi)
{
    return 440.0 * std::pow (2.0, (midi - 69.0) / 12.0);
}

juce::String midiToNoteName (double midi)
{
    static const char* const names[] { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

    const int n = (int) std::round (midi);
    // Both steps round toward minus infinity, so note -1 gives pitch class 11 and octave -2, that
    // is "B-2".
    const int pitchClass = ((n % 12) + 12) % 12;
    const int octave = (int) std::floor (n / 12.0) - 1;
    return juce::String (names[pitchClass]) + juce::String (octave);
}

void normalisedDifferenceDirect (const float* x, int W, float* d)
{
    d[0] = 1.0f;
    double S = 0.0;

    for (int tau = 1; tau < W; ++tau)
    {
        double D = 0.0;
        for (int j = 0; j < W; ++j)
        {
            const float diff = x[j] - x[j + tau];
            D += (double) diff * (double) diff;
        }

        S += D;
        // S is the running sum of D over lags 1..tau; while every difference so far is zero the
        // value stays at 1.
        d[tau] = S > 0.0 ? (float) (tau * D / S) : 1.0f;
    }
}

PitchEstimator::PitchEstimator() = default;
PitchEstimator::~PitchEstimator() = default;

// D(tau) = E0 + E(tau) - 2 r(tau), with E(tau) the energy of x[tau .. tau + W - 1] and r the
// correlation of the first W samples with the frame, taken through the FFT. The frame's mean
// is removed first (D does not change), which keeps the correlation well conditioned.
// Only x[0 .. 2W - 2] enters, so an FFT of that length has no circular wrap.
void PitchEstimator::normalisedDifference (const float* x, int W)
{
    if (W < 1)
    {
        d.clear();
        return;
    }

    const int length = 2 * W - 1;
    const int n = nextPowerOfTwo (length);

    // The transform and prefix spectrum are rebuilt only when the size changes (W 2048 gives
    // length 4095 and size 4096); d and the energies are resized on every call.
    if (fft == nullptr || fft->size() != n)
    {
        fft = std::make_unique<AnalysisFft<double>> (n);
        prefixSpectrum.resize ((size_t) fft->numBins());
    }
    d.resize ((size_t) W);
    energies.resize ((size_t) W);

    double sum = 0.0;
    for (int j = 0; j < length; ++j)
        sum += x[j];
    const double mean = sum / length;

    double* c = fft->timeData();
    std::complex<double>* bins = fft->spectrum();
    const int numBins = fft->numBins();

    for (int j = 0; j < W; ++j)
        c[j] = x[j] - mean;
    std::fill (c + W, c + n, 0.0);
    fft->forward();
    // The prefix spectrum is set aside because the second forward transform overwrites the bins.
    std::copy (bins, bins + numBins, prefixSpectrum.begin());

    for (int j = 0; j < length; ++j)
        c[j] = x[j] - mean;
    std::fill (c + length, c + n, 0.0);

    double E0 = 0.0;
    for (int j = 0; j < W; ++j)
        E0 += c[j] * c[j];

    // E(tau) for every lag, before the transforms overwrite the centred frame.
    double* E = energies.data();
    E[0] = E0;
    // Sliding window: each step adds the sample entering at tau - 1 + W and removes the one
    // leaving at tau - 1.
    for (int tau = 1; tau < W; ++tau)
        E[tau] = E[tau - 1] + c[tau - 1 + W] * c[tau - 1 + W] - c[tau - 1] * c[tau - 1];

    fft->forward();
    // Conjugating the prefix spectrum makes the product a correlation of the prefix against the
    // whole frame rather than a convolution.
    for (int k = 0; k < numBins; ++k)
        bins[k] = std::conj (prefixSpectrum[(size_t) k]) * bins[k];
    fft->inverse();  // c[tau] = n * r(tau)

    const double rScale = 2.0 / n;
    double S = 0.0;
    d[0] = 1.0f;

    for (int tau = 1; tau < W; ++tau)
    {
        // Clamping at zero removes the small negative values that rounding can leave when D is
        // near zero.
        const double D = std::max (E0 + E[tau] - rScale * c[tau], 0.0);
        S += D;
        d[(size_t) tau] = S > 0.0 ? (float) (tau * D / S) : 1.0f;
    }
}

PitchEstimate PitchEstimator::estimate (const float* x, int count, double sampleRate)
{
    return estimateWith (x, count, sampleRate, [&] (int W)
    {
        normalisedDifference (x, W);
        return d.data();
    });
}

PitchEstimate estimatePitch (const float* x, int count, double sampleRate)
{
    PitchEstimator estimator;
    return estimator.estimate (x, count, sampleRate);
}

PitchEstimate estimatePitchDirect (const float* x, int count, double sampleRate)
{
    std::vector<float> d;
    return estimateWith (x, count, sampleRate, [&] (int W)
    {
        d.resize ((size_t) W);
        normalisedDifferenceDirect (x, W, d.data());
        return d.data();
    });
}

} // namespace larkpin
