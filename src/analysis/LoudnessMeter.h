#pragma once

#include "analysis/TrackAnalysis.h"

namespace larkpin
{

// measureLoudness (declared with the track analysis) reports a file without any block above
// the absolute gate as these floors, and a file of zeros with this true peak.
constexpr double silentLufs = -70.0;
constexpr double silentDbtp = -144.0;

// The highest true peak that levelling may raise a file to.
constexpr double levellingCeilingDbtp = -1.0;

// The gain in dB that brings the file to the target integrated loudness without raising its
// true peak above the ceiling; 0 for a silent file (nothing to level).
inline double levellingGainDb (const LoudnessFigures& loudness, double targetLufs,
                               double ceilingDbtp = levellingCeilingDbtp)
{
    if (loudness.integratedLufs <= silentLufs)
        return 0.0;
    const double toTarget = targetLufs - loudness.integratedLufs;
    const double toCeiling = ceilingDbtp - loudness.truePeakDbtp;
    return toTarget < toCeiling ? toTarget : toCeiling;
}

} // namespace larkpin
