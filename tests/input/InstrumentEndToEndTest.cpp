// Real instruments end to end: labelled recordings played in real time into the engine's JACK
// input port, the "input-analysis" events of the engine binary compared with the labels.
// Prints pitch accuracy per program for single notes, the hit rate of labelled chords and
// the miss rate of near-miss chords, and asserts floors a little below what was measured.

#include "InstrumentData.h"

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/Retake.h"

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

// The chords played, by file name: 14 guitar chords (every program, drop D and capo shapes)
// and 3 bass shapes. All near-misses are played; single notes are chosen from the labels:
// the lowest, a middle and the highest note of every program.
const std::set<juce::String> chordFiles {
    "chord_001_gtr_p24_E.flac", "chord_004_gtr_p25_A.flac", "chord_008_gtr_p29_D.flac", "chord_011_gtr_p30_G.flac",
    "chord_014_gtr_p24_C.flac", "chord_017_gtr_p25_Em.flac", "chord_020_gtr_p27_Am.flac", "chord_024_gtr_p30_Dm.flac",
    "chord_026_gtr_p30_E5.flac", "chord_037_gtr_p27_F.flac", "chord_040_gtr_p29_B7.flac",
    "chord_043_gtr_p30_D5_drop_D.flac", "chord_046_gtr_p25_A_G_shape_capo_2.flac", "chord_048_gtr_p27_F_C_shape_capo_5.flac",
    "chord_050_bass_p33_F5_s0_f1.flac", "chord_054_bass_p34_As5_s1_f1.flac", "chord_058_bass_p35_F5_s2_f3.flac",
};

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
                 || kind == "near-miss")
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

// A share of events.
struct Share
{
    int events = 0;
    int good = 0;

    void add (bool isGood)
    {
        ++events;
        good += isGood ? 1 : 0;
    }
    void add (const Share& other)
    {
        events += other.events;
        good += other.good;
    }
    double value() const { return events > 0 ? (double) good / events : 0.0; }
    std::string text() const
    {
        char buffer[32];
        std::snprintf (buffer, sizeof (buffer), events > 0 ? "%.1f %%" : "n/a", 100.0 * value());
        return buffer;
    }
};

// The figures of one program (or of all of them), each a share of the events whose frame
// lies in the judged window.
struct Rates
{
    int noteFiles = 0, chordFiles = 0, nearMissFiles = 0;
    Share pitch;              // single notes: "freq" within 50 cents of the label
    Share noteHit;            // single notes: their one-note job "isHit"
    Share chordHit;           // labelled chords: "isHit" at the default ratio 0.6
    Share chordStrings;       // labelled chords: each note's "hit"
    Share allStrings;         // labelled chords: every note hit
    Share wrongRejected;      // near-misses: the changed string's "hit" false
    Share nearMissRejected;   // near-misses outside the tolerance: "isHit" false
    Share detuneAccepted;     // notes, strings and chords 30 cents off: "isHit" true

    void add (const Rates& r)
    {
        noteFiles += r.noteFiles;
        chordFiles += r.chordFiles;
        nearMissFiles += r.nearMissFiles;
        for (auto [mine, theirs] : { std::pair { &pitch, &r.pitch }, { &noteHit, &r.noteHit }, { &chordHit, &r.chordHit },
                                     { &chordStrings, &r.chordStrings }, { &allStrings, &r.allStrings },
                                     { &wrongRejected, &r.wrongRejected }, { &nearMissRejected, &r.nearMissRejected },
                                     { &detuneAccepted, &r.detuneAccepted } })
            mine->add (*theirs);
    }
};

// The engine binary with one input session on a private JACK server, fed by a test client.
class EngineInput
{
public:
    EngineInput()
    {
        if (! server.isRunning() || ! host.started() || ! client.isOpen())
            return;
        // The default options: tolerance 50 cents, hit ratio 0.6.
        host.writeLine (R"({"action": "input-start", "requestId": "start", "sessionId": "e2e", "options": {}})");
        if (! waitFor ([] (const HostEvent& e) { return e.is ("input-started"); }, 30s))
            return;
        ready = client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 10s)
             && client.connect (client.outputPortName (0), "LarkpinAudioHost:in_1");
    }

    bool isReady() const { return ready; }
    std::string problem() const { return server.error() + host.startError(); }

    // Plays the recording from just before its onset and gives the events of its chord job,
    // each with the position in the file (samples) that had been played when it arrived: its
    // frame ends at or before that position. A playing that ran across an overrun or a missed
    // cycle fed the analysis a gap: it is played again.
    std::vector<std::pair<JudgedEvent, double>> play (const juce::var& label, const std::vector<float>& samples)
    {
        return retake (client, [&] { return playOnce (label, samples); });
    }

private:
    std::vector<std::pair<JudgedEvent, double>> playOnce (const juce::var& label, const std::vector<float>& samples)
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

