/*
 * Runs the track analysis in order: signal, onset envelope, chromagram, beat grid, then meter,
 * chords and key. Each stage reports through a wrapper mapping it into its share of 0..1. A stage
 * returning nothing, or progress answering false, ends the analysis with nothing. The chosen bar
 * starts are written into the harmony segments before chords and key are estimated, so those
 * estimates can use them.
 */
#include "analysis/TrackAnalysis.h"

#include "analysis/AnalysisSignal.h"
#include "analysis/BeatAlignment.h"
#include "analysis/BeatTracker.h"
#include "analysis/ChordEstimator.h"
#include "analysis/Chromagram.h"
#include "analysis/KeyEstimator.h"
#include "analysis/MeterEstimator.h"
#include "analysis/OnsetEnvelope.h"

#include <algorithm>
#include <cmath>

namespace larkpin
{

namespace
{
// Progress of one stage mapped into its share [from, to) of the whole analysis.
AnalysisProgress stage (const AnalysisProgress& progress, double from, double to)
{
    // The lambda holds progress by reference, so it must not outlive the caller's progress object.
    // Example: stage 0.3..0.5 at fraction 0.5 reports 0.4.
    return [&progress, from, to] (double fraction) { return progress (from + (to - from) * std::clamp (fraction, 0.0, 1.0)); };
}

double cosineDistance (PitchClasses a, PitchClasses b)
{
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (size_t c = 0; c < 12; ++c)
    {
        // Square roots soften the loud classes before comparing. A silent side gives distance 0
        // rather than dividing by zero.
        const double x = std::sqrt (a[c]), y = std::sqrt (b[c]);
        ab += x * y, aa += x * x, bb += y * y;
    }
    return aa > 0.0 && bb > 0.0 ? 1.0 - ab / std::sqrt (aa * bb) : 0.0;
}

// segments[i + 1] starts at beat i (segments[0] is the lead-in before the first beat).
BeatEvidence beatEvidence (const std::vector<HarmonySegment>& segments, const std::vector<double>& beats, const OnsetEnvelope& envelope)
{
    BeatEvidence evidence;
    for (size_t i = 0; i < beats.size(); ++i)
    {
        // The last beat may have no segment after it, so the index is clamped to the final
        // segment.
        const auto& current = segments[std::min (i + 1, segments.size() - 1)];
        const auto& previous = segments[i];
        PitchClasses now {}, before {};
        for (size_t c = 0; c < 12; ++c)
            now[c] = current.treble[c] + current.bass[c], before[c] = previous.treble[c] + previous.bass[c];
        evidence.harmonicChange.push_back (cosineDistance (now, before));

        // Inverts OnsetEnvelope::frameTime to find the envelope frame at the beat. It then takes
        // the strongest low-band value within two frames either side, about 23 ms, to absorb beat
        // timing error.
        const double frame = (beats[i] * 22050.0 - OnsetEnvelope::frameLength / 2) / OnsetEnvelope::hop;
        double strongest = 0.0;
        for (long k = std::lround (frame) - 2; k <= std::lround (frame) + 2; ++k)
            if (k >= 0 && k < (long) envelope.lowBand.size())
                strongest = std::max (strongest, envelope.lowBand[(size_t) k]);
        evidence.lowOnset.push_back (strongest);
    }
    return evidence;
}
} // namespace

std::optional<TrackAnalysis> analyzeTrack (juce::AudioFormatReader& reader, const AnalysisProgress& progress)
{
    TrackAnalysis result;
    result.duration = reader.sampleRate > 0.0 ? (double) reader.lengthInSamples / reader.sampleRate : 0.0;

    const auto signal = readAnalysisSignal (reader, stage (progress, 0.0, 0.3));
    if (! signal)
        return std::nullopt;
    const auto envelope = computeOnsetEnvelope (*signal, stage (progress, 0.3, 0.5));
    if (! envelope)
        return std::nullopt;
    const auto chroma = computeChromagram (*signal, stage (progress, 0.5, 0.8));
    if (! chroma)
        return std::nullopt;

    const auto grid = trackCountedBeats (*envelope);
    if (! progress (0.9))
        return std::nullopt;
    result.beats = shiftedBeats (grid.beats, onsetAlignmentOffset (*signal, grid.beats));
    result.tempo = grid.tempo;

    // Without a duration no harmony segments are built, and the result carries only the beats and
    // tempo.
    if (result.duration <= 0.0)
        return progress (1.0) ? std::optional<TrackAnalysis> (result) : std::nullopt;

    auto segments = harmonySegments (*chroma, result.beats, result.duration);
    if (! result.beats.empty())
    {
        // The evidence uses grid.beats before the onset shift, while downbeats are taken from the
        // shifted beats. The indices are the same. A compound grid allows only 2 beats per bar and
        // a triple grid only 3; otherwise 4 or 3 compete.
        const auto meter = estimateMeter (beatEvidence (segments, grid.beats, *envelope),
                                          grid.compound ? std::vector<int> { 2 } : grid.triple ? std::vector<int> { 3 } : std::vector<int> { 4, 3 });
        result.beatsPerBar = meter.beatsPerBar;
        result.downbeats = downbeatsOf (result.beats, meter);
        for (size_t i = 0; i < result.beats.size(); ++i)
            segments[i + 1].barStart = (int) i >= meter.phase && ((int) i - meter.phase) % meter.beatsPerBar == 0;
    }

    const auto labels = estimateChords (segments);
    result.chords = chordSpans (segments, labels);
    result.key = estimateKey (segments, labels);

    if (! progress (1.0))
        return std::nullopt;
    return result;
}

} // namespace larkpin
