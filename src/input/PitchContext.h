#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace larkpin
{

// What the player is expected to hold: instrument, strings, tuning offsets, capo and a
// reference offset in cents. A plain value; the worker analyses against its own copy.
struct PitchContext
{
    bool isBass = false;
    int stringCount = 6;      // 1..8 after parsing
    std::vector<int> tuning;  // semitones per string, index 0 = lowest; empty means all 0
    int capo = 0;             // semitones, 0 or more
    double centOffset = 0.0;  // cents added to every expected pitch
};

// One expected string of a chord. Member names are the JSON names.
struct ChordNote
{
    int s = 0;          // string index, 0 = lowest-pitched string
    double f = 0.0;     // fret in semitones above the open string
    bool ho = false;    // hammer-on
    bool po = false;    // pull-off
    bool hm = false;    // harmonic
    bool hp = false;    // harmonic of another kind
    bool mt = false;    // muted
    double bn = 0.0;    // bend; present when > 0
    double sl = -1.0;   // slide; present when >= 0, -1 = none
};

struct ChordJob
{
    juce::String key;              // never empty after parsing
    std::vector<ChordNote> notes;  // 1..8 after parsing
};

constexpr int maxStringCount = 8;
constexpr int maxChordJobs = 8;
constexpr int maxNotesPerChord = 8;

// Reads a "pitchContext" member; anything that is not an object gives the defaults with
// six zero tuning offsets. Never fails: values are converted and clamped.
PitchContext parsePitchContext (const juce::var& value);

// Reads a "chordJobs" member: at most the first eight elements are looked at; jobs without
// a key or without any object note are dropped.
std::vector<ChordJob> parseChordJobs (const juce::var& value);

// MIDI numbers of the open strings of the standard tuning for this instrument and string
// count, lowest string first (at most six for a bass).
std::vector<int> defaultTuning (const PitchContext& context);

// Expected pitch of a note as a fractional MIDI number, or nothing when its string lies
// outside the standard tuning row. Allocates nothing.
std::optional<double> expectedMidi (const ChordNote& note, const PitchContext& context);

} // namespace larkpin
