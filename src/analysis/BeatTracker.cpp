#include "analysis/BeatTracker.h"

#include <qm-dsp/dsp/tempotracking/TempoTrackV2.h>

#include <algorithm>
#include <cmath>
#include <numeric>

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
// Strongest envelope value within `reach` frames of a time.
double strongestWithin (const std::vector<double>& values, double seconds, long reach)
{
    const auto k = std::lround ((seconds * 22050.0 - OnsetEnvelope::frameLength / 2) / OnsetEnvelope::hop);
    double strongest = 0.0;
    for (long j = k - reach; j <= k + reach; ++j)
        if (j >= 0 && j < (long) values.size())
            strongest = std::max (strongest, values[(size_t) j]);
    return strongest;
}

double strengthNear (const std::vector<double>& values, double seconds)
{
    return strongestWithin (values, seconds, 1);
}

constexpr double alternateBeatsWeak = 0.68;     // below: every other tracked beat is an offbeat
constexpr double alternateLowWeak = 0.5;        // ... and in the low band as well
constexpr double alternateBeatsOffbeats = 0.45; // below, with thirds: half-bar pulse of 3/4
constexpr double thirdsOverHalf = 0.05;         // thirds beat the half-way point by this much
constexpr double halfAsStrong = 0.82;           // above: the half-way point is a beat as well
constexpr double fastestCounted = 200.0;        // BPM
constexpr double slowestCounted = 50.0;         // BPM; no halving below
constexpr double threeHalvesMoreRegular = 0.15; // autocorrelation margin
constexpr double regularityFloor = 0.1;         // below: no periodicity to speak of
constexpr double silentBeat = 0.3;              // onset below this share of the median beat's: none
constexpr double slowestCompound = 60.0;        // BPM; a slower pulse in thirds is a 3/4 bar

// Within two frames: the tracker's beat can sit a frame or two off the peak.
double strengthAround (const std::vector<double>& values, double seconds)
{
    return strongestWithin (values, seconds, 2);
}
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

namespace
{
// Autocorrelation of the onset peaks (mean removed, 1 at lag zero) at a lag in seconds, the
// largest within a frame of it: how regularly onsets recur at that period over the whole track.
double regularity (const std::vector<double>& peaks, double seconds)
{
    if (peaks.empty())
        return 0.0;
    const double mean = std::accumulate (peaks.begin(), peaks.end(), 0.0) / (double) peaks.size();
    double energy = 0.0;
    for (double p : peaks)
        energy += (p - mean) * (p - mean);
    const auto lag = std::lround (seconds * 22050.0 / OnsetEnvelope::hop);
    double best = -1.0;
    for (long l = std::max (1L, lag - 1); l <= lag + 1 && l < (long) peaks.size(); ++l)
    {
        double sum = 0.0;
        for (size_t i = 0; i + (size_t) l < peaks.size(); ++i)
            sum += (peaks[i] - mean) * (peaks[i + (size_t) l] - mean);
        best = std::max (best, sum);
    }
    return energy > 0.0 ? best / energy : 0.0;
}
} // namespace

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
    const double period = 60.0 / tempoOfBeats (beats);
    profile.regularity = regularity (peaks, period);
    profile.regularityTwoThirds = regularity (peaks, period * 2.0 / 3.0);
    profile.regularityThreeHalves = regularity (peaks, period * 1.5);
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
    auto profile = pulseProfile (envelope, grid.beats);

    // Onsets that recur far more regularly every one and a half beats than every beat: the pulse
    // is two of the three eighths of a compound beat.
    if (profile.regularityThreeHalves > profile.regularity + threeHalvesMoreRegular)
    {
        auto compound = trackBeats (envelope, grid.tempo / 1.5);
        if (compound.tempo > 0.0)
            grid = compound, profile = pulseProfile (envelope, grid.beats);
    }
    const bool thirds = profile.peaksAtThirds > profile.peaksAtHalf + thirdsOverHalf;
    // A 3/4 bar's beats tracked as half bars: every other beat weak, or onsets more regular at two
    // thirds of the pulse (the quarter note) than at the pulse itself.
    const bool quarterBeats = profile.regularityTwoThirds > std::max (profile.regularity, regularityFloor);

    if (thirds && grid.tempo < slowestCompound)
    {
        auto triple = trackBeats (envelope, grid.tempo * 3.0);
        triple.triple = true;
        return triple;
    }
    if (thirds && (profile.alternation < alternateBeatsOffbeats || quarterBeats))
    {
        auto triple = trackBeats (envelope, grid.tempo * 1.5);
        triple.triple = true;
        return triple;
    }
    if (! thirds && profile.alternation < alternateBeatsWeak && profile.lowAlternation < alternateLowWeak
        && grid.tempo * 0.5 >= slowestCounted)
        return trackBeats (envelope, grid.tempo * 0.5);
    if (profile.atHalf > halfAsStrong && grid.tempo * 2.0 <= fastestCounted)
        return trackBeats (envelope, grid.tempo * 2.0);
    // Onsets at thirds of a pulse that itself does not recur are chance, not a compound beat.
    grid.compound = thirds && profile.regularity > regularityFloor;
    return grid;
}

// The tracker runs its grid from the first frame to the last, through a silent lead-in and the
// ring of the last chord; beats there have no onset to speak of. Those before the first and after
// the last beat with an onset of some strength (against the track's typical beat) are dropped.
void trimToTheMusic (const OnsetEnvelope& envelope, BeatGrid& grid)
{
    if (grid.beats.size() < 4)
        return;
    const auto peaks = onsetPeaks (envelope.strength);
    std::vector<double> onBeats;
    for (double beat : grid.beats)
        onBeats.push_back (strengthAround (peaks, beat));
    auto sorted = onBeats;
    std::nth_element (sorted.begin(), sorted.begin() + (long) sorted.size() / 2, sorted.end());
    const double floor = silentBeat * sorted[sorted.size() / 2];
    size_t first = 0, last = onBeats.size();
    while (first < last && onBeats[first] < floor)
        ++first;
    while (last > first && onBeats[last - 1] < floor)
        --last;
    if (last - first < 2)
        return;
    grid.beats = std::vector<double> (grid.beats.begin() + (long) first, grid.beats.begin() + (long) last);
}
} // namespace

BeatGrid trackCountedBeats (const OnsetEnvelope& envelope)
{
    auto grid = trackCountedPulse (envelope);
    trimToTheMusic (envelope, grid);
    return grid;
}


} // namespace larkpin
