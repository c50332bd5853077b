#include "analysis/ChordEstimator.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace larkpin
{

namespace
{
constexpr double changeCost = 6.0;           // log-score a chord change costs inside a bar
constexpr double barChangeCost = 2.0;        // ... and at a bar's start
constexpr double emissionScale = 12.0;       // log-score per unit of template match
constexpr double bassWeight = 0.35;          // share of the match the bass root contributes
constexpr double noChordScore = 0.45;        // match a segment must beat to be a chord
constexpr double silenceShare = 0.02;        // below this share of the median energy: no chord

// Small preferences among qualities that fit a chroma about equally well: the triads are the
// common case; a suspended or augmented chord needs clearer evidence than its neighbours.
constexpr double qualityBias[chordQualityCount] = { 0.01, 0.01, 0.0, 0.0, 0.0, -0.03, -0.05, -0.05, 0.0, -0.02 };
constexpr double chromaCompression = 5.0;    // log(1 + c x / peak)
constexpr double bassSharpness = 3.0;        // the bass note's partials must not pass for roots

using Template = std::array<double, 12>;

constexpr double partialDecay = 0.6;        // amplitude of partial h is decay^(h-1)
constexpr int partials = 6;

// What a chord's notes put into the chroma: each note's partials land on its own pitch class
// (octaves), a fifth above (partials 3 and 6) and a major third above (partial 5).
Template chordTemplate (ChordQuality quality)
{
    Template t {};
    for (int interval : chordIntervals (quality))
        for (int h = 1; h <= partials; ++h)
        {
            const int offset = (int) std::lround (12.0 * std::log2 ((double) h));
            t[(size_t) ((interval + offset) % 12)] += std::pow (partialDecay, h - 1);
        }
    const double norm = std::sqrt (std::inner_product (t.begin(), t.end(), t.begin(), 0.0));
    for (auto& v : t)
        v /= norm;
    return t;
}

PitchClasses normalised (PitchClasses v)
{
    const double peak = *std::max_element (v.begin(), v.end());
    if (peak <= 0.0)
        return v;
    // Compress so one loud note does not hide the others, then to unit length.
    for (auto& x : v)
        x = std::log1p (chromaCompression * x / peak);
    const double norm = std::sqrt (std::inner_product (v.begin(), v.end(), v.begin(), 0.0));
    for (auto& x : v)
        x /= norm;
    return v;
}

double energyOf (const HarmonySegment& segment)
{
    const double duration = std::max (1e-3, segment.end - segment.start);
    return (std::accumulate (segment.treble.begin(), segment.treble.end(), 0.0)
          + std::accumulate (segment.bass.begin(), segment.bass.end(), 0.0)) / duration;
}
} // namespace

const char* qualityName (ChordQuality quality)
{
    static const char* names[] = { "maj", "min", "7", "maj7", "min7", "5", "sus2", "sus4", "dim", "aug" };
    return names[(int) quality];
}

const char* pitchClassName (int pitchClass)
{
    static const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    return names[((pitchClass % 12) + 12) % 12];
}

std::vector<int> chordIntervals (ChordQuality quality)
{
    switch (quality)
    {
        case ChordQuality::maj:       return { 0, 4, 7 };
        case ChordQuality::min:       return { 0, 3, 7 };
        case ChordQuality::dominant7: return { 0, 4, 7, 10 };
        case ChordQuality::maj7:      return { 0, 4, 7, 11 };
        case ChordQuality::min7:      return { 0, 3, 7, 10 };
        case ChordQuality::power5:    return { 0, 7 };
        case ChordQuality::sus2:      return { 0, 2, 7 };
        case ChordQuality::sus4:      return { 0, 5, 7 };
        case ChordQuality::dim:       return { 0, 3, 6 };
        case ChordQuality::aug:       return { 0, 4, 8 };
    }
    return { 0 };
}

std::vector<HarmonySegment> harmonySegments (const Chromagram& chroma, const std::vector<double>& boundaries, double duration)
{
    // One segment per boundary plus the lead-in, even where that leaves one empty, so segment
    // i + 1 always starts at boundary i.
    std::vector<double> edges { 0.0 };
    for (double b : boundaries)
        edges.push_back (std::clamp (b, edges.back(), duration));
    edges.push_back (duration);

    std::vector<HarmonySegment> segments;
    for (size_t i = 0; i + 1 < edges.size(); ++i)
    {
        HarmonySegment s;
        s.start = edges[i];
        s.end = edges[i + 1];
        s.bass = sumFrames (chroma.bass, s.start, s.end);
        s.treble = sumFrames (chroma.treble, s.start, s.end);
        segments.push_back (s);
    }
    return segments;
}

std::vector<ChordLabel> estimateChords (const std::vector<HarmonySegment>& segments)
{
    const size_t n = segments.size();
    if (n == 0)
        return {};

    // States: 12 roots x qualities, then "no chord" last.
    constexpr int chordStates = 12 * chordQualityCount;
    constexpr int states = chordStates + 1;
    std::array<Template, chordQualityCount> templates;
    for (int q = 0; q < chordQualityCount; ++q)
        templates[(size_t) q] = chordTemplate ((ChordQuality) q);

    std::vector<double> energies;
    for (const auto& s : segments)
        energies.push_back (energyOf (s));
    auto sorted = energies;
    std::nth_element (sorted.begin(), sorted.begin() + (long) n / 2, sorted.end());
    const double medianEnergy = sorted[n / 2];

    std::vector<std::array<double, states>> emission (n);
    for (size_t i = 0; i < n; ++i)
    {
        const auto treble = normalised (segments[i].treble);
        auto bass = segments[i].bass;
        const double bassPeak = *std::max_element (bass.begin(), bass.end());
        for (auto& b : bass)
            b = bassPeak > 0.0 ? std::pow (b / bassPeak, bassSharpness) : 0.0;

        for (int q = 0; q < chordQualityCount; ++q)
            for (int root = 0; root < 12; ++root)
            {
                double match = 0.0;
                for (int c = 0; c < 12; ++c)
                    match += treble[(size_t) c] * templates[(size_t) q][(size_t) ((c - root + 12) % 12)];
                const double score = (1.0 - bassWeight) * match + bassWeight * bass[(size_t) root] + qualityBias[q];
                emission[i][(size_t) (q * 12 + root)] = emissionScale * score;
            }
        const bool silent = energies[i] < silenceShare * medianEnergy;
        emission[i][chordStates] = emissionScale * (silent ? 2.0 : noChordScore);
    }

    // Viterbi: staying costs nothing, any change costs the same.
    std::vector<std::array<int, states>> from (n);
    std::array<double, states> score = emission[0];
    for (size_t i = 1; i < n; ++i)
    {
        const double cost = segments[i].barStart ? barChangeCost : changeCost;
        const auto best = (int) (std::max_element (score.begin(), score.end()) - score.begin());
        std::array<double, states> next;
        for (int s = 0; s < states; ++s)
        {
            const double stay = score[(size_t) s];
            const double change = score[(size_t) best] - cost;
            from[i][(size_t) s] = stay >= change ? s : best;
            next[(size_t) s] = std::max (stay, change) + emission[i][(size_t) s];
        }
        score = next;
    }

    std::vector<ChordLabel> labels (n);
    auto state = (int) (std::max_element (score.begin(), score.end()) - score.begin());
    for (size_t i = n; i-- > 0;)
    {
        labels[i] = state == chordStates ? ChordLabel {} : ChordLabel { state % 12, (ChordQuality) (state / 12) };
        if (i > 0)
            state = from[i][(size_t) state];
    }
    return labels;
}

std::vector<ChordSpan> chordSpans (const std::vector<HarmonySegment>& segments, const std::vector<ChordLabel>& labels)
{
    std::vector<ChordSpan> spans;
    ChordLabel spanLabel;
    for (size_t i = 0; i < segments.size(); ++i)
    {
        if (segments[i].end <= segments[i].start)
            continue;
        if (! spans.empty() && labels[i] == spanLabel)
        {
            spans.back().end = segments[i].end;
            continue;
        }
        spanLabel = labels[i];
        ChordSpan span;
        span.start = segments[i].start;
        span.end = segments[i].end;
        span.root = labels[i].root < 0 ? "N" : pitchClassName (labels[i].root);
        span.quality = labels[i].root < 0 ? "" : qualityName (labels[i].quality);
        spans.push_back (span);
    }
    return spans;
}

} // namespace larkpin
