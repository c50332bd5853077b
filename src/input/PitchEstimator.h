#pragma once

#include <juce_core/juce_core.h>

#include <complex>
#include <memory>
#include <vector>

namespace larkpin
{

template <typename Sample>
class AnalysisFft;

// Result of one pitch estimate.
struct PitchEstimate
{
    double freq = 0.0;           // Hz; 0 when no pitch was found
    double confidence = 0.0;     // 0..1; 0 when no pitch was found
    double rms = 0.0;            // whole frame; 0 when the frame was not analysed
    bool underBuffered = false;  // the lag range cannot reach lowestPitchHz
};

constexpr int standardFrameLength = 4096;
constexpr double lowestPitchHz = 30.0;
constexpr double silenceRms = 0.003;
constexpr float differenceThreshold = 0.15f;
constexpr int firstLag = 2;
constexpr double flatParabola = 1e-12;

// How many of the newest samples make one frame: 4096, or for a bass enough that half
// the frame spans one period of lowestPitchHz.
int analysisFrameLength (bool isBass, double sampleRate);

// 12 log2 (f / 440) + 69 for f > 0, else 0.
double frequencyToMidi (double frequency);

// 440 * 2^((m - 69) / 12).
double midiToFrequency (double midi);

// Nearest note, sharps only, octave after the name: 69 -> "A4", 20 -> "G#0", 5 -> "F-1".
juce::String midiToNoteName (double midi);

// Normalised squared-difference function in direct form, the reference for the faster
// evaluation: d[0] = 1, d[tau] = tau * D(tau) / sum_{1..tau} D with
// D(tau) = sum_{j < W} (x[j] - x[j + tau])^2. Needs x[0 .. 2W - 2]; fills d[0 .. W - 1].
void normalisedDifferenceDirect (const float* x, int W, float* d);

// Time-domain pitch estimator: normalised squared differences, an absolute threshold with
// a walk down to the local minimum, parabolic refinement of the lag. The difference function
// is evaluated through an FFT autocorrelation in double precision (a float transform loses
// the small differences at short lags of low notes); buffers and transform are kept for the
// next frame of the same length, so warmed-up calls allocate nothing. One thread at a time.
class PitchEstimator
{
public:
    PitchEstimator();
    ~PitchEstimator();

    PitchEstimate estimate (const float* x, int count, double sampleRate);

    // The normalised difference function of the last frame that got that far (W values).
    const std::vector<float>& lastDifference() const noexcept { return d; }

    // Evaluates the normalised difference through the FFT into lastDifference(); same
    // contract as normalisedDifferenceDirect.
    void normalisedDifference (const float* x, int W);

private:
    std::unique_ptr<AnalysisFft<double>> fft;
    std::vector<std::complex<double>> prefixSpectrum;
    std::vector<double> energies;
    std::vector<float> d;
};

// One-off estimate (builds its own estimator).
PitchEstimate estimatePitch (const float* x, int count, double sampleRate);

// The same estimate with the difference function in direct form (W^2 operations).
PitchEstimate estimatePitchDirect (const float* x, int count, double sampleRate);

} // namespace larkpin
