/*
 * Runs the pitch estimator and the chord scorer on the same frame and gathers both into one reused
 * AnalysisResult.
 */
#include "input/FrameAnalyzer.h"

namespace larkpin
{

const AnalysisResult& FrameAnalyzer::analyseFrame (const float* frame, int count, double sampleRate,
                                                   const PitchContext& context, const std::vector<ChordJob>& jobs,
                                                   double pitchToleranceCents, double chordHitRatio)
{
    const auto estimate = estimator.estimate (frame, count, sampleRate);
    result.freq = estimate.freq;
    result.confidence = estimate.confidence;
    result.rms = estimate.rms;
    result.underBuffered = estimate.underBuffered;

    // Scoring into result.chords lets the scorer keep the storage of each entry from the previous
    // frame.
    scorer.scoreChords (frame, count, sampleRate, context, jobs, pitchToleranceCents, chordHitRatio, result.chords);
    return result;
}

} // namespace larkpin
