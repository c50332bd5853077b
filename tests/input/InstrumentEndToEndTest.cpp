// Real instruments end to end: labelled recordings played in real time into the engine's JACK
// input port, the "input-analysis" events of the engine binary compared with the labels.
// Prints pitch accuracy per program for single notes, the hit rate of labelled chords and
// the miss rate of near-miss chords, and asserts floors a little below what was measured.

#include "InstrumentData.h"

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double sampleRate = 48000.0;
constexpr int frameLength = 4096;           // the analysis frame at 48 kHz, guitar and bass
constexpr double windowStartS = 0.15;       // frames judged: from 0.15 s after the onset ...
constexpr double windowEndS = 1.0;          // ... to 1.0 s after it
constexpr double playBeforeOnsetS = 0.05;   // the files are silent before the onset
constexpr double playAfterOnsetS = 1.1;
constexpr double pitchToleranceCents = 50.0;

// The chords and near-misses played, by file name. Single notes are chosen from the labels:
// the lowest, a middle and the highest note of every program.
const std::set<juce::String> chordFiles {
    "chord_001_gtr_p24_E.flac", "chord_004_gtr_p25_A.flac", "chord_008_gtr_p29_D.flac", "chord_011_gtr_p30_G.flac",
    "chord_014_gtr_p24_C.flac", "chord_017_gtr_p25_Em.flac", "chord_020_gtr_p27_Am.flac", "chord_024_gtr_p30_Dm.flac",
    "chord_026_gtr_p30_E5.flac", "chord_037_gtr_p27_F.flac", "chord_040_gtr_p29_B7.flac",
    "chord_043_gtr_p30_D5_drop_D.flac", "chord_046_gtr_p25_A_G_shape_capo_2.flac", "chord_048_gtr_p27_F_C_shape_capo_5.flac",
    "chord_050_bass_p33_F5_s0_f1.flac", "chord_054_bass_p34_As5_s1_f1.flac", "chord_058_bass_p35_F5_s2_f3.flac",
};

// Near-misses whose difference lies outside the default 50-cent tolerance: a semitone off,
// a string missing, or detuned by 70 cents.
bool isClearNearMiss (const juce::var& label)
{
    const auto type = label["miss"]["type"].toString();
    if (type == "semitone-off" || type == "string-missing")
        return true;
    return type.startsWith ("detuned") && std::abs ((double) label["miss"]["cents"]) > pitchToleranceCents;
}

// Element i of a JSON array (a void var when there is none).
juce::var noteAt (const juce::var& array, int i)
{
    if (auto* a = array.getArray())
        if (i >= 0 && i < a->size())
            return a->getReference (i);
    return {};
}

juce::Array<juce::var> chosenRecordings()
{
    std::map<int, std::vector<juce::var>> notesByProgram;
    juce::Array<juce::var> chosen;
    for (const auto& label : instrumentLabels())
    {
        const auto kind = label["kind"].toString();
        if (kind == "note")
            notesByProgram[(int) label["program"]].push_back (label);
        else if ((kind == "chord" && chordFiles.count (label["file"].toString()) > 0)
                 || (kind == "near-miss" && isClearNearMiss (label)))
            chosen.add (label);
    }
    for (auto& [program, notes] : notesByProgram)
    {
        std::sort (notes.begin(), notes.end(), [] (const juce::var& a, const juce::var& b) {
            return (int) noteAt (a["midi_notes"], 0)["midi"] < (int) noteAt (b["midi_notes"], 0)["midi"];
        });
        for (size_t i : { (size_t) 0, notes.size() / 2, notes.size() - 1 })
            chosen.add (notes[i]);
    }
    return chosen;
}

// What the application would expect: the played positions, or for a near-miss the correct shape.
juce::var expectedPositions (const juce::var& label)
{
    return label["kind"].toString() == "near-miss" ? label["expected_positions"] : label["positions"];
}

