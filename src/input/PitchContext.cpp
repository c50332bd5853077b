/*
 * Turns JSON values into the pitch context and chord jobs used for analysis, and computes expected
 * pitches from them. Every read goes through the member helpers with a default, so malformed input
 * gives clamped or default values rather than errors. The shared openStrings table picks the
 * standard-tuning row that both defaultTuning and expectedMidi index.
 */
#include "input/PitchContext.h"

#include "host/JsonText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace larkpin
{
namespace
{
// Standard open strings, lowest first.
constexpr int guitarOpen[] { 30, 35, 40, 45, 50, 55, 59, 64 };  // 8-string row; 7 and 6 are its tails
constexpr int bassOpen[] { 23, 28, 33, 38, 43, 48 };            // 6-string row; 5 is its head, 4 drops the B

struct OpenStrings
{
    const int* first = nullptr;
    int count = 0;
};

// The row of the standard-tuning table for this instrument and string count.
OpenStrings openStrings (const PitchContext& context)
{
    // Rows by count: guitar 6 gives 40..64, 7 starts at 35 and 8 at 30; bass 6 gives 23..48, 5
    // gives 23..43 and 4 gives 28..43. Smaller counts take the first strings of the six-string
    // guitar row or the four-string bass row, and negative counts give an empty row.
    const int strings = context.stringCount;

    if (context.isBass)
    {
        if (strings >= 6) return { bassOpen, 6 };
        if (strings == 5) return { bassOpen, 5 };
        return { bassOpen + 1, std::max (strings, 0) };
    }

    if (strings >= 8) return { guitarOpen, 8 };
    if (strings == 7) return { guitarOpen + 1, 7 };
    return { guitarOpen + 2, std::max (strings, 0) };
}

// JUCE's integer conversion, except that doubles outside the int range saturate instead
// of overflowing the cast ("capo": 1e300 is a value, not undefined behaviour) and
// non-finite doubles count as 0.
int readInt (const juce::var& value)
{
    // Only doubles are clamped here; both int bounds convert exactly to double.
    if (value.isDouble())
        return static_cast<int> (std::clamp (finiteNumber (value), (double) std::numeric_limits<int>::min(),
                                                                   (double) std::numeric_limits<int>::max()));
    return static_cast<int> (value);
}

int intMember (const juce::var& object, const char* name, int fallback)
{
    return hasMember (object, name) ? readInt (memberOr (object, name)) : fallback;
}

bool boolMember (const juce::var& object, const char* name, bool fallback)
{
    return hasMember (object, name) ? static_cast<bool> (memberOr (object, name)) : fallback;
}

ChordNote parseChordNote (const juce::var& object)
{
    ChordNote note;
    note.s = intMember (object, "s", note.s);
    note.f = numberMember (object, "f", note.f);
    note.ho = boolMember (object, "ho", note.ho);
    note.po = boolMember (object, "po", note.po);
    note.hm = boolMember (object, "hm", note.hm);
    note.hp = boolMember (object, "hp", note.hp);
    note.mt = boolMember (object, "mt", note.mt);
    note.bn = numberMember (object, "bn", note.bn);
    note.sl = numberMember (object, "sl", note.sl);
    return note;
}
} // namespace

PitchContext parsePitchContext (const juce::var& value)
{
    PitchContext context;

    context.isBass = hasMember (value, "instrument") && memberOr (value, "instrument").toString() == "bass";
    // A missing count gives 6; 0 becomes 1 and 12 becomes 8.
    context.stringCount = std::clamp (intMember (value, "stringCount", 6), 1, maxStringCount);
    context.capo = std::max (intMember (value, "capo", 0), 0);
    context.centOffset = numberMember (value, "centOffset", 0.0);

    if (const auto tuning = memberOr (value, "tuning"); tuning.isArray())
        for (const auto& offset : *tuning.getArray())
            context.tuning.push_back (readInt (offset));

    // Extra offsets are cut and missing ones become 0: four strings with tuning [-2] give [-2, 0,
    // 0, 0].
    context.tuning.resize ((size_t) context.stringCount, 0);
    return context;
}

std::vector<ChordJob> parseChordJobs (const juce::var& value)
{
    std::vector<ChordJob> jobs;
    if (! value.isArray())
        return jobs;

    const auto& elements = *value.getArray();
    // Elements that are not objects still count toward the limit, so they reduce how many jobs can
    // be read; notes are capped the same way.
    const int jobsToRead = std::min (elements.size(), maxChordJobs);

    for (int i = 0; i < jobsToRead; ++i)
    {
        const auto& element = elements.getReference (i);
        if (! isJsonObject (element))
            continue;

        ChordJob job;
        job.key = memberOr (element, "key").toString();

        if (const auto notes = memberOr (element, "notes"); notes.isArray())
        {
            const auto& noteElements = *notes.getArray();
            const int notesToRead = std::min (noteElements.size(), maxNotesPerChord);

            for (int j = 0; j < notesToRead; ++j)
                if (isJsonObject (noteElements.getReference (j)))
                    job.notes.push_back (parseChordNote (noteElements.getReference (j)));
        }

        if (job.key.isNotEmpty() && ! job.notes.empty())
            jobs.push_back (std::move (job));
    }

    return jobs;
}

std::vector<int> defaultTuning (const PitchContext& context)
{
    const auto row = openStrings (context);
    return { row.first, row.first + row.count };
}

std::optional<double> expectedMidi (const ChordNote& note, const PitchContext& context)
{
    const auto row = openStrings (context);
    const int i = note.s;

    // The index is bounded by the row, not by stringCount, so a bass set to seven or eight strings
    // has no expected pitch on strings 6 and 7.
    if (i < 0 || i >= row.count)
        return std::nullopt;

    // A tuning shorter than the row falls back to a zero offset for the strings it lacks.
    const int t = i < (int) context.tuning.size() ? context.tuning[(size_t) i] : 0;

    // Summed as integers; 64 bits so that an absurd capo cannot overflow.
    const auto semitones = (std::int64_t) row.first[i] + context.capo + t;
    // Example: six-string guitar, s 0 (MIDI 40), capo 2, tuning offset -2, fret 3 and centOffset
    // 50 give 40 + 2 - 2 + 3 + 0.5 = 43.5.
    return (double) semitones + note.f + context.centOffset / 100.0;
}

} // namespace larkpin
