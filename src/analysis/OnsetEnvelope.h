#pragma once

#include "analysis/TrackAnalysis.h"

#include <optional>
#include <vector>

namespace larkpin
{

// Onset strength of the analysis signal, one value per hop: the complex spectral difference,
// which rises at note onsets and drum hits alike, plus its low band alone (kick and bass), which
// marks the strong beats of a bar.
struct OnsetEnvelope
{
    static constexpr int hop = 256;          // samples at analysisRate, about 11.6 ms
    static constexpr int frameLength = 512;
    std::vector<double> strength;            // value k describes the frame starting at k * hop
    std::vector<double> lowBand;

    static double frameTime (double k) { return (k * hop + frameLength / 2) / 22050.0; }
};

std::optional<OnsetEnvelope> computeOnsetEnvelope (const std::vector<float>& signal, const AnalysisProgress& progress);

} // namespace larkpin
