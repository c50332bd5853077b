/*
 * Picks a bar length and the beat where bars start, then lists the downbeat times. Both evidence
 * arrays are standardised, summed with the low band at half weight, and every length and phase is
 * scored by contrast plus a small prior.
 */
#include "analysis/MeterEstimator.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace larkpin
{

namespace
{
constexpr double lowOnsetWeight = 0.5;
// A tie goes to the common meters: 4, then 3.
double meterPrior (int length)
{
    // Two beats carries a 0.02 penalty, so its contrast must beat the others' by more than that to
    // win.
    return length == 4 ? 0.03 : length == 2 ? -0.02 : 0.0;
}

std::vector<double> standardised (std::vector<double> v)
{
    if (v.empty())
        return v;
    const double mean = std::accumulate (v.begin(), v.end(), 0.0) / (double) v.size();
    double variance = 0.0;
    for (double x : v)
        variance += (x - mean) * (x - mean);
    const double deviation = std::sqrt (variance / (double) v.size());
    for (auto& x : v)
        x = deviation > 1e-12 ? (x - mean) / deviation : 0.0;
    return v;
}

// Mean evidence on the beats of one phase minus the mean on the rest.
double contrast (const std::vector<double>& values, int length, int phase)
{
    double on = 0.0, off = 0.0;
    int onCount = 0, offCount = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (((int) i - phase) % length == 0)
            on += values[i], ++onCount;
        else
            off += values[i], ++offCount;
    // With a single value, or a length longer than the array, one side is empty and the contrast
    // is 0.
    if (onCount == 0 || offCount == 0)
        return 0.0;
    return on / onCount - off / offCount;
}
} // namespace

Meter estimateMeter (const BeatEvidence& evidence, const std::vector<int>& lengths)
{
    const auto harmony = standardised (evidence.harmonicChange);
    const auto low = standardised (evidence.lowOnset);
    std::vector<double> combined (harmony.size(), 0.0);
    for (size_t i = 0; i < combined.size(); ++i)
        combined[i] = harmony[i] + lowOnsetWeight * (i < low.size() ? low[i] : 0.0);

    Meter best;
    // Strict > keeps the first candidate at equal scores. With no lengths, the default Meter (4,
    // 0) is returned.
    double bestScore = -1e300;
    for (int length : lengths)
    {
        for (int phase = 0; phase < length; ++phase)
        {
            const double score = contrast (combined, length, phase) + meterPrior (length);
            if (score > bestScore)
                bestScore = score, best = { length, phase };
        }
    }
    return best;
}

std::vector<double> downbeatsOf (const std::vector<double>& beats, const Meter& meter)
{
    std::vector<double> downbeats;
    // Example: phase 1 with four beats per bar over 10 beats takes indices 1, 5 and 9.
    for (size_t i = (size_t) meter.phase; i < beats.size(); i += (size_t) meter.beatsPerBar)
        downbeats.push_back (beats[i]);
    return downbeats;
}

} // namespace larkpin