TEST (InstrumentEndToEnd, LabelledRecordingsThroughTheEnginesInput)
{
    const auto recordings = chosenRecordings();
    if (recordings.isEmpty())
        GTEST_SKIP() << "no labelled recordings under " << instrumentFolder().getFullPathName();

    EngineInput engine;
    ASSERT_TRUE (engine.isReady()) << engine.problem();

    std::map<int, Rates> byProgram;
    std::map<int, juce::String> programNames;
    std::map<std::string, std::pair<Share, Share>> byNearMiss;  // expected chord hit, changed string hit

    for (const auto& label : recordings)
    {
        const auto file = label["file"].toString();
        SCOPED_TRACE (file);
        const auto samples = decodeInstrumentFile (file);
        ASSERT_EQ ((juce::int64) samples.size(), (juce::int64) label["num_samples"]);

        const auto events = engine.play (label, samples);
        const auto kind = label["kind"].toString();
        const auto& miss = label["miss"];
        const double missCents = miss.getProperty ("cents", 0.0);
        const bool withinTolerance = std::abs (missCents) > 0.0 && std::abs (missCents) < pitchToleranceCents;
        // The place of the changed string in the expected shape, -1 when no single string changed.
        int changedNote = -1;
        if (miss.hasProperty ("s"))
            if (auto* positions = expectedPositions (label).getArray())
                for (int i = 0; i < positions->size(); ++i)
                    if ((int) positions->getReference (i)["s"] == (int) miss["s"])
                        changedNote = i;

        const int program = label["program"];
        programNames[program] = label["instrument"].toString() + ", " + label["program_name"].toString();
        auto& rates = byProgram[program];
        (kind == "note" ? rates.noteFiles : kind == "chord" ? rates.chordFiles : rates.nearMissFiles) += 1;

        std::string nearMissKind = miss["type"].toString().toStdString();
        if (missCents != 0.0)
            nearMissKind += std::abs (missCents) < pitchToleranceCents ? " 30 c" : " 70 c";
        auto& [expectedHit, changedHit] = byNearMiss[nearMissKind];

        Share fileShare;
        for (const auto& [e, position] : events)
        {
            if (! inWindow (position, label))
                continue;
            if (kind == "note")
            {
                const double reference = noteAt (label["midi_notes"], 0)["freq_hz"];
                rates.pitch.add (e.freq > 0.0 && std::abs (centsBetween (e.freq, reference)) <= pitchToleranceCents);
                rates.noteHit.add (e.isHit);
                fileShare.add (e.freq > 0.0 && std::abs (centsBetween (e.freq, reference)) <= pitchToleranceCents);
            }
            else if (kind == "chord")
            {
                rates.chordHit.add (e.isHit);
                rates.allStrings.add (e.hitStrings == e.totalStrings);
                for (bool hit : e.stringHits)
                    rates.chordStrings.add (hit);
                fileShare.add (e.isHit);
            }
            else
            {
                expectedHit.add (e.isHit);
                if (withinTolerance)
                    rates.detuneAccepted.add (e.isHit);
                else
                    rates.nearMissRejected.add (! e.isHit);
                if (changedNote >= 0 && changedNote < (int) e.stringHits.size())
                {
                    changedHit.add (e.stringHits[(size_t) changedNote]);
                    if (! withinTolerance)
                        rates.wrongRejected.add (! e.stringHits[(size_t) changedNote]);
                }
                fileShare.add (e.isHit);
            }
        }

        // About 20 frames fit the window at one event per 37 ms.
        EXPECT_GE (fileShare.events, 12) << "events in the window";
        std::printf ("[ file     ] %-48s %2d events in window, %-17s %s\n", file.toRawUTF8(), fileShare.events,
                     kind == "note" ? "pitch within 50 c" : "hit", fileShare.text().c_str());
    }

    Rates guitar, bass, all;
    for (const auto& [program, rates] : byProgram)
        (programNames[program].startsWith ("bass") ? bass : guitar).add (rates);
    all.add (guitar);
    all.add (bass);

    std::printf ("\n| program | instrument | note files | pitch within 50 c | note hit | chord files | chord hit | chord strings hit "
                 "| all strings hit | near-miss files | wrong string rejected | near-miss chord rejected | 30 c detune accepted |\n"
                 "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    auto printRow = [] (const std::string& first, const juce::String& second, const Rates& r) {
        std::printf ("| %s | %s | %d | %s | %s | %d | %s | %s | %s | %d | %s | %s | %s |\n", first.c_str(), second.toRawUTF8(),
                     r.noteFiles, r.pitch.text().c_str(), r.noteHit.text().c_str(), r.chordFiles, r.chordHit.text().c_str(),
                     r.chordStrings.text().c_str(), r.allStrings.text().c_str(), r.nearMissFiles,
                     r.wrongRejected.text().c_str(), r.nearMissRejected.text().c_str(), r.detuneAccepted.text().c_str());
    };
    for (const auto& [program, rates] : byProgram)
        printRow (std::to_string (program), programNames[program], rates);
    printRow ("guitar", "", guitar);
    printRow ("bass", "", bass);
    printRow ("all", "", all);

    std::printf ("\n| near-miss | events | expected chord hit | changed string hit |\n|---|---|---|---|\n");
    for (const auto& [name, shares] : byNearMiss)
        if (! name.empty())
            std::printf ("| %s | %d | %s | %s |\n", name.c_str(), shares.first.events, shares.first.text().c_str(),
                         shares.second.text().c_str());
    std::printf ("\n");
    std::fflush (stdout);

    // Floors a few points below the figures measured on this selection (docs/analysis.md,
    // "Measured end to end through the engine's input").
    EXPECT_GE (guitar.pitch.value(), 0.88);
    EXPECT_GE (bass.pitch.value(), 0.95);
    EXPECT_GE (all.noteHit.value(), 0.92);
    EXPECT_GE (guitar.chordHit.value(), 0.88);
    EXPECT_GE (bass.chordHit.value(), 0.45);
    EXPECT_GE (all.nearMissRejected.value(), 0.35);
    EXPECT_GE (all.wrongRejected.value(), 0.45);
    EXPECT_GE (all.detuneAccepted.value(), 0.85);
}

} // namespace
} // namespace larkpin::test
