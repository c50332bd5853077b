#pragma once

#include "input/ChordScorer.h"
#include "input/PitchContext.h"
#include "input/PitchEstimator.h"

#include <vector>

namespace larkpin
{

// Everything one "input-analysis" event reports about a frame.
struct AnalysisResult
{
    double freq = 0.0;
    double confidence = 0.0;
    double rms = 0.0;
    bool underBuffered = false;
    std::vector<ChordResult> chords;  // one per chord job, in job order
};

// The analysis of one frame: pitch estimate, then chord scoring on the same frame (no
// spectrum when there are no jobs). Holds only reusable working memory: after the first
// frame of a given length and sample rate (and the same job layout) it allocates nothing.
// Used from one thread at a time.
class FrameAnalyzer
{
public:
    // The returned result stays valid until the next call.
    const AnalysisResult& analyseFrame (const float* frame, int count, double sampleRate,
                                        const PitchContext& context, const std::vector<ChordJob>& jobs,
                                        double pitchToleranceCents, double chordHitRatio);

    const AnalysisResult& analyseFrame (const std::vector<float>& frame, double sampleRate,
                                        const PitchContext& context, const std::vector<ChordJob>& jobs,
                                        double pitchToleranceCents, double chordHitRatio)
    {
        return analyseFrame (frame.data(), (int) frame.size(), sampleRate, context, jobs,
                             pitchToleranceCents, chordHitRatio);
    }

private:
    PitchEstimator estimator;
    ChordScorer scorer;
    AnalysisResult result;
};

} // namespace larkpin
