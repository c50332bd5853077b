/*
 * Scores how well one audio frame matches the expected chords, string by string. computeSpectrum
 * applies a Hann window to the frame, zero-pads it to a power-of-two FFT size, and keeps a
 * magnitude spectrum with its total energy and peak. scoreString checks each note's share of
 * energy around its open string, then looks for peaks at the harmonics of its expected pitch
 * through findPeakNear and localMedian. scoreChords applies this to each job. The FFT, window,
 * scratch and spare result vectors are kept between calls and reused.
 */
#include "input/ChordScorer.h"

#include "input/AnalysisFft.h"
#include "input/PitchEstimator.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{
namespace
{
// A bin index from a rounded position, clamped into [lowest, highest] before the cast.
// The clamp keeps empty ranges empty: callers clamp lo one past the last usable bin.
int binIndex (double position, int lowest, int highest)
{
    return (int) std::clamp (position, (double) lowest, (double) highest);
}

double minBandEnergyFor (const ChordNote& note)
{
    // A note with mt takes the muted threshold, overriding the one chosen for ho or po.
    double minBandEnergy = (note.ho || note.po) ? minBandEnergyLegato : minBandEnergyPlain;
    if (note.mt)
        minBandEnergy = minBandEnergyMuted;
    return minBandEnergy;
}

double toleranceFor (const ChordNote& note, double pitchToleranceCents)
{
    double tolerance = pitchToleranceCents;
    // bn above zero, or sl at or above zero, widens the tolerance to at least wideToleranceCents.
    // hm or hp then sets it to zero, which makes scoreString decide the hit on band energy alone.
    if (note.bn > 0.0 || note.sl >= 0.0)
        tolerance = std::max (wideToleranceCents, pitchToleranceCents);
    if (note.hm || note.hp)
        tolerance = 0.0;
    return tolerance;
}

// Share of the spectrum's energy between 0.9 x the open string and 1.1 x two octaves above.
double bandEnergyOf (const MagnitudeSpectrum& spectrum, double openMidi)
{
    // floor and ceil widen the band outward to whole bins. NaN positions and a spectrum with
    // almost no energy both give 0.
    const double loPosition = std::floor (midiToFrequency (openMidi) * bandBelowOpen / spectrum.binHz);
    const double hiPosition = std::ceil (midiToFrequency (openMidi + 24.0) * bandAboveTwoOctaves / spectrum.binHz);

    if (std::isnan (loPosition) || std::isnan (hiPosition) || spectrum.totalEnergy < 1e-12)
        return 0.0;

    const int last = spectrum.lastBin();
    // lo may clamp to last + 1 and hi to -1, so a band wholly above or below the spectrum ends
    // with hi < lo and an energy of 0.
    const int lo = binIndex (loPosition, 0, last + 1);
    const int hi = binIndex (hiPosition, -1, last);
    if (hi < lo)
        return 0.0;

    double energy = 0.0;
    for (int k = lo; k <= hi; ++k)
        energy += (double) spectrum.mags[(size_t) k] * (double) spectrum.mags[(size_t) k];
    return energy / spectrum.totalEnergy;
}
} // namespace

int spectrumLength (int count, double sampleRate)
{
    // Gives enough bins that binHz = sampleRate / n stays at or below spectrumMaxBinHz (short of
    // the 2^30 cap), and never fewer than the frame length. If the rate needs 3000 bins and count
    // is 2048, n is max(4096, 2048) = 4096.
    const double rateBins = sampleRate > 0.0 ? std::min (std::ceil (sampleRate / spectrumMaxBinHz), 1073741824.0) : 1.0;
    return std::max (nextPowerOfTwo ((int) rateBins), nextPowerOfTwo (count));
}

double localMedian (const MagnitudeSpectrum& spectrum, int k, int halfWidth, std::vector<float>& scratch)
{
    // The window is clipped to the spectrum, and fewer than two bins gives 0. nth_element picks
    // the upper middle for an even count: of 4 values, the third smallest.
    const int lo = std::max (k - halfWidth, 0);
    const int hi = std::min (k + halfWidth, spectrum.lastBin());
    if (hi <= lo)
        return 0.0;

    scratch.assign (spectrum.mags.begin() + lo, spectrum.mags.begin() + hi + 1);
    const auto middle = scratch.begin() + (hi - lo + 1) / 2;
    std::nth_element (scratch.begin(), middle, scratch.end());
    return *middle;
}

