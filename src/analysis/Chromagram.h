#pragma once

#include "analysis/TrackAnalysis.h"

#include <array>
#include <optional>
#include <vector>

namespace larkpin
{

using PitchClasses = std::array<double, 12>;   // index 0 is C

// Pitch-class energy of the analysis signal over time, in two registers: the bass (where a
// chord's root usually sounds) and the middle (where its other notes sound). Taken from the
// spectral peaks of each frame, after the track's tuning is estimated from those peaks.
struct Chromagram
{
    static constexpr int frameLength = 8192;    // at analysisRate: 0.37 s, 2.7 Hz bins
    static constexpr int hop = 1024;            // 46 ms
    std::vector<PitchClasses> bass;
    std::vector<PitchClasses> treble;
    double tuningCents = 0.0;                   // offset of the track from A = 440 Hz

    static double frameTime (size_t j) { return (double) (j * hop + frameLength / 2) / 22050.0; }
};

std::optional<Chromagram> computeChromagram (const std::vector<float>& signal, const AnalysisProgress& progress);

// Sum of the frames whose centres fall in [start, end) (the nearest frame when none does).
PitchClasses sumFrames (const std::vector<PitchClasses>& frames, double start, double end);

} // namespace larkpin
