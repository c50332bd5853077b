/*
 * Checks how loose JSON becomes pitch and chord data: parsePitchContext fills a PitchContext with
 * defaults and clamping, defaultTuning gives the open-string MIDI row for an instrument and string
 * count, expectedMidi adds that row to capo, tuning offset, fret and cents, and parseChordJobs
 * keeps only well-formed jobs and notes. Most tests are tables whose rows go through the json
 * helper and are compared field by field. SCOPED_TRACE names the failing row.
 */
#include "input/PitchContext.h"

#include <gtest/gtest.h>

#include <climits>

namespace larkpin
{
namespace
{
// Parses a literal as UTF-8 JSON, so each table row can be written as plain text.
juce::var json (const char* text)
{
    return juce::JSON::parse (juce::String::fromUTF8 (text));
}

TEST (PitchContextParse, NonObjectsGiveStandardGuitar)
{
    // None of these parse to an object, so each gives the six-string guitar default. The last row
    // holds an object inside an array, and its "bass" is not read.
    for (const char* text : { "null", "3", "\"bass\"", "[1, 2]", "[{\"instrument\": \"bass\"}]" })
    {
        SCOPED_TRACE (text);
        const auto context = parsePitchContext (json (text));
        EXPECT_FALSE (context.isBass);
        EXPECT_EQ (context.stringCount, 6);
        EXPECT_EQ (context.tuning, std::vector<int> (6, 0));
        EXPECT_EQ (context.capo, 0);
        EXPECT_EQ (context.centOffset, 0.0);
    }

    // A void var gets the same default, including its six zero tuning offsets.
    const auto fromVoid = parsePitchContext (juce::var());
    EXPECT_EQ (fromVoid.tuning, std::vector<int> (6, 0));
}

TEST (PitchContextParse, MembersAreConvertedAndClamped)
{
    // One row: the JSON text and the fields it must produce. In every row the tuning has exactly
    // stringCount entries.
    struct Case
    {
        const char* json;
        bool isBass;
        int stringCount;
        std::vector<int> tuning;
        int capo;
        double centOffset;
    };

    // The instrument must be the exact string "bass" ("Bass" and 7 mean guitar). stringCount is
    // converted and clamped to 1..8: "5" gives 5, 7.9 truncates to 7, and 0, -4 and -1e400 give 1.
    // capo is floored at 0 with no upper bound: 1e300 saturates to INT_MAX, while the infinite
    // 1e400 and "abc" give 0. centOffset keeps any finite value (5000 stays) but turns non-finite
    // values into 0. tuning is cut or zero-padded to stringCount, and a non-array tuning is
    // ignored.
    const Case cases[] {
        { R"({"instrument": "bass", "stringCount": 4})", true, 4, { 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"instrument": "Bass", "stringCount": 4})", false, 4, { 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"instrument": 7})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": 0})", false, 1, { 0 }, 0, 0.0 },
        { R"({"stringCount": -4})", false, 1, { 0 }, 0, 0.0 },
        { R"({"stringCount": 12})", false, 8, { 0, 0, 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": "5"})", false, 5, { 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": 7.9})", false, 7, { 0, 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"capo": -1})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"capo": 24})", false, 6, { 0, 0, 0, 0, 0, 0 }, 24, 0.0 },
        { R"({"capo": 1e300})", false, 6, { 0, 0, 0, 0, 0, 0 }, INT_MAX, 0.0 },
        { R"({"capo": "abc"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"capo": 1e400})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"stringCount": -1e400, "tuning": [1e400, "nan"]})", false, 1, { 0 }, 0, 0.0 },
        { R"({"centOffset": "nan"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"centOffset": "-Infinity"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"centOffset": 1e400})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"centOffset": -12.5})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, -12.5 },
        { R"({"centOffset": "7.25"})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 7.25 },
        { R"({"centOffset": 5000})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 5000.0 },
        { R"({"tuning": [-2]})", false, 6, { -2, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"tuning": [1, 2, 3, 4, 5, 6, 7, 8, 9]})", false, 6, { 1, 2, 3, 4, 5, 6 }, 0, 0.0 },
        { R"({"tuning": [-2, "3", 1.9, true, null, "x"]})", false, 6, { -2, 3, 1, 1, 0, 0 }, 0, 0.0 },
        { R"({"tuning": {"0": -2}})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"tuning": -2})", false, 6, { 0, 0, 0, 0, 0, 0 }, 0, 0.0 },
        { R"({"instrument": "bass", "stringCount": 5, "tuning": [0, -1], "capo": 3, "centOffset": 20})",
          true, 5, { 0, -1, 0, 0, 0 }, 3, 20.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto context = parsePitchContext (json (c.json));
        EXPECT_EQ (context.isBass, c.isBass);
        EXPECT_EQ (context.stringCount, c.stringCount);
        EXPECT_EQ (context.tuning, c.tuning);
        EXPECT_EQ (context.capo, c.capo);
        // The centOffset rows include values parsed from strings such as "7.25", so it is compared
        // with EXPECT_DOUBLE_EQ.
        EXPECT_DOUBLE_EQ (context.centOffset, c.centOffset);
    }
}

TEST (PitchContextTuning, StandardRowsPerInstrumentAndStringCount)
{
    struct Case
    {
        bool isBass;
        int stringCount;
        std::vector<int> open;
    };

    // Guitars of up to six strings take the row from 40 upward; seven and eight strings add 35 and
    // 30 below it. Basses start at 28, five strings add 23 below, and six strings add 48 on top.
    // Seven- and eight-string basses still get the same six entries.
    const Case cases[] {
        { false, 1, { 40 } },
        { false, 4, { 40, 45, 50, 55 } },
        { false, 6, { 40, 45, 50, 55, 59, 64 } },
        { false, 7, { 35, 40, 45, 50, 55, 59, 64 } },
        { false, 8, { 30, 35, 40, 45, 50, 55, 59, 64 } },
        { true, 1, { 28 } },
        { true, 4, { 28, 33, 38, 43 } },
        { true, 5, { 23, 28, 33, 38, 43 } },
        { true, 6, { 23, 28, 33, 38, 43, 48 } },
        { true, 7, { 23, 28, 33, 38, 43, 48 } },
        { true, 8, { 23, 28, 33, 38, 43, 48 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.isBass ? "bass " : "guitar ") + std::to_string (c.stringCount));
        // Only isBass and stringCount are set; the expected rows here depend on nothing else.
        PitchContext context;
        context.isBass = c.isBass;
        context.stringCount = c.stringCount;
        EXPECT_EQ (defaultTuning (context), c.open);
    }
}

TEST (PitchContextExpectedMidi, OpenStringPlusCapoTuningFretAndCents)
{
    const auto context = [] (bool isBass, int strings, std::vector<int> tuning, int capo, double cents)
    {
        PitchContext c;
        c.isBass = isBass;
        c.stringCount = strings;
        c.tuning = std::move (tuning);
        c.capo = capo;
        c.centOffset = cents;
        return c;
    };
    const auto note = [] (int s, double f)
    {
        ChordNote n;
        n.s = s;
        n.f = f;
        return n;
    };

    struct Case
    {
        const char* what;
        ChordNote note;
        PitchContext context;
        std::optional<double> expected;
    };

    // Worked case for the second row: open 40 + capo 2 + tuning -2 + fret 3 - 10 cents / 100 =
    // 42.9. A tuning entry missing for the string counts as 0. A string index outside the default
    // row gives nullopt, so s6 on an eight-string bass fails because its row has six entries. The
    // INT_MAX capo row expects 64 + INT_MAX exactly, so the sum must not overflow an int.
    const Case cases[] {
        { "standard guitar, s0 f3 is G2", note (0, 3), context (false, 6, {}, 0, 0), 43.0 },
        { "capo 2, dropped low string, -10 cents", note (0, 3), context (false, 6, { -2, 0, 0, 0, 0, 0 }, 2, -10), 42.9 },
        { "capo 2 and -2 cancel", note (0, 0), context (false, 6, { -2 }, 2, 0), 40.0 },
        { "plus 50 cents", note (0, 0), context (false, 6, { -2 }, 2, 50), 40.5 },
        { "fractional fret", note (2, 1.5), context (false, 6, {}, 0, 0), 51.5 },
        { "tuning shorter than the string index counts as 0", note (5, 0), context (false, 6, { 1 }, 0, 0), 64.0 },
        { "s6 on a six-string guitar", note (6, 0), context (false, 6, {}, 0, 0), std::nullopt },
        { "s6 on an eight-string guitar", note (6, 2), context (false, 8, {}, 0, 0), 61.0 },
        { "negative string", note (-1, 0), context (false, 6, {}, 0, 0), std::nullopt },
        { "bass s3 is G2", note (3, 0), context (true, 4, {}, 0, 0), 43.0 },
        { "bass s4 on a four-string bass", note (4, 0), context (true, 4, {}, 0, 0), std::nullopt },
        { "bass s5 on an eight-string bass", note (5, 1), context (true, 8, {}, 0, 0), 49.0 },
        { "bass s6 on an eight-string bass", note (6, 0), context (true, 8, {}, 0, 0), std::nullopt },
        { "huge capo does not overflow", note (5, 0), context (false, 6, {}, INT_MAX, 0), 64.0 + INT_MAX },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto midi = expectedMidi (c.note, c.context);
        // The ASSERT stops the row before an empty optional would be dereferenced below.
        ASSERT_EQ (midi.has_value(), c.expected.has_value());
        if (c.expected)
        {
            // Cents enter as hundredths of a semitone, so the results are compared within a
            // tolerance.
            EXPECT_NEAR (*midi, *c.expected, 1e-9);
        }
    }
}

TEST (ChordJobsParse, KeepsAtMostTheFirstEightElements)
{
    // Ten elements, where element 3 is the number 5 instead of an object. Only the first eight
    // elements are read and the non-object is dropped, so the keys are k0..k7 without k3, seven
    // jobs in all.
    juce::String text ("[");
    for (int i = 0; i < 10; ++i)
        text << (i > 0 ? ", " : "") << (i == 3 ? juce::String ("5") : "{\"key\": \"k" + juce::String (i) + "\", \"notes\": [{\"s\": 1}]}");
    text << "]";

    const auto jobs = parseChordJobs (juce::JSON::parse (text));
    std::vector<juce::String> keys;
    for (const auto& job : jobs)
        keys.push_back (job.key);
    EXPECT_EQ (keys, (std::vector<juce::String> { "k0", "k1", "k2", "k4", "k5", "k6", "k7" }));
}

TEST (ChordJobsParse, DropsJobsWithoutKeyOrNotes)
{
    struct Case
    {
        const char* json;
        std::vector<juce::String> keys;
    };

    // A top-level object or null gives no jobs. A job needs a non-empty key and a notes array
    // holding at least one object. Non-object notes are skipped, but an empty object still counts
    // as a note. A numeric key becomes its text, "12".
    const Case cases[] {
        { "null", {} },
        { R"({"key": "A", "notes": [{"s": 1}]})", {} },
        { "[]", {} },
        { R"([{"notes": [{"s": 1}]}])", {} },
        { R"([{"key": "", "notes": [{"s": 1}]}])", {} },
        { R"([{"key": "A"}])", {} },
        { R"([{"key": "A", "notes": []}])", {} },
        { R"([{"key": "A", "notes": [1, "x", [2]]}])", {} },
        { R"([{"key": "A", "notes": {"s": 1}}])", {} },
        { R"([{"key": "A", "notes": [1, {}]}, {"key": "B", "notes": [{}]}])", { "A", "B" } },
        { R"([{"key": 12, "notes": [{}]}])", { "12" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        const auto jobs = parseChordJobs (json (c.json));
        std::vector<juce::String> keys;
        for (const auto& job : jobs)
            keys.push_back (job.key);
        EXPECT_EQ (keys, c.keys);
    }
}

TEST (ChordJobsParse, ReadsAtMostEightNotesSkippingNonObjects)
{
    // The cap of eight counts array elements, not objects. The 7 at index 1 uses up a slot and is
    // skipped, so s 0 and 2..7 survive and s 8 and 9 are never read.
    const auto jobs = parseChordJobs (json (R"([{"key": "A", "notes": [
        {"s": 0}, 7, {"s": 2}, {"s": 3}, {"s": 4}, {"s": 5}, {"s": 6}, {"s": 7}, {"s": 8}, {"s": 9}]}])"));
    ASSERT_EQ (jobs.size(), 1u);
    std::vector<int> strings;
    for (const auto& note : jobs[0].notes)
        strings.push_back (note.s);
    EXPECT_EQ (strings, (std::vector<int> { 0, 2, 3, 4, 5, 6, 7 }));
}

TEST (ChordJobsParse, NoteMembersAndDefaults)
{
    struct Case
    {
        const char* note;
        ChordNote expected;
    };

    const auto make = [] (int s, double f, bool ho, bool po, bool hm, bool hp, bool mt, double bn, double sl)
    {
        ChordNote n;
        n.s = s; n.f = f; n.ho = ho; n.po = po; n.hm = hm; n.hp = hp; n.mt = mt; n.bn = bn; n.sl = sl;
        return n;
    };

    // Defaults: s 0, f 0, all flags false, bn 0 and sl -1. Flags are true for true, for non-zero
    // numbers (1, 0.5) and for the strings "1" and "true". They are false for 0, "0", false, "no"
    // and null. A present but non-numeric sl ("abc") gives 0, not the -1 default. s 2.7 truncates
    // to 2, and a negative f is kept.
    const Case cases[] {
        { "{}", make (0, 0.0, false, false, false, false, false, 0.0, -1.0) },
        { R"({"s": 2, "f": 3.5, "bn": 1, "sl": 0})", make (2, 3.5, false, false, false, false, false, 1.0, 0.0) },
        { R"({"ho": true, "po": 1, "hm": 0, "hp": "1", "mt": "true"})", make (0, 0.0, true, true, false, true, true, 0.0, -1.0) },
        { R"({"ho": 0.5, "po": "0", "hm": false, "hp": "no", "mt": null})", make (0, 0.0, true, false, false, false, false, 0.0, -1.0) },
        { R"({"s": "4", "f": "2.5", "bn": "0.5", "sl": "abc"})", make (4, 2.5, false, false, false, false, false, 0.5, 0.0) },
        { R"({"s": 2.7, "f": -1, "sl": -1})", make (2, -1.0, false, false, false, false, false, 0.0, -1.0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.note);
        // The note is wrapped in a one-job array with key "k", so it passes the job filter.
        const auto jobs = parseChordJobs (json ((juce::String ("[{\"key\": \"k\", \"notes\": [") + c.note + "]}]").toRawUTF8()));
        ASSERT_EQ (jobs.size(), 1u);
        ASSERT_EQ (jobs[0].notes.size(), 1u);
        const auto& n = jobs[0].notes[0];
        const auto& e = c.expected;
        EXPECT_EQ (n.s, e.s);
        // Exact comparison holds because every expected value here is exactly representable.
        EXPECT_EQ (n.f, e.f);
        EXPECT_EQ (n.ho, e.ho);
        EXPECT_EQ (n.po, e.po);
        EXPECT_EQ (n.hm, e.hm);
        EXPECT_EQ (n.hp, e.hp);
        EXPECT_EQ (n.mt, e.mt);
        EXPECT_EQ (n.bn, e.bn);
        EXPECT_EQ (n.sl, e.sl);
    }
}

} // namespace
} // namespace larkpin