SpectralPeak findPeakNear (const MagnitudeSpectrum& spectrum, double target, double toleranceCents,
                           std::vector<float>& scratch)
{
    SpectralPeak peak;
    const auto& mags = spectrum.mags;
    const int last = spectrum.lastBin();

    // width is the tolerance in Hz, at least 1.5 bins. For 440 Hz and 50 cents it is about 12.9
    // Hz, so with 5 Hz bins the search spans bins round(85.4) = 85 to round(90.6) = 91.
    const double width = std::max ((std::pow (2.0, toleranceCents / 1200.0) - 1.0) * target, 1.5 * spectrum.binHz);
    const double loPosition = std::round ((target - width) / spectrum.binHz);
    const double hiPosition = std::round ((target + width) / spectrum.binHz);
    if (std::isnan (loPosition) || std::isnan (hiPosition))
        return peak;

    // Clamping lo to 1 and hi to last - 1 keeps both neighbours of any chosen bin inside the
    // spectrum for the interpolation below.
    const int lo = binIndex (loPosition, 1, last + 1);
    const int hi = binIndex (hiPosition, 0, last - 1);
    if (hi < lo)
        return peak;

    int k = lo;
    for (int bin = lo + 1; bin <= hi; ++bin)
        if (mags[(size_t) bin] > mags[(size_t) k])
            k = bin;

    const float m = mags[(size_t) k];
    if (m <= 0.0f)
        return peak;

    // A parabola through the peak and its two neighbours places the true peak u bins from k. A
    // flat top (den near zero) keeps u at 0, and the clamp holds u within one bin.
    const float left = mags[(size_t) k - 1];
    const float right = mags[(size_t) k + 1];
    const float den = left - 2.0f * m + right;
    double u = 0.0;
    if (std::abs (den) >= 1e-12f)
        u = std::clamp (((double) left - (double) right) * 0.5 / (double) den, -1.0, 1.0);

    // The median spans at least 10 bins each side, or four times the search half-width in bins (12
    // in the example above), so peakToMedian compares the peak with its surrounding floor; 1e-12
    // avoids dividing by zero.
    const double halfWidth = std::max (10.0, 4.0 * std::ceil (width / spectrum.binHz));
    const double median = localMedian (spectrum, k, binIndex (halfWidth, 0, last + 1), scratch);

    peak.found = true;
    peak.freq = (k + u) * spectrum.binHz;
    peak.magnitude = m;
    peak.peakToMedian = m / (median + 1e-12);
    return peak;
}

StringResult scoreString (const MagnitudeSpectrum& spectrum, const ChordNote& note, const PitchContext& context,
                          double toleranceCents, double minBandEnergy, std::vector<float>& scratch)
{
    StringResult result;
    result.s = note.s;
    result.f = note.f;

    // The same note with f set to 0 gives the pitch the band-energy test is anchored on.
    auto openNote = note;
    openNote.f = 0.0;
    const auto target = expectedMidi (note, context);
    const auto open = expectedMidi (openNote, context);
    if (! target || ! open)
        return result;

    result.bandEnergy = bandEnergyOf (spectrum, *open);
    if (result.bandEnergy < minBandEnergy)
        return result;

    // A tolerance of zero or less, as toleranceFor gives for hm or hp, counts the string as hit on
    // band energy alone.
    if (toleranceCents <= 0.0)
    {
        result.hit = true;
        return result;
    }

    const double f0 = midiToFrequency (*target);
    const double ceiling = spectrum.lastBin() * spectrum.binHz * harmonicCeiling;
    const double minMagnitude = minPeakShare * spectrum.peakMagnitude;
    double matched = 0.0, tried = 0.0, best = 0.0;
    bool low = false;

    for (int j = 1; j <= harmonicsExamined; ++j)
    {
        // Harmonic j is weighted 1/j and counts toward tried only below the ceiling, and presence
        // is matched over tried. With harmonics 1 to 4 tried and 1 and 3 matched, presence is
        // 1.333 / 2.083 = 0.64.
        const double A = j * f0;
        if (A > ceiling)
            break;

        const double w = 1.0 / j;
        tried += w;

        const auto peak = findPeakNear (spectrum, A, toleranceCents, scratch);
        if (! peak.found || peak.peakToMedian < minPeakToMedian || peak.magnitude < minMagnitude)
            continue;

        const double cents = 1200.0 * std::log2 (peak.freq / A);
        // Written as a negated test, so a NaN cents value is rejected too.
        if (! (std::abs (cents) <= toleranceCents))
            continue;

        matched += w;
        if (j <= 2)
            low = true;
        // Weights fall as j rises, so centsDiff and centsError come from the lowest matched
        // harmonic.
        if (w > best)
        {
            best = w;
            result.centsDiff = std::abs (cents);
            result.centsError = cents;
        }
    }

    result.presence = tried > 0.0 ? matched / tried : 0.0;
    // A hit also needs the fundamental or the second harmonic among the matches.
    result.hit = low && result.presence >= minPresence;
    return result;
}

