#pragma once

#include "analysis/Chromagram.h"

#include <string>
#include <vector>

namespace larkpin
{

// The chord vocabulary: twelve roots times these qualities, plus "no chord".
enum class ChordQuality { maj, min, dominant7, maj7, min7, power5, sus2, sus4, dim, aug };
constexpr int chordQualityCount = 10;
const char* qualityName (ChordQuality quality);
const char* pitchClassName (int pitchClass);

struct ChordLabel
{
    int root = -1;                          // pitch class, -1 for no chord
    ChordQuality quality = ChordQuality::maj;
    bool operator== (const ChordLabel& other) const { return root == other.root && (root < 0 || quality == other.quality); }
};

// Pitch classes of a chord's notes, relative to its root.
std::vector<int> chordIntervals (ChordQuality quality);

// One span of the track between two boundaries (beats), with its summed chroma.
struct HarmonySegment
{
    double start = 0.0, end = 0.0;
    PitchClasses bass {}, treble {};
    bool barStart = false;                  // a downbeat opens it
};

// The most likely chord sequence over the segments: every segment is scored against every chord's
// template (middle register) and root (bass), and a Viterbi pass over the segments keeps a chord
// until the evidence for another outweighs the cost of a change (lower at a bar's start).
std::vector<ChordLabel> estimateChords (const std::vector<HarmonySegment>& segments);

// Segments [0, b0), [b0, b1), ..., [bn, duration) with their chroma (empty ones included).
std::vector<HarmonySegment> harmonySegments (const Chromagram& chroma, const std::vector<double>& boundaries, double duration);

// Adjacent segments with the same chord merged into spans that tile [0, duration); empty
// segments left out.
std::vector<ChordSpan> chordSpans (const std::vector<HarmonySegment>& segments, const std::vector<ChordLabel>& labels);

} // namespace larkpin
