// The analyzer on the labelled guitar and bass recordings: pitch accuracy of single notes,
// chord hits, and how near-misses are told apart, per instrument (General MIDI program).
// Frames of the standard length lie wholly between 0.15 s and 1.0 s after each onset, one
// every 35 ms (the worker's pace), with the default options (50 cents, hit ratio 0.6).
// The floors below are what the analysis reached on this data when it was written, less a
// margin; they guard against regressions, they are not targets to tune to.
#include "input/FrameAnalyzer.h"

#include "InstrumentData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace larkpin
{
namespace
{
constexpr double rate = 48000.0;
constexpr double toleranceCents = 50.0;
constexpr double hitRatio = 0.6;

struct Share
{
    int hits = 0;
    int total = 0;

    void add (bool hit)
    {
        hits += hit ? 1 : 0;
        ++total;
    }
    double percent() const { return total > 0 ? 100.0 * hits / total : 0.0; }
    juce::String text() const { return total > 0 ? juce::String (percent(), 1) + " %" : juce::String ("n/a"); }
};

struct ProgramStats
{
    juce::String name;
    bool isBass = false;
    int noteFiles = 0, chordFiles = 0, nearMissFiles = 0;
    Share pitchWithin50;       // single-note frames with a pitch within 50 cents of the label
    Share noteHit;             // single-note frames where the note, as a one-note job, is hit
    Share chordHit;            // chord frames where the labelled chord is hit
    Share chordStringHit;      // labelled strings of chords that are hit
    Share offStringMissed;     // near-misses: the wrong or missing string is not hit
    Share nearMissChordMissed; // near-misses outside the tolerance: the expected chord is not hit
    Share inToleranceHit;      // detuned by 30 cents (inside 50): the expected note or chord is hit
};

std::vector<ChordNote> notesOf (const juce::var& positions)
{
    std::vector<ChordNote> notes;
    if (const auto* list = positions.getArray())
        for (const auto& p : *list)
        {
            ChordNote n;
            n.s = (int) p["s"];
            n.f = (double) p["f"];
            notes.push_back (n);
        }
    return notes;
}

// Frames of the standard length wholly inside onset + [0.15 s, 1.0 s], 35 ms apart.
std::vector<int> frameStarts (double onset, int frameLength, size_t available)
{
    std::vector<int> starts;
    const int last = (int) std::floor ((onset + 1.0) * rate) - frameLength;
    for (int start = (int) std::ceil ((onset + 0.15) * rate); start <= last; start += (int) (0.035 * rate))
        if ((size_t) start + (size_t) frameLength <= available)
            starts.push_back (start);
    return starts;
}

// Near-misses by kind of miss, over all programs.
struct MissStats
{
    int files = 0;
    Share chordHit;         // frames where the expected chord or note is hit
    Share offStringHit;     // frames where the wrong or missing string is hit
};

struct Measurements
{
    std::map<int, ProgramStats> programs;
    std::map<juce::String, MissStats> misses;  // key: detail and, for detunes, the cents
};

Measurements measure()
{
    Measurements measurements;
    auto& programs = measurements.programs;
    FrameAnalyzer analyzer;

    for (const auto& label : test::instrumentLabels())
    {
        const auto kind = label["kind"].toString();
        const auto detail = label["detail"].toString();
        const auto context = parsePitchContext (label["pitch_context"]);
        auto& stats = programs[(int) label["program"]];
        stats.name = label["program_name"].toString();
        stats.isBass = context.isBass;

        const auto samples = test::decodeInstrumentFile (label["file"].toString());
        EXPECT_FALSE (samples.empty()) << label["file"].toString();
        const int frameLength = analysisFrameLength (context.isBass, rate);
        const auto starts = frameStarts ((double) label["onset_s"], frameLength, samples.size());
        EXPECT_GE (starts.size(), 20u) << label["file"].toString();

        const bool nearMiss = kind == "near-miss";
        const std::vector<ChordJob> jobs { { "expected", notesOf (label[nearMiss ? "expected_positions" : "positions"]) } };
        const auto& miss = label["miss"];
        const double missCents = std::abs ((double) miss["cents"]);
        const bool insideTolerance = missCents > 0.0 && missCents < toleranceCents;

        if (kind == "note") ++stats.noteFiles;
        if (kind == "chord") ++stats.chordFiles;
        if (nearMiss) ++stats.nearMissFiles;
        auto* missStats = nearMiss ? &measurements.misses[detail + (missCents > 0.0 ? " " + juce::String (juce::roundToInt (missCents)) + " c" : juce::String())]
                                   : nullptr;
        if (missStats != nullptr)
            ++missStats->files;

        for (int start : starts)
        {
            const auto& result = analyzer.analyseFrame (samples.data() + start, frameLength, rate, context, jobs,
                                                        toleranceCents, hitRatio);
            const auto& chord = result.chords.at (0);

            if (kind == "note")
            {
                const double expected = (double) label["midi_notes"][0]["freq_hz"];
                stats.pitchWithin50.add (result.freq > 0.0 && std::abs (1200.0 * std::log2 (result.freq / expected)) <= 50.0);
                stats.noteHit.add (chord.isHit);
            }
            else if (kind == "chord")
            {
                stats.chordHit.add (chord.isHit);
                for (const auto& note : chord.results)
                    stats.chordStringHit.add (note.hit);
            }
            else
            {
                missStats->chordHit.add (chord.isHit);
                if (miss.hasProperty ("s"))
                    for (const auto& note : chord.results)
                        if (note.s == (int) miss["s"])
                            missStats->offStringHit.add (note.hit);
            }

            if (! nearMiss)
                continue;
            if (insideTolerance)
            {
                stats.inToleranceHit.add (chord.isHit);
            }
            else
            {
                stats.nearMissChordMissed.add (! chord.isHit);
                if (miss.hasProperty ("s"))
                    for (const auto& note : chord.results)
                        if (note.s == (int) miss["s"])
                            stats.offStringMissed.add (! note.hit);
            }
        }
    }
    return measurements;
}

const Measurements& results()
{
    static const auto measured = measure();
    return measured;
}

TEST (InstrumentAccuracy, ReportPerProgram)
{
    ASSERT_FALSE (test::instrumentLabels().isEmpty()) << "no labelled recordings in " << LARKPIN_DATA_DIR;

    std::printf ("| program | instrument | note files | pitch within 50 c | note hit | chord files | chord hit | chord strings hit "
                 "| near-miss files | wrong string rejected | near-miss chord rejected | 30 c detune accepted |\n");
    std::printf ("|---|---|---|---|---|---|---|---|---|---|---|---|\n");

    Share pitch, chords, strings, offString, rejected, accepted;
    for (const auto& [program, s] : results().programs)
    {
        std::printf ("| %d | %s | %d | %s | %s | %d | %s | %s | %d | %s | %s | %s |\n", program, s.name.toRawUTF8(), s.noteFiles,
                     s.pitchWithin50.text().toRawUTF8(), s.noteHit.text().toRawUTF8(), s.chordFiles,
                     s.chordHit.text().toRawUTF8(), s.chordStringHit.text().toRawUTF8(), s.nearMissFiles,
                     s.offStringMissed.text().toRawUTF8(), s.nearMissChordMissed.text().toRawUTF8(),
                     s.inToleranceHit.text().toRawUTF8());

        for (auto [total, part] : { std::pair { &pitch, &s.pitchWithin50 }, std::pair { &chords, &s.chordHit },
                                    std::pair { &strings, &s.chordStringHit }, std::pair { &offString, &s.offStringMissed },
                                    std::pair { &rejected, &s.nearMissChordMissed }, std::pair { &accepted, &s.inToleranceHit } })
        {
            total->hits += part->hits;
            total->total += part->total;
        }
    }
    std::printf ("| all | | | %s | | | %s | %s | | %s | %s | %s |\n", pitch.text().toRawUTF8(), chords.text().toRawUTF8(),
                 strings.text().toRawUTF8(), offString.text().toRawUTF8(), rejected.text().toRawUTF8(),
                 accepted.text().toRawUTF8());

    std::printf ("\n| near-miss | files | expected chord hit | wrong string hit |\n|---|---|---|---|\n");
    for (const auto& [detail, m] : results().misses)
        std::printf ("| %s | %d | %s | %s |\n", detail.toRawUTF8(), m.files, m.chordHit.text().toRawUTF8(),
                     m.offStringHit.text().toRawUTF8());
}

// Measured when written (see docs/analysis.md), less about five points.
TEST (InstrumentAccuracy, MeetsTheMeasuredFloors)
{
    struct Floor
    {
        int program;
        double pitchWithin50, noteHit, chordHit;
    };

    const Floor floors[] {
        { 24, 87.0, 95.0, 87.0 }, { 25, 87.0, 95.0, 95.0 }, { 27, 95.0, 95.0, 95.0 }, { 29, 95.0, 91.0, 87.0 },
        { 30, 95.0, 95.0, 85.0 }, { 33, 95.0, 95.0, 10.0 }, { 34, 95.0, 95.0, 87.0 }, { 35, 95.0, 95.0, 95.0 },
    };

    const auto& programs = results().programs;
    ASSERT_EQ (programs.size(), std::size (floors));
    for (const auto& floor : floors)
    {
        SCOPED_TRACE (floor.program);
        ASSERT_EQ (programs.count (floor.program), 1u);
        const auto& stats = programs.at (floor.program);
        EXPECT_GE (stats.pitchWithin50.percent(), floor.pitchWithin50);
        EXPECT_GE (stats.noteHit.percent(), floor.noteHit);
        EXPECT_GE (stats.chordHit.percent(), floor.chordHit);
    }

    // Detuned beyond the tolerance is rejected; within it, accepted.
    const auto& misses = results().misses;
    EXPECT_LE (misses.at ("detuned-note 70 c").chordHit.percent(), 5.0);
    EXPECT_LE (misses.at ("detuned-all 70 c").chordHit.percent(), 5.0);
    EXPECT_GE (misses.at ("detuned-note 30 c").chordHit.percent(), 93.0);
    EXPECT_GE (misses.at ("detuned-all 30 c").chordHit.percent(), 95.0);
    // A string a semitone off is mostly not hit (harmonics of other strings can match it).
    EXPECT_LE (misses.at ("semitone-off").offStringHit.percent(), 30.0);
}

} // namespace
} // namespace larkpin