ChordScorer::ChordScorer()
{
    spareResults.reserve (maxChordJobs);
}
ChordScorer::~ChordScorer() = default;

const MagnitudeSpectrum& ChordScorer::computeSpectrum (const float* x, int count, double sampleRate)
{
    count = std::max (count, 0);
    const int n = spectrumLength (count, sampleRate);

    // The FFT is rebuilt only when the padded size changes, and the window only when the frame
    // length changes.
    if (fft == nullptr || fft->size() != n)
    {
        fft = std::make_unique<AnalysisFft<float>> (n);
        spectrum.mags.resize ((size_t) fft->numBins());
        scratch.reserve ((size_t) fft->numBins());
    }

    if ((int) window.size() != count)
    {
        window.resize ((size_t) count);
        // span is at least 1, so a one-sample frame does not divide by zero.
        const auto span = (float) std::max (count - 1, 1);
        for (int i = 0; i < count; ++i)
            window[(size_t) i] = 0.5f * (1.0f - std::cos (6.2831855f * (float) i / span));
    }

    float* time = fft->timeData();
    for (int i = 0; i < count; ++i)
        time[i] = window[(size_t) i] * x[i];
    std::fill (time + count, time + n, 0.0f);
    fft->forward();

    const std::complex<float>* bins = fft->spectrum();
    double totalEnergy = 0.0;
    float peakMagnitude = 0.0f;

    for (int k = 0; k < fft->numBins(); ++k)
    {
        const float re = bins[k].real(), im = bins[k].imag();
        const float m = std::sqrt (re * re + im * im);
        spectrum.mags[(size_t) k] = m;
        totalEnergy += (double) m * (double) m;
        peakMagnitude = std::max (peakMagnitude, m);
    }

    spectrum.totalEnergy = totalEnergy;
    spectrum.peakMagnitude = peakMagnitude;
    spectrum.binHz = sampleRate / n;
    return spectrum;
}

void ChordScorer::resizeKeepingStorage (std::vector<ChordResult>& chords, size_t size)
{
    // Result vectors of dropped chords are kept only while the pool has reserved room, so
    // push_back never reallocates it. New chords take a kept vector when there is one.
    while (chords.size() > size)
    {
        if (spareResults.size() < spareResults.capacity())
            spareResults.push_back (std::move (chords.back().results));
        chords.pop_back();
    }

    while (chords.size() < size)
    {
        chords.emplace_back();
        if (! spareResults.empty())
        {
            chords.back().results = std::move (spareResults.back());
            spareResults.pop_back();
        }
    }
}

const std::vector<ChordResult>& ChordScorer::scoreChords (const float* x, int count, double sampleRate,
                                                          const PitchContext& context,
                                                          const std::vector<ChordJob>& jobs,
                                                          double pitchToleranceCents, double chordHitRatio)
{
    scoreChords (x, count, sampleRate, context, jobs, pitchToleranceCents, chordHitRatio, ownChords);
    return ownChords;
}

void ChordScorer::scoreChords (const float* x, int count, double sampleRate, const PitchContext& context,
                               const std::vector<ChordJob>& jobs, double pitchToleranceCents, double chordHitRatio,
                               std::vector<ChordResult>& chords)
{
    resizeKeepingStorage (chords, jobs.size());
    if (jobs.empty())
        return;

    // Without a sample rate there are no bins to look at: every note is reported unscored.
    const MagnitudeSpectrum* frameSpectrum = sampleRate > 0.0 ? &computeSpectrum (x, count, sampleRate) : nullptr;
    const double ratio = std::clamp (chordHitRatio, minChordHitRatio, maxChordHitRatio);

    for (size_t i = 0; i < jobs.size(); ++i)
    {
        const auto& job = jobs[i];
        auto& chord = chords[i];
        chord.key = job.key;
        chord.results.resize (job.notes.size());
        int hits = 0;

        for (size_t n = 0; n < job.notes.size(); ++n)
        {
            const auto& note = job.notes[n];
            auto& result = chord.results[n];

            if (frameSpectrum != nullptr)
            {
                result = scoreString (*frameSpectrum, note, context, toleranceFor (note, pitchToleranceCents),
                                      minBandEnergyFor (note), scratch);
            }
            else
            {
                result = StringResult {};
                result.s = note.s;
                result.f = note.f;
            }

            hits += result.hit ? 1 : 0;
        }

        chord.totalStrings = (int) chord.results.size();
        chord.hitStrings = hits;
        // With 6 notes and 4 hits the score is 0.667, a hit when the clamped ratio is at most
        // that. A job with no notes scores 0 and is never a hit.
        chord.score = chord.totalStrings > 0 ? (double) hits / chord.totalStrings : 0.0;
        chord.isHit = chord.totalStrings > 0 && chord.score >= ratio;
    }
}

} // namespace larkpin
