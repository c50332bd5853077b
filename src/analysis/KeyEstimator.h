#pragma once

#include "analysis/ChordEstimator.h"

namespace larkpin
{

// The key from two kinds of evidence: the track's pitch-class distribution against major and
// minor key profiles, and how much of the track's time its chords spend on the key's own
// chords, its tonic chord above all.
KeyEstimate estimateKey (const std::vector<HarmonySegment>& segments, const std::vector<ChordLabel>& chords);

} // namespace larkpin
