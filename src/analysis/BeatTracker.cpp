#include "analysis/BeatTracker.h"

#include <qm-dsp/dsp/tempotracking/TempoTrackV2.h>

#include <algorithm>
#include <cmath>

namespace larkpin
{

double tempoOfBeats (const std::vector<double>& beats)
{
    if (beats.size() < 2)
        return 0.0;
    std::vector<double> intervals;
    for (size_t i = 1; i < beats.size(); ++i)
        intervals.push_back (beats[i] - beats[i - 1]);
    std::nth_element (intervals.begin(), intervals.begin() + (long) intervals.size() / 2, intervals.end());
    const double median = intervals[intervals.size() / 2];
    return median > 0.0 ? 60.0 / median : 0.0;
}

BeatGrid trackBeats (const OnsetEnvelope& envelope, double preferredTempo)
{
    BeatGrid grid;
    // The tracker needs a few of its 6 s windows to settle on a period.
    if (envelope.strength.size() < 16)
        return grid;

    TempoTrackV2 tracker (22050.0f, (size_t) OnsetEnvelope::hop);
    // The tracker writes one period per envelope value into a vector it expects sized already.
    std::vector<double> periods (envelope.strength.size(), 0.0), tempi, beatFrames;
    const bool constrain = preferredTempo > 0.0;
    tracker.calculateBeatPeriod (envelope.strength, periods, tempi, constrain ? preferredTempo : 120.0, constrain);
    tracker.calculateBeats (envelope.strength, periods, beatFrames, 0.9, 4.0);

    for (double frame : beatFrames)
        grid.beats.push_back (OnsetEnvelope::frameTime (frame));
    grid.tempo = tempoOfBeats (grid.beats);
    return grid;
}

} // namespace larkpin
