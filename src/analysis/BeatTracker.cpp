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

namespace
{
// Strongest envelope value within one frame of a time.
double strengthNear (const std::vector<double>& values, double seconds)
{
    const auto k = std::lround ((seconds * 22050.0 - OnsetEnvelope::frameLength / 2) / OnsetEnvelope::hop);
    double strongest = 0.0;
    for (long j = k - 1; j <= k + 1; ++j)
        if (j >= 0 && j < (long) values.size())
            strongest = std::max (strongest, values[(size_t) j]);
    return strongest;
}

constexpr double alternateBeatsWeak = 0.68;     // below: every other tracked beat is an offbeat
constexpr double alternateBeatsOffbeats = 0.45; // below, with thirds: half-bar pulse of 3/4
constexpr double thirdsOverHalf = 0.05;         // thirds beat the half-way point by this much
constexpr double halfAsStrong = 0.9;            // above: the half-way point is a beat as well
constexpr double fastestCounted = 200.0;        // BPM
} // namespace

PulseProfile pulseProfile (const OnsetEnvelope& envelope, const std::vector<double>& beats)
{
    PulseProfile profile;
    if (beats.size() < 4)
        return profile;
    double onBeats = 0.0, half = 0.0, thirds = 0.0;
    double parity[2] = {};
    for (size_t i = 0; i < beats.size(); ++i)
    {
        const double on = strengthNear (envelope.strength, beats[i]);
        onBeats += on;
        parity[i % 2] += on;
        if (i + 1 == beats.size())
            continue;
        const double length = beats[i + 1] - beats[i];
        half += strengthNear (envelope.strength, beats[i] + 0.5 * length);
        thirds += 0.5 * (strengthNear (envelope.strength, beats[i] + length / 3.0)
                         + strengthNear (envelope.strength, beats[i] + 2.0 * length / 3.0));
    }
    if (onBeats <= 0.0)
        return profile;
    const double perBeat = onBeats / (double) beats.size();
    const double intervals = (double) beats.size() - 1.0;
    profile.atHalf = half / intervals / perBeat;
    profile.atThirds = thirds / intervals / perBeat;
    profile.alternation = std::min (parity[0], parity[1]) / std::max (parity[0], parity[1]);
    return profile;
}

BeatGrid trackCountedBeats (const OnsetEnvelope& envelope)
{
    auto grid = trackBeats (envelope);
    if (grid.tempo <= 0.0)
        return grid;
    const auto profile = pulseProfile (envelope, grid.beats);
    const bool thirds = profile.atThirds > profile.atHalf + thirdsOverHalf;

    if (thirds && profile.alternation < alternateBeatsOffbeats)
    {
        auto triple = trackBeats (envelope, grid.tempo * 1.5);
        triple.triple = true;
        return triple;
    }
    if (! thirds && profile.alternation < alternateBeatsWeak)
        return trackBeats (envelope, grid.tempo * 0.5);
    if (profile.atHalf > halfAsStrong && grid.tempo * 2.0 <= fastestCounted)
        return trackBeats (envelope, grid.tempo * 2.0);
    grid.compound = thirds;
    return grid;
}

} // namespace larkpin
