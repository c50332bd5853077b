#pragma once

#include "input/PitchContext.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <vector>

namespace larkpin
{

template <typename Sample>
class AnalysisFft;

// Magnitudes of FFT bins 0..N/2 of one Hann-windowed, zero-extended frame.
struct MagnitudeSpectrum
{
    std::vector<float> mags;
    double binHz = 0.0;
    double totalEnergy = 0.0;    // sum of mags^2
    double peakMagnitude = 0.0;  // largest magnitude

    int lastBin() const noexcept { return (int) mags.size() - 1; }  // N/2
};

struct SpectralPeak
{
    double freq = 0.0;
    double magnitude = 0.0;
    double peakToMedian = 0.0;
    bool found = false;
};

// Outcome for one expected note, in the order of the job's notes.
struct StringResult
{
    int s = 0;
    double f = 0.0;
    bool hit = false;
    double bandEnergy = 0.0;               // share of the frame's energy in the string's band
    double presence = 0.0;                 // weighted share of harmonics 1..5 found
    std::optional<double> centsDiff;       // |deviation| of the lowest matched harmonic
    std::optional<double> centsError;      // the same with sign, positive = sharp
};

// Outcome for one chord job, in the order of the jobs.
struct ChordResult
{
    juce::String key;
    double score = 0.0;  // hitStrings / totalStrings
    int hitStrings = 0;
    int totalStrings = 0;
    bool isHit = false;
    std::vector<StringResult> results;
};

constexpr double spectrumMaxBinHz = 3.0;
constexpr double bandBelowOpen = 0.9;
constexpr double bandAboveTwoOctaves = 1.1;
constexpr double minBandEnergyPlain = 0.03;
constexpr double minBandEnergyLegato = 0.015;  // hammer-on or pull-off
constexpr double minBandEnergyMuted = 1.0;
constexpr double wideToleranceCents = 100.0;
constexpr int harmonicsExamined = 5;
constexpr double harmonicCeiling = 0.95;       // of half the sample rate
constexpr double minPeakToMedian = 2.2;
constexpr double minPeakShare = 0.1;           // of the spectrum's peak magnitude
constexpr double minPresence = 0.35;
constexpr double minChordHitRatio = 0.25;
constexpr double maxChordHitRatio = 1.0;

// FFT length for a frame: at least sampleRate / 3 (bins of 3 Hz or less) and at least count.
int spectrumLength (int count, double sampleRate);

// Element of rank (hi - lo + 1) / 2 of mags[lo..hi] around bin k (0 when the range is a
// single bin). scratch is working space, reused between calls.
double localMedian (const MagnitudeSpectrum& spectrum, int k, int halfWidth, std::vector<float>& scratch);

// Strongest bin within the cent tolerance of target, refined by a parabola.
SpectralPeak findPeakNear (const MagnitudeSpectrum& spectrum, double target, double toleranceCents,
                           std::vector<float>& scratch);

// Band energy, then the pitch test on harmonics 1..5; toleranceCents <= 0 skips the pitch test.
StringResult scoreString (const MagnitudeSpectrum& spectrum, const ChordNote& note, const PitchContext& context,
                          double toleranceCents, double minBandEnergy, std::vector<float>& scratch);

// Scores every note of every job against one spectrum of the frame. Keeps its transform,
// window and buffers for the next frame of the same length and sample rate, so warmed-up
// calls with the same job layout allocate nothing. One thread at a time.
class ChordScorer
{
public:
    ChordScorer();
    ~ChordScorer();

    // The returned list stays valid until the next call.
    const std::vector<ChordResult>& scoreChords (const float* x, int count, double sampleRate,
                                                 const PitchContext& context, const std::vector<ChordJob>& jobs,
                                                 double pitchToleranceCents, double chordHitRatio);

    // The same, into a list owned by the caller (which keeps the storage of its entries).
    void scoreChords (const float* x, int count, double sampleRate, const PitchContext& context,
                      const std::vector<ChordJob>& jobs, double pitchToleranceCents, double chordHitRatio,
                      std::vector<ChordResult>& chords);

    // Hann window (single precision, over the frame's own length), zero extension, FFT and
    // magnitudes. The returned spectrum stays valid until the next call.
    const MagnitudeSpectrum& computeSpectrum (const float* x, int count, double sampleRate);

private:
    std::unique_ptr<AnalysisFft<float>> fft;
    std::vector<float> window;
    MagnitudeSpectrum spectrum;
    std::vector<float> scratch;
    std::vector<ChordResult> ownChords;
    // Note lists of chords dropped when the job list shrank, reused when it grows again.
    std::vector<std::vector<StringResult>> spareResults;

    void resizeKeepingStorage (std::vector<ChordResult>& chords, size_t size);
};

} // namespace larkpin
