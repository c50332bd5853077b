#include "analysis/KeyEstimator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkpin
{
namespace
{
// A chord as the chroma shows it: root and fifth, a third of the given strength, and the weak
// ninth and major seventh that the fifth's own partials bring.
HarmonySegment segmentOf (double start, int root, int third, double thirdLevel)
{
    HarmonySegment s;
    s.start = start;
    s.end = start + 2.0;
    auto at = [root] (int interval) { return (size_t) ((root + interval) % 12); };
    s.treble[at (0)] = 1.0;
    s.treble[at (7)] = 0.7;
    s.treble[at (third)] += thirdLevel;
    s.treble[at (2)] += 0.15;
    s.treble[at (11)] += 0.15;
    s.bass[at (0)] = 1.0;
    s.bass[at (7)] = 0.3;
    return s;
}

struct KeyCase
{
    const char* name;
    std::vector<int> roots;     // relative to the tonic, one bar each
    int tonicThird;             // 4 or 3: the third the tonic chord sounds (or seems to)
    double thirdLevel;          // of every chord's third in the chroma
    std::string mode;
};

class KeyFromLabelledChords : public ::testing::TestWithParam<KeyCase> {};

// Distorted power chords put a major third over every root through their partials, and the
// chord estimator then labels each of them a major triad. The mode must come from the whole
// progression, not from the tonic chord's third alone; real major triads keep a major key.
TEST_P (KeyFromLabelledChords, TakesTheModeFromTheProgressionNotTheTonicChordsThirdAlone)
{
    const auto& c = GetParam();
    const int tonic = 4; // E
    std::vector<HarmonySegment> segments;
    std::vector<ChordLabel> labels;
    // Four times round, then the tonic chord once more to end on, as songs do.
    auto roots = c.roots;
    for (int repeat = 1; repeat < 4; ++repeat)
        roots.insert (roots.end(), c.roots.begin(), c.roots.end());
    roots.push_back (0);
    for (int root : roots)
    {
        const int pc = (tonic + root) % 12;
        segments.push_back (segmentOf (2.0 * (double) segments.size(), pc, root == 0 ? c.tonicThird : 4, c.thirdLevel));
        labels.push_back ({ pc, ChordQuality::maj });
    }
    const auto key = estimateKey (segments, labels);
    EXPECT_EQ (key.tonic, "E") << c.name;
    EXPECT_EQ (key.mode, c.mode) << c.name;
}

INSTANTIATE_TEST_SUITE_P (Progressions, KeyFromLabelledChords, ::testing::Values (
    KeyCase { "i-bVI-bVII-i, power chords heard as major", { 0, 8, 10, 0 }, 4, 0.35, "minor" },
    KeyCase { "i-bVII-bVI-bVII, power chords heard as major", { 0, 10, 8, 10 }, 4, 0.35, "minor" },
    KeyCase { "I-bVI-bVII-I, major triads", { 0, 8, 10, 0 }, 4, 0.9, "major" },
    KeyCase { "I-IV-V-I, major triads", { 0, 5, 7, 0 }, 4, 0.9, "major" },
    KeyCase { "I-bVII-IV-I, major triads", { 0, 10, 5, 0 }, 4, 0.9, "major" }));

} // namespace
} // namespace larkpin
