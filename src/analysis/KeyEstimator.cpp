#include "analysis/KeyEstimator.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace larkpin
{

namespace
{
// Pitch-class profiles of major and minor keys (tonic first), from counts in tonal repertoire.
constexpr double majorProfile[12] = { 5.0, 2.0, 3.5, 2.0, 4.5, 4.0, 2.0, 4.5, 2.0, 3.5, 1.5, 4.0 };
constexpr double minorProfile[12] = { 5.0, 2.0, 3.5, 4.5, 2.0, 4.0, 2.0, 4.5, 3.5, 2.0, 1.5, 4.0 };

constexpr double chordEvidenceWeight = 0.5;
constexpr double framingChordWeight = 0.3;      // for each of the first and last chords on the tonic
constexpr double tonicChordOtherThird = 1.5;    // the tonic chord heard with the other mode's third

// Songs open and close on their tonic chord more often than on any other. This says which note
// is the tonic, not the mode: the first and last chords' thirds already count with every other
// chord's, and counting them again let one misheard third (the partials of a distorted power
// chord) outweigh the scale of the whole track.
double framingScore (const ChordLabel& chord, int tonic)
{
    return chord.root == tonic ? 1.0 : 0.0;
}

double correlation (const double* a, const double* b)
{
    double meanA = 0.0, meanB = 0.0;
    for (int i = 0; i < 12; ++i)
        meanA += a[i] / 12.0, meanB += b[i] / 12.0;
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        ab += (a[i] - meanA) * (b[i] - meanB);
        aa += (a[i] - meanA) * (a[i] - meanA);
        bb += (b[i] - meanB) * (b[i] - meanB);
    }
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt (aa * bb) : 0.0;
}

// Weight of a chord (relative root, quality) in a key: the tonic chord most, the dominant and
// subdominant next, the other diatonic chords a little; foreign chords count against the key.
// A tonic chord with the other mode's third still marks the tonic, as strongly as a dominant
// does, rather than counting as foreign: the third is the one note of a chord that is misheard
// most, and on the tonic it decided the mode alone. A distorted power chord's partials put a
// major third over its root, so a minor riff's tonic is heard as a major triad.
double chordWeight (int degree, ChordQuality quality, bool minorKey)
{
    const bool majorish = quality == ChordQuality::maj || quality == ChordQuality::dominant7 || quality == ChordQuality::maj7;
    const bool minorish = quality == ChordQuality::min || quality == ChordQuality::min7;
    const bool neutral = quality == ChordQuality::power5 || quality == ChordQuality::sus2 || quality == ChordQuality::sus4;
    if (! minorKey)
    {
        if (degree == 0 && (majorish || neutral)) return 3.0;
        if (degree == 0 && minorish) return tonicChordOtherThird;
        if ((degree == 7 || degree == 5) && (majorish || neutral)) return 1.5;
        if ((degree == 2 || degree == 4 || degree == 9) && (minorish || neutral)) return 0.8;
        // Rock and pop borrow the flat seventh's chord into major keys about as often as they
        // use the key's minor chords (I, bVII, IV).
        if (degree == 10 && (majorish || neutral)) return 0.8;
        if (degree == 11 && quality == ChordQuality::dim) return 0.8;
        return -0.5;
    }
    if (degree == 0 && (minorish || neutral)) return 3.0;
    if (degree == 0 && majorish) return tonicChordOtherThird;
    if (degree == 5 && (minorish || neutral)) return 1.5;
    if (degree == 7 && (minorish || majorish || neutral)) return 1.5;
    if ((degree == 3 || degree == 8 || degree == 10) && (majorish || neutral)) return 0.8;
    if (degree == 2 && quality == ChordQuality::dim) return 0.8;
    return -0.5;
}
} // namespace

KeyEstimate estimateKey (const std::vector<HarmonySegment>& segments, const std::vector<ChordLabel>& chords)
{
    // Pitch-class distribution, each segment counted by its duration, not its loudness.
    double distribution[12] = {};
    double totalTime = 0.0;
    for (const auto& s : segments)
    {
        double sum = 0.0;
        for (int c = 0; c < 12; ++c)
            sum += s.treble[(size_t) c] + s.bass[(size_t) c];
        if (sum <= 0.0)
            continue;
        for (int c = 0; c < 12; ++c)
            distribution[c] += (s.end - s.start) * (s.treble[(size_t) c] + s.bass[(size_t) c]) / sum;
        totalTime += s.end - s.start;
    }

    ChordLabel first, last;
    for (const auto& c : chords)
        if (c.root >= 0)
        {
            if (first.root < 0)
                first = c;
            last = c;
        }

    std::array<double, 24> scores {};
    for (int tonic = 0; tonic < 12; ++tonic)
        for (int minor = 0; minor < 2; ++minor)
        {
            double rotated[12];
            for (int c = 0; c < 12; ++c)
                rotated[c] = distribution[(c + tonic) % 12];
            double chordScore = 0.0;
            for (size_t i = 0; i < chords.size() && i < segments.size(); ++i)
                if (chords[i].root >= 0)
                    chordScore += (segments[i].end - segments[i].start)
                                  * chordWeight ((chords[i].root - tonic + 12) % 12, chords[i].quality, minor == 1);
            chordScore = totalTime > 0.0 ? chordScore / (3.0 * totalTime) : 0.0;
            scores[(size_t) (tonic * 2 + minor)] = correlation (rotated, minor ? minorProfile : majorProfile)
                                                   + chordEvidenceWeight * chordScore
                                                   + framingChordWeight * (framingScore (first, tonic) + framingScore (last, tonic));
        }

    const auto best = (size_t) (std::max_element (scores.begin(), scores.end()) - scores.begin());
    auto others = scores;
    others[best] = -1e300;
    const double runnerUp = *std::max_element (others.begin(), others.end());

    KeyEstimate key;
    key.tonic = pitchClassName ((int) best / 2);
    key.mode = best % 2 == 1 ? "minor" : "major";
    // Confidence from the margin over the next best key.
    key.confidence = std::clamp (0.5 + 2.0 * (scores[best] - runnerUp), 0.0, 1.0);
    if (totalTime <= 0.0)
        key.confidence = 0.0;
    return key;
}

} // namespace larkpin
