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
constexpr double alternateLowWeak = 0.5;        // ... and in the low band as well
constexpr double alternateBeatsOffbeats = 0.45; // below, with thirds: half-bar pulse of 3/4
constexpr double thirdsOverHalf = 0.05;         // thirds beat the half-way point by this much
constexpr double halfAsStrong = 0.9;            // above: the half-way point is a beat as well
constexpr double fastestCounted = 200.0;        // BPM
constexpr double slowestCompound = 60.0;        // BPM; a slower pulse in thirds is a 3/4 bar
} // namespace

// The envelope's rises above its own local mean (over about 100 ms), so that the decay of one
// onset does not count as another.
std::vector<double> onsetPeaks (const std::vector<double>& values)
{
    constexpr int reach = 4;
    std::vector<double> peaks (values.size(), 0.0);
    for (size_t i = 0; i < values.size(); ++i)
    {
        double sum = 0.0;
        int count = 0;
        for (long j = (long) i - reach; j <= (long) i + reach; ++j)
            if (j >= 0 && j < (long) values.size())
                sum += values[(size_t) j], ++count;
        peaks[i] = std::max (0.0, values[i] - sum / count);
    }
    return peaks;
}

PulseProfile pulseProfile (const OnsetEnvelope& envelope, const std::vector<double>& beats)
{
    PulseProfile profile;
    if (beats.size() < 4)
        return profile;
    const auto peaks = onsetPeaks (envelope.strength);
    double onBeats = 0.0, peaksOnBeats = 0.0, half = 0.0, peaksHalf = 0.0, peaksThirds = 0.0;
    double parity[2] = {}, lowParity[2] = {};
    for (size_t i = 0; i < beats.size(); ++i)
    {
        const double on = strengthNear (envelope.strength, beats[i]);
        lowParity[i % 2] += strengthNear (envelope.lowBand, beats[i]);
        onBeats += on;
        peaksOnBeats += strengthNear (peaks, beats[i]);
        parity[i % 2] += on;
        if (i + 1 == beats.size())
            continue;
        const double length = beats[i + 1] - beats[i];
        half += strengthNear (envelope.strength, beats[i] + 0.5 * length);
        peaksHalf += strengthNear (peaks, beats[i] + 0.5 * length);
        peaksThirds += 0.5 * (strengthNear (peaks, beats[i] + length / 3.0) + strengthNear (peaks, beats[i] + 2.0 * length / 3.0));
    }
    if (onBeats <= 0.0 || peaksOnBeats <= 0.0)
        return profile;
    const double intervals = (double) beats.size() - 1.0;
    const double perBeat = onBeats / (double) beats.size(), peaksPerBeat = peaksOnBeats / (double) beats.size();
    profile.atHalf = half / intervals / perBeat;
    profile.peaksAtHalf = peaksHalf / intervals / peaksPerBeat;
    profile.peaksAtThirds = peaksThirds / intervals / peaksPerBeat;
    profile.alternation = std::min (parity[0], parity[1]) / std::max (parity[0], parity[1]);
    const double lowStronger = std::max (lowParity[0], lowParity[1]);
    profile.lowAlternation = lowStronger > 0.0 ? std::min (lowParity[0], lowParity[1]) / lowStronger : 1.0;
    return profile;
}


namespace
{
BeatGrid trackCountedPulse (const OnsetEnvelope& envelope)
{
    auto grid = trackBeats (envelope);
    if (grid.tempo <= 0.0)
        return grid;
    const auto profile = pulseProfile (envelope, grid.beats);
    const bool thirds = profile.peaksAtThirds > profile.peaksAtHalf + thirdsOverHalf;

    if (thirds && grid.tempo < slowestCompound)
    {
        auto triple = trackBeats (envelope, grid.tempo * 3.0);
        triple.triple = true;
        return triple;
    }
    if (thirds && profile.alternation < alternateBeatsOffbeats)
    {
        auto triple = trackBeats (envelope, grid.tempo * 1.5);
        triple.triple = true;
        return triple;
    }
    if (! thirds && profile.alternation < alternateBeatsWeak && profile.lowAlternation < alternateLowWeak)
        return trackBeats (envelope, grid.tempo * 0.5);
    if (profile.atHalf > halfAsStrong && grid.tempo * 2.0 <= fastestCounted)
        return trackBeats (envelope, grid.tempo * 2.0);
    grid.compound = thirds;
    return grid;
}
} // namespace

BeatGrid trackCountedBeats (const OnsetEnvelope& envelope)
{
    return trackCountedPulse (envelope);
}


} // namespace larkpin