std::string configureCommand (const juce::var& label)
{
    juce::Array<juce::var> notes;
    if (auto* positions = expectedPositions (label).getArray())
        for (const auto& p : *positions)
        {
            juce::DynamicObject::Ptr note (new juce::DynamicObject());
            note->setProperty ("s", p["s"]);
            note->setProperty ("f", p["f"]);
            notes.add (juce::var (note.get()));
        }
    juce::DynamicObject::Ptr job (new juce::DynamicObject());
    job->setProperty ("key", label["file"]);
    job->setProperty ("notes", notes);

    juce::DynamicObject::Ptr options (new juce::DynamicObject());
    options->setProperty ("pitchContext", label["pitch_context"]);
    options->setProperty ("chordJobs", juce::Array<juce::var> { juce::var (job.get()) });

    juce::DynamicObject::Ptr command (new juce::DynamicObject());
    command->setProperty ("action", "input-configure");
    command->setProperty ("sessionId", "e2e");
    command->setProperty ("options", juce::var (options.get()));
    return juce::JSON::toString (juce::var (command.get()), true).toStdString();
}

// One analysis event of a recording, placed on the recording's time line.
struct JudgedEvent
{
    double freq = 0.0;
    bool isHit = false;
    int hitStrings = 0;
    int totalStrings = 0;
    std::vector<bool> stringHits;
};

// Tallies of events in the judged window.
struct Tally
{
    int events = 0;
    int good = 0;   // pitch within tolerance / chord hit / near-miss missed
    int alsoGood = 0;   // chords: hit at the default ratio 0.6; notes: the note's job hit

    void add (bool isGood, bool isAlsoGood)
    {
        ++events;
        good += isGood ? 1 : 0;
        alsoGood += isAlsoGood ? 1 : 0;
    }
    void add (const Tally& t)
    {
        events += t.events;
        good += t.good;
        alsoGood += t.alsoGood;
    }
    double share() const { return events > 0 ? (double) good / events : 0.0; }
    double alsoShare() const { return events > 0 ? (double) alsoGood / events : 0.0; }
};

// The engine binary with one input session on a private JACK server, fed by a test client.
class EngineInput
{
public:
    EngineInput()
    {
        if (! server.isRunning() || ! host.started() || ! client.isOpen())
            return;
        // Every expected string must be heard for a chord to count.
        host.writeLine (R"({"action": "input-start", "requestId": "start", "sessionId": "e2e", "options": {"chordHitRatio": 1.0}})");
        if (! waitFor ([] (const HostEvent& e) { return e.is ("input-started"); }, 30s))
            return;
        ready = client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 10s)
             && client.connect (client.outputPortName (0), "LarkpinAudioHost:in_1");
    }

    bool isReady() const { return ready; }
    std::string problem() const { return server.error() + host.startError(); }

    // Plays the recording from just before its onset and gives the events of its chord job,
    // each with the position in the file (samples) that had been played when it arrived: its
    // frame ends at or before that position.
    std::vector<std::pair<JudgedEvent, double>> play (const juce::var& label, const std::vector<float>& samples)
    {
        const auto key = label["file"].toString();
        host.writeLine (configureCommand (label));
        if (! waitFor ([&] (const HostEvent& e) { return noteAt (e.value["chords"], 0)["key"].toString() == key; }, 10s))
            return {};

        const auto onset = (size_t) std::llround ((double) label["onset_s"] * sampleRate);
        const size_t first = onset - std::min (onset, (size_t) (playBeforeOnsetS * sampleRate));
        const size_t last = std::min (samples.size(), onset + (size_t) (playAfterOnsetS * sampleRate));
        const std::vector<float> played (samples.begin() + (long) first, samples.begin() + (long) last);

        client.preparePlayback ({ played });
        client.prepareRecording (played.size() + (size_t) sampleRate);
        client.start();

        std::vector<std::pair<JudgedEvent, double>> judged;
        const auto deadline = Clock::now() + 20s;
        while (client.recordedSamples() < played.size() && Clock::now() < deadline)
        {
            HostEvent copy;
            const auto index = host.waitForEvent ([&] (const HostEvent& e) { copy = e; return true; }, 10ms, next);
            if (! index)
                continue;
            next = *index + 1;
            const double position = (double) (first + client.recordedSamples());
            const auto chord = noteAt (copy.value["chords"], 0);
            if (! copy.is ("input-analysis") || chord["key"].toString() != key)
                continue;

            JudgedEvent e;
            e.freq = copy.value["pitch"]["freq"];
            e.isHit = chord["isHit"];
            e.hitStrings = chord["hitStrings"];
            e.totalStrings = chord["totalStrings"];
            if (auto* results = chord["results"].getArray())
                for (const auto& r : *results)
                    e.stringHits.push_back ((bool) r["hit"]);
            judged.emplace_back (std::move (e), position);
        }
        client.stop();
        return judged;
    }

private:
    template <typename Predicate>
    bool waitFor (Predicate predicate, std::chrono::milliseconds timeout)
    {
        const auto index = host.waitForEvent (predicate, timeout, next);
        if (index)
            next = *index + 1;
        return index.has_value();
    }

    JackServer server;
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    JackTestClient client { server.name(), 1, 1 };
    size_t next = 0;
    bool ready = false;
};

bool inWindow (double frameEndPosition, const juce::var& label)
{
    const double onset = (double) label["onset_s"] * sampleRate;
    return frameEndPosition - frameLength >= onset + windowStartS * sampleRate
        && frameEndPosition <= onset + windowEndS * sampleRate;
}

double centsBetween (double f, double reference)
{
    return 1200.0 * std::log2 (f / reference);
}

juce::String programName (const juce::var& label)
{
    return label["instrument"].toString() + " p" + label["program"].toString() + " " + label["program_name"].toString();
}

TEST (InstrumentEndToEnd, LabelledRecordingsThroughTheEnginesInput)
{
    const auto recordings = chosenRecordings();
    if (recordings.isEmpty())
        GTEST_SKIP() << "no labelled recordings under " << instrumentFolder().getFullPathName();

    EngineInput engine;
    ASSERT_TRUE (engine.isReady()) << engine.problem();

    std::map<juce::String, Tally> notePitch, chordHits, nearMissMisses;
    std::map<juce::String, Tally> alteredStrings;  // near-misses: the changed string not hit
    Tally guitarNotes, bassNotes, guitarChords, bassChords, nearMisses;

    for (const auto& label : recordings)
    {
        const auto file = label["file"].toString();
        SCOPED_TRACE (file);
        const auto samples = decodeInstrumentFile (file);
        ASSERT_EQ ((juce::int64) samples.size(), (juce::int64) label["num_samples"]);

        const auto events = engine.play (label, samples);
        const auto kind = label["kind"].toString();
        const bool isBass = label["instrument"].toString() == "bass";
        const auto missedString = (int) label["miss"].getProperty ("s", -1);

        Tally tally;
        for (const auto& [e, position] : events)
        {
            if (! inWindow (position, label))
                continue;
            if (kind == "note")
            {
                const double reference = noteAt (label["midi_notes"], 0)["freq_hz"];
                tally.add (e.freq > 0.0 && std::abs (centsBetween (e.freq, reference)) <= pitchToleranceCents, e.isHit);
            }
            else if (kind == "chord")
            {
                EXPECT_EQ (e.isHit, e.hitStrings == e.totalStrings) << "the engine runs at chordHitRatio 1.0";
                tally.add (e.isHit, e.hitStrings >= 0.6 * e.totalStrings);
            }
            else
            {
                tally.add (! e.isHit, e.hitStrings < 0.6 * e.totalStrings);
                // The position of the changed string in the expected shape.
                if (missedString >= 0)
                    if (auto* positions = expectedPositions (label).getArray())
                        for (int i = 0; i < positions->size() && i < (int) e.stringHits.size(); ++i)
                            if ((int) positions->getReference (i)["s"] == missedString)
                            {
                                auto& t = alteredStrings[label["miss"]["type"].toString()];
                                t.add (! e.stringHits[(size_t) i], false);
                            }
            }
        }

        // About 20 frames fit the window at one event per 37 ms.
        EXPECT_GE (tally.events, 12) << "events in the window";
        std::printf ("[ file     ] %-48s %2d events in window, %s %5.1f %%\n", file.toRawUTF8(), tally.events,
                     kind == "note" ? "pitch within 50 c" : (kind == "chord" ? "chord hit" : "missed"), 100.0 * tally.share());

        if (kind == "note")
        {
            notePitch[programName (label)].add (tally);
            (isBass ? bassNotes : guitarNotes).add (tally);
        }
        else if (kind == "chord")
        {
            chordHits[programName (label)].add (tally);
            (isBass ? bassChords : guitarChords).add (tally);
        }
        else
        {
            nearMissMisses[label["miss"]["type"].toString() + (isBass ? " (bass)" : " (guitar)")].add (tally);
            nearMisses.add (tally);
        }
    }

    std::printf ("\nSingle notes: share of events within 50 cents of the label (frames 0.15-1.0 s after the onset)\n");
    for (const auto& [name, t] : notePitch)
        std::printf ("  %-44s %4d events  pitch %5.1f %%  note hit %5.1f %%\n", name.toRawUTF8(), t.events,
                     100.0 * t.share(), 100.0 * t.alsoShare());
    std::printf ("  %-44s %4d events  pitch %5.1f %%  note hit %5.1f %%\n", "all guitar notes", guitarNotes.events,
                 100.0 * guitarNotes.share(), 100.0 * guitarNotes.alsoShare());
    std::printf ("  %-44s %4d events  pitch %5.1f %%  note hit %5.1f %%\n", "all bass notes", bassNotes.events,
                 100.0 * bassNotes.share(), 100.0 * bassNotes.alsoShare());

    std::printf ("\nLabelled chords: share of events with every string hit (ratio 1.0) / at ratio 0.6\n");
    for (const auto& [name, t] : chordHits)
        std::printf ("  %-44s %4d events  %5.1f %% / %5.1f %%\n", name.toRawUTF8(), t.events, 100.0 * t.share(), 100.0 * t.alsoShare());
    std::printf ("  %-44s %4d events  %5.1f %% / %5.1f %%\n", "all guitar chords", guitarChords.events,
                 100.0 * guitarChords.share(), 100.0 * guitarChords.alsoShare());
    std::printf ("  %-44s %4d events  %5.1f %% / %5.1f %%\n", "all bass shapes", bassChords.events,
                 100.0 * bassChords.share(), 100.0 * bassChords.alsoShare());

    std::printf ("\nNear-misses: share of events not hit at ratio 1.0 / below ratio 0.6; changed string not hit\n");
    for (const auto& [name, t] : nearMissMisses)
        std::printf ("  %-44s %4d events  %5.1f %% / %5.1f %%\n", name.toRawUTF8(), t.events, 100.0 * t.share(), 100.0 * t.alsoShare());
    for (const auto& [name, t] : alteredStrings)
        std::printf ("  changed string not hit, %-20s %4d events  %5.1f %%\n", name.toRawUTF8(), t.events, 100.0 * t.share());
    std::printf ("  %-44s %4d events  %5.1f %% / %5.1f %%\n\n", "all near-misses", nearMisses.events,
                 100.0 * nearMisses.share(), 100.0 * nearMisses.alsoShare());
    std::fflush (stdout);

    // Floors a few points below the figures measured on this selection (docs/analysis.md,
    // "Measured end to end through the engine's input"): guitar notes 94 % within 50 cents,
    // bass notes 100 %, guitar chords 60 % with every string hit (95 % at ratio 0.6), bass
    // shapes 59 %, near-misses 75 % missed.
    EXPECT_GE (guitarNotes.share(), 0.88);
    EXPECT_GE (bassNotes.share(), 0.95);
    EXPECT_GE (guitarNotes.alsoShare(), 0.90) << "single guitar notes hit";
    EXPECT_GE (bassNotes.alsoShare(), 0.93) << "single bass notes hit";
    EXPECT_GE (guitarChords.share(), 0.50);
    EXPECT_GE (guitarChords.alsoShare(), 0.88) << "guitar chords hit at ratio 0.6";
    EXPECT_GE (bassChords.share(), 0.45);
    EXPECT_GE (nearMisses.share(), 0.65);
}

} // namespace
} // namespace larkpin::test
