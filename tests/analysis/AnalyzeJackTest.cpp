// "analyze" and "normalize" through the engine binary on a JACK dummy server: the analysis
// event's members, their order and types, the tiling of its chord spans, cancellation, the
// played samples while an analysis runs beside playback, and the level that levelling puts
// on the engine's output ports (recorded by a test JACK client).

#include "analysis/LoudnessMeter.h"
#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/PrivateTempFolder.h"
#include "support/Retake.h"
#include "support/TestAudio.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Channels = std::vector<std::vector<float>>;

constexpr double rate = 48000.0;
constexpr auto eventTimeout = 30s;
constexpr auto analysisTimeout = 180s;
const std::string engineClient = "LarkpinAudioHost";

// ---------------------------------------------------------------------------------------------
// Fixtures

juce::File writeWav (const juce::File& folder, const std::string& name, const Channels& channels)
{
    const auto file = folder.getChildFile (name);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned int) channels.size(), 32, {}, 0));
    std::vector<const float*> pointers;
    for (const auto& c : channels)
        pointers.push_back (c.data());
    writer->writeFromFloatArrays (pointers.data(), (int) channels.size(), (int) channels[0].size());
    return file;
}

// A band at 120 BPM in 4/4: a bar each of E, A, B7 and E (organ-like tones of their chord
// notes), a low thump on each bar's first beat and a click on the others; `bars` long.
Channels song (int bars)
{
    const double beat = 0.5;
    const std::vector<std::vector<int>> chords { { 40, 44, 47, 52 }, { 45, 49, 52, 57 }, { 47, 51, 54, 57 }, { 40, 44, 47, 52 } };
    const auto frames = (size_t) (bars * 4 * beat * rate);
    std::vector<float> mix (frames, 0.0f);
    for (size_t n = 0; n < frames; ++n)
    {
        const double t = (double) n / rate;
        const int bar = (int) (t / (4 * beat));
        const double inBeat = std::fmod (t, beat);
        const bool downbeat = std::fmod (t, 4 * beat) < beat;
        double x = 0.0;
        for (int note : chords[(size_t) bar % chords.size()])
        {
            const double f = 440.0 * std::pow (2.0, (note - 69) / 12.0);
            for (int h = 1; h <= 3; ++h)
                x += 0.04 / h * std::sin (2.0 * M_PI * f * h * t);
        }
        const double hit = std::exp (-inBeat * (downbeat ? 25.0 : 60.0));
        x += downbeat ? 0.5 * hit * std::sin (2.0 * M_PI * 60.0 * inBeat) : 0.2 * hit * std::sin (2.0 * M_PI * 2000.0 * inBeat);
        mix[n] = (float) x;
    }
    return { mix, mix };
}

// A 1 kHz sine of the given peak level, every period the same 48 float samples (so that any
// stretch of it is found in the file at any of its period offsets).
Channels sine (double dbfs, double seconds)
{
    const double a = std::pow (10.0, dbfs / 20.0);
    std::vector<float> x ((size_t) (seconds * rate));
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = n < 48 ? (float) (a * std::sin (2.0 * M_PI * (double) n / 48.0)) : x[n - 48];
    return { x, x };
}

std::optional<LoudnessFigures> loudnessOf (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    return reader != nullptr ? measureLoudness (*reader, {}) : std::nullopt;
}

double rms (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (sum / (double) (to - from));
}

double dB (double ratio) { return 20.0 * std::log10 (ratio); }

// ---------------------------------------------------------------------------------------------
// Events

double number (const HostEvent& e, const char* member) { return (double) e.value.getProperty (member, -1.0e9); }
std::string text (const juce::var& v, const char* member) { return v.getProperty (member, {}).toString().toStdString(); }
bool isNumber (const juce::var& v) { return v.isDouble() || v.isInt() || v.isInt64(); }

const std::set<std::string> noteNames { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
const std::set<std::string> qualities { "maj", "min", "7", "maj7", "min7", "5", "sus2", "sus4", "dim", "aug" };

struct Rig
{
    Rig() : host ({ { "JACK_DEFAULT_SERVER", server.name() }, { "TMPDIR", temp.path().getFullPathName().toStdString() } }) {}

    ::testing::AssertionResult ready()
    {
        if (! server.isRunning())
            return ::testing::AssertionFailure() << "JACK: " << server.error();
        if (! temp.isReady() || ! files.isDirectory())
            return ::testing::AssertionFailure() << "no private temporary folder";
        if (! host.started())
            return ::testing::AssertionFailure() << "engine: " << host.startError();
        recorder = std::make_unique<JackTestClient> (server.name(), 0, 2, "larkpin-analyze-recorder");
        if (! recorder->isOpen())
            return ::testing::AssertionFailure() << "recording client did not open";
        return ::testing::AssertionSuccess();
    }

    void send (const std::string& line) { ASSERT_TRUE (host.writeLine (line)) << line; }

    // The first event from the cursor on that the predicate accepts; moves the cursor past it.
    std::optional<HostEvent> next (const std::function<bool (const HostEvent&)>& accept, std::chrono::milliseconds timeout = eventTimeout)
    {
        return host.nextEvent (accept, timeout, cursor);
    }
    std::optional<HostEvent> next (const char* type) { return next ([type] (const HostEvent& e) { return e.is (type); }); }
    std::optional<HostEvent> answer (const char* type, const std::string& requestId, std::chrono::milliseconds timeout = analysisTimeout)
    {
        return next ([&] (const HostEvent& e) { return e.is (type) && text (e.value, "requestId") == requestId; }, timeout);
    }

    std::optional<HostEvent> load (const std::string& sessionId, const juce::File& file, bool background = false)
    {
        send (R"({"action":"load","sessionId":")" + sessionId + R"(","url":")" + juce::URL (file).toString (false).toStdString()
              + (background ? R"(","background":true})" : R"("})"));
        return next ("loaded");
    }

    // Plays the file from its start again (it may have ended) and returns once it plays past
    // 0.3 s, well past the seek's crossfade.
    void playFromStart()
    {
        send (R"({"action":"seek","value":0})");
        send (R"({"action":"play"})");
        ASSERT_TRUE (next ("play").has_value());
        ASSERT_TRUE (next ([] (const HostEvent& e) { return e.is ("state") && number (e, "currentTime") > 0.3; }).has_value());
    }

    void startRecording (double seconds)
    {
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE (recorder->connect (engineClient + ":out_" + std::to_string (i + 1), recorder->inputPortName (i)));
        const auto cycles = recorder->cycles();
        const auto deadline = Clock::now() + 10s;
        while (recorder->cycles() < cycles + 3 && Clock::now() < deadline)
            std::this_thread::sleep_for (2ms);
        ASSERT_TRUE (recorder->prepareRecording ((size_t) (seconds * rate)));
        recorder->start();
    }

    Channels waitForRecording()
    {
        EXPECT_TRUE (recorder->waitForRecording (60s)) << "the recording did not fill in time";
        return recorder->recording();
    }

    PrivateTempFolder temp;
    juce::File files = [this] { auto f = temp.path().getChildFile ("fixtures"); f.createDirectory(); return f; }();
    JackServer server;
    HostProcess host;
    std::unique_ptr<JackTestClient> recorder;
    size_t cursor = 0;
};

// Checks the members, their order and JSON types, the value ranges and the tiling of the chords.
void expectWellFormedAnalysis (const HostEvent& e, const std::string& sessionId, double duration)
{
    SCOPED_TRACE (e.text.substr (0, 300));
    EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "requestId", "type", "sessionId", "duration", "tempo", "beatsPerBar",
                                                            "beats", "downbeats", "key", "chords", "loudness" }));
    const auto& v = e.value;
    EXPECT_EQ (text (v, "sessionId"), sessionId);
    EXPECT_TRUE (v["duration"].isDouble());
    EXPECT_NEAR (number (e, "duration"), duration, 1.0e-9);
    EXPECT_TRUE (isNumber (v["tempo"]));
    EXPECT_GT (number (e, "tempo"), 0.0);
    EXPECT_TRUE (v["beatsPerBar"].isInt());
    EXPECT_TRUE (std::set<int> ({ 2, 3, 4, 6 }).count ((int) v["beatsPerBar"]));

    for (const char* member : { "beats", "downbeats" })
    {
        SCOPED_TRACE (member);
        ASSERT_TRUE (v[member].isArray());
        double last = -1.0;
        for (const auto& t : *v[member].getArray())
        {
            ASSERT_TRUE (isNumber (t));
            EXPECT_GT ((double) t, last);
            EXPECT_GE ((double) t, 0.0);
            EXPECT_LE ((double) t, duration);
            last = (double) t;
        }
    }

    const auto& key = v["key"];
    EXPECT_EQ (memberNamesOf (key), (std::vector<std::string> { "tonic", "mode", "confidence" }));
    EXPECT_TRUE (key["tonic"].isString() && noteNames.count (text (key, "tonic")));
    EXPECT_TRUE (text (key, "mode") == "major" || text (key, "mode") == "minor");
    EXPECT_TRUE (isNumber (key["confidence"]));
    EXPECT_GE ((double) key["confidence"], 0.0);
    EXPECT_LE ((double) key["confidence"], 1.0);

    // The spans tile [0, duration): each starts where the one before ended.
    ASSERT_TRUE (v["chords"].isArray());
    const auto& chords = *v["chords"].getArray();
    ASSERT_FALSE (chords.isEmpty());
    double end = 0.0;
    for (const auto& c : chords)
    {
        SCOPED_TRACE (juce::JSON::toString (c, true).toStdString());
        EXPECT_EQ (memberNamesOf (c), (std::vector<std::string> { "start", "end", "root", "quality" }));
        ASSERT_TRUE (isNumber (c["start"]) && isNumber (c["end"]));
        EXPECT_EQ ((double) c["start"], end);
        EXPECT_GT ((double) c["end"], (double) c["start"]);
        end = (double) c["end"];
        const auto root = text (c, "root");
        EXPECT_TRUE (c["root"].isString() && c["quality"].isString());
        if (root == "N")
            EXPECT_EQ (text (c, "quality"), "");
        else
            EXPECT_TRUE (noteNames.count (root) && qualities.count (text (c, "quality")));
    }
    EXPECT_NEAR (end, duration, 1.0e-9);

    const auto& loudness = v["loudness"];
    EXPECT_EQ (memberNamesOf (loudness), (std::vector<std::string> { "integratedLufs", "truePeakDbtp", "rangeLu" }));
    for (const char* member : { "integratedLufs", "truePeakDbtp", "rangeLu" })
        EXPECT_TRUE (isNumber (loudness[member])) << member;
}

// ---------------------------------------------------------------------------------------------

// The analysis of a file, with its progress before it; the same analysis again after rate,
// pitch, loop and volume changed and while the file plays: it describes the file, not the
// playback.
TEST (AnalyzeJack, TrackAnalysisHasItsMembersInOrderTilesTheFileAndIgnoresThePlayback)
{
    Rig rig;
    ASSERT_TRUE (rig.ready());
    const auto file = writeWav (rig.files, "song.wav", song (8));
    const auto loaded = rig.load ("song-1", file);
    ASSERT_TRUE (loaded.has_value());
    const double duration = number (*loaded, "duration");
    ASSERT_EQ (duration, 16.0);

    const auto sentAt = rig.cursor;
    rig.send (R"({"action":"analyze","requestId":"a1"})");
    const auto first = rig.answer ("trackanalysis", "a1");
    ASSERT_TRUE (first.has_value());
    expectWellFormedAnalysis (*first, "song-1", duration);

    // The loudness is the file's, measured as BS.1770 asks.
    const auto expected = loudnessOf (file);
    ASSERT_TRUE (expected.has_value());
    EXPECT_NEAR ((double) first->value["loudness"]["integratedLufs"], expected->integratedLufs, 0.1);
    EXPECT_NEAR ((double) first->value["loudness"]["truePeakDbtp"], expected->truePeakDbtp, 0.1);
    EXPECT_NEAR ((double) first->value["loudness"]["rangeLu"], expected->rangeLu, 0.1);
    std::cout << "[ analysis ] tempo " << number (*first, "tempo") << ", " << (int) first->value["beatsPerBar"] << " beats a bar, key "
              << text (first->value["key"], "tonic") << " " << text (first->value["key"], "mode") << ", "
              << first->value["chords"].size() << " chord spans" << std::endl;

    // Progress: this request's, within [0, 1], never going back, all before the result.
    double last = 0.0;
    const auto events = rig.host.events();
    for (size_t i = sentAt; i < rig.cursor; ++i)
        if (events[i].is ("analyzeprogress"))
        {
            SCOPED_TRACE (events[i].text);
            EXPECT_EQ (events[i].memberNames(), (std::vector<std::string> { "requestId", "type", "fraction" }));
            EXPECT_EQ (text (events[i].value, "requestId"), "a1");
            const double f = number (events[i], "fraction");
            EXPECT_GE (f, last);
            EXPECT_LE (f, 1.0);
            last = f;
        }

    for (const char* command : { R"({"action":"rate","value":0.5})", R"({"action":"pitch","value":3})",
                                 R"({"action":"volume","value":0.3})", R"({"action":"loop","start":2,"end":6})", R"({"action":"play"})" })
        rig.send (command);
    ASSERT_TRUE (rig.next ("play").has_value());
    rig.send (R"({"action":"analyze","requestId":"a1"})");
    const auto second = rig.answer ("trackanalysis", "a1");
    ASSERT_TRUE (second.has_value());
    EXPECT_EQ (second->text, first->text);

    rig.send (R"({"action":"quit"})");
    const auto r = rig.host.finish (eventTimeout, false);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
}

bool isAnswerTo (const HostEvent& e, const std::string& requestId)
{
    return (e.is ("trackanalysis") || e.is ("request-error")) && text (e.value, "requestId") == requestId;
}

// Without a file, "No file is loaded."; a new "analyze", a load and a background load each
// cancel the running analysis, which answers "The analysis was cancelled." and nothing else;
// "quit" ends a running analysis at once.
TEST (AnalyzeJack, NoFileCancelAndQuit)
{
    Rig rig;
    ASSERT_TRUE (rig.ready());
    rig.send (R"({"action":"analyze","requestId":"n0"})");
    const auto noFile = rig.answer ("request-error", "n0", eventTimeout);
    ASSERT_TRUE (noFile.has_value());
    EXPECT_EQ (noFile->text, R"({"requestId": "n0", "type": "request-error", "message": "No file is loaded."})");

    // Long enough that each analysis still runs when the next command comes.
    const auto file = writeWav (rig.files, "long.wav", song (60));
    ASSERT_TRUE (rig.load ("long-1", file).has_value());

    const auto expectCancelledBy = [&] (const std::string& requestId, const std::string& command) {
        SCOPED_TRACE (command);
        rig.send (R"({"action":"analyze","requestId":")" + requestId + "\"}");
        ASSERT_TRUE (rig.answer ("analyzeprogress", requestId).has_value()) << "the analysis did not start";
        const auto from = rig.cursor;
        rig.send (command);
        const auto answer = rig.next ([&] (const HostEvent& e) { return isAnswerTo (e, requestId); });
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (answer->text, R"({"requestId": ")" + requestId + R"(", "type": "request-error", "message": "The analysis was cancelled."})");
        rig.cursor = from;
    };
    expectCancelledBy ("c1", R"({"action":"analyze","requestId":"c2"})");
    // c2 runs now; a load cancels it before the file changes.
    rig.cursor = rig.host.events().size();
    const auto cancelledByLoad = [&] (const std::string& requestId, const std::string& sessionId, bool background) {
        SCOPED_TRACE (sessionId);
        const auto from = rig.cursor;
        const auto loaded = rig.load (sessionId, file, background);
        ASSERT_TRUE (loaded.has_value());
        const auto events = rig.host.events();
        std::optional<size_t> cancelledAt;
        for (size_t i = from; i < events.size(); ++i)
            if (isAnswerTo (events[i], requestId))
                cancelledAt = i;
        ASSERT_TRUE (cancelledAt.has_value()) << requestId << " not answered before the new file's loaded";
        EXPECT_TRUE (events[*cancelledAt].is ("request-error")) << events[*cancelledAt].text;
        EXPECT_EQ (text (events[*cancelledAt].value, "message"), "The analysis was cancelled.");
    };
    cancelledByLoad ("c2", "long-2", false);
    rig.send (R"({"action":"analyze","requestId":"c3"})");
    ASSERT_TRUE (rig.answer ("analyzeprogress", "c3").has_value());
    cancelledByLoad ("c3", "long-3", true);

    rig.send (R"({"action":"analyze","requestId":"c4"})");
    ASSERT_TRUE (rig.answer ("analyzeprogress", "c4").has_value());
    const auto quitAt = Clock::now();
    rig.send (R"({"action":"quit"})");
    const auto r = rig.host.finish (eventTimeout, false);
    const double quitSeconds = std::chrono::duration<double> (Clock::now() - quitAt).count();
    std::cout << "[ quit     ] exited " << quitSeconds << " s after quit during an analysis" << std::endl;
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_LT (quitSeconds, 1.0);

    // Each cancelled request was answered once, none with a result.
    for (const char* id : { "c1", "c2", "c3", "c4" })
    {
        int answers = 0;
        for (const auto& e : r.events)
            if (isAnswerTo (e, id))
            {
                ++answers;
                EXPECT_FALSE (e.is ("trackanalysis")) << e.text;
            }
        EXPECT_EQ (answers, std::string (id) == "c4" ? 0 : 1) << id;
    }
}

// In the strict protocol the errors carry their codes, and "cancel" reaches a running analysis
// by its request id: the analysis answers first, then the cancel.
TEST (AnalyzeJack, StrictProtocolCodesAndCancelByRequestId)
{
    Rig rig;
    ASSERT_TRUE (rig.ready());
    rig.send (R"({"action":"hello","requestId":"h","protocol":6})");
    ASSERT_TRUE (rig.next ("hello").has_value());
    rig.send (R"({"action":"analyze","requestId":"n0"})");
    const auto noFile = rig.answer ("request-error", "n0", eventTimeout);
    ASSERT_TRUE (noFile.has_value());
    EXPECT_EQ (noFile->text, R"({"requestId": "n0", "type": "request-error", "message": "No file is loaded.", "code": "no-file"})");

    ASSERT_TRUE (rig.load ("long", writeWav (rig.files, "long.wav", song (60))).has_value());
    rig.send (R"({"action":"analyze","requestId":"a1"})");
    ASSERT_TRUE (rig.answer ("analyzeprogress", "a1").has_value());
    rig.send (R"({"action":"cancel","requestId":"k1","target":"a1"})");
    const auto cancelled = rig.next ([] (const HostEvent& e) { return isAnswerTo (e, "a1"); });
    ASSERT_TRUE (cancelled.has_value());
    EXPECT_EQ (cancelled->text, R"({"requestId": "a1", "type": "request-error", "message": "The analysis was cancelled.", "code": "cancelled"})");
    const auto answer = rig.next ([] (const HostEvent& e) { return text (e.value, "requestId") == "k1"; });
    ASSERT_TRUE (answer.has_value());
    EXPECT_EQ (answer->text, R"({"requestId": "k1", "type": "cancelled", "target": "a1"})");

    rig.send (R"({"action":"quit"})");
    const auto r = rig.host.finish (eventTimeout, false);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
}

// Where `part` starts in `whole`, by its first samples; -1 when nowhere.
long findIn (const std::vector<float>& whole, const std::vector<float>& part, size_t matchLength)
{
    for (size_t at = 0; at + matchLength <= whole.size(); ++at)
        if (std::equal (part.begin(), part.begin() + (long) matchLength, whole.begin() + (long) at))
            return (long) at;
    return -1;
}

// The file plays at rate 1 with nothing asked of it: every recorded sample is the file's, in
// order, while an analysis runs (no gap, no zero, no repeat, no change of a single bit).
TEST (AnalyzeJack, PlaybackKeepsEverySampleWhileAnalysing)
{
    Rig rig;
    ASSERT_TRUE (rig.ready());
    const auto signal = distinctSamples ((int) (60 * rate));
    const auto file = writeWav (rig.files, "distinct.wav", { signal.left, signal.right });
    ASSERT_TRUE (rig.load ("d", file).has_value());
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());

    // An analysis runs the whole time. The first measures the file's loudness, which the later
    // ones take from it; a new one replaces the running one every 200 ms (cancelling it) and
    // starts at once when one ends, so the rhythm and harmony stages run beside the recording.
    Channels recorded;
    int analyses = 0;
    for (int take = 1;; ++take)
    {
        const auto xrunsBefore = rig.recorder->xruns();
        std::string id;
        auto startedAt = Clock::now();
        const auto startAnalysis = [&] {
            id = "g" + std::to_string (++analyses);
            rig.send (R"({"action":"analyze","requestId":")" + id + "\"}");
            startedAt = Clock::now();
        };
        const auto answered = [&] {
            const auto events = rig.host.events();
            return std::any_of (events.begin(), events.end(), [&] (const HostEvent& e) { return isAnswerTo (e, id); });
        };
        // The recording waits until the first analysis is half way, past the loudness that the
        // later ones take from it; a retake's analysis has that already, and only has to be
        // under way.
        const double underWay = take == 1 ? 0.5 : 0.0;
        startAnalysis();
        ASSERT_TRUE (rig.next ([&] (const HostEvent& e) {
            return (e.is ("analyzeprogress") && text (e.value, "requestId") == id && number (e, "fraction") >= underWay) || isAnswerTo (e, id);
        }, analysisTimeout).has_value());
        // The take plays the file from its start again, past the seek's crossfade: on a loaded
        // machine the wait for the first analysis and the retakes can outlast the file, which
        // then has ended.
        ASSERT_NO_FATAL_FAILURE (rig.playFromStart());
        rig.startRecording (2.0);
        int replaced = 0;
        while (! rig.recorder->waitForRecording (10ms))
            if (Clock::now() - startedAt > 200ms || answered())
            {
                startAnalysis();
                ++replaced;
            }
        recorded = rig.waitForRecording();

        // The last analysis still ran when the recording ended.
        const auto events = rig.host.events();
        const bool ranAcross = std::none_of (events.begin(), events.end(), [&] (const HostEvent& e) { return isAnswerTo (e, id); });
        ASSERT_TRUE (rig.answer ("trackanalysis", id).has_value());
        std::cout << "[ analysis ] " << replaced << " analyses started during the recording" << std::endl;
        const bool overrun = rig.recorder->xruns() != xrunsBefore;
        if ((ranAcross && ! overrun) || take == takesInAll)
        {
            ASSERT_TRUE (ranAcross) << "the analysis ended within the recording";
            break;
        }
        std::cout << "[ note     ] take " << take << (overrun ? " ran across an overrun of the JACK cycle" : " outlasted the analysis")
                  << "; again" << std::endl;
        restBeforeRetake (take);
    }

    const long offset = findIn (signal.left, recorded[0], 64);
    ASSERT_GE (offset, 0) << "the recording's first samples are not the file's";
    ASSERT_LE ((size_t) offset + recorded[0].size(), signal.left.size());
    size_t mismatches = 0, firstMismatch = 0;
    for (size_t i = 0; i < recorded[0].size(); ++i)
        for (int c = 0; c < 2; ++c)
        {
            const auto& source = c == 0 ? signal.left : signal.right;
            if (recorded[(size_t) c][i] != source[(size_t) offset + i] && mismatches++ == 0)
                firstMismatch = i;
        }
    EXPECT_EQ (mismatches, 0u) << "first at recorded sample " << firstMismatch;
}

// Per-period RMS (the 1 kHz test sine has 48 samples a period) of the left channel.
std::vector<double> periodLevels (const std::vector<float>& x)
{
    std::vector<double> levels;
    for (size_t from = 0; from + 48 <= x.size(); from += 48)
        levels.push_back (rms (x, from, from + 48));
    return levels;
}

// "normalize" answers at once with the gain it knows, again when it learns it; the output
// level follows (measured at the engine's output ports), ramps over 50 ms, the true-peak
// ceiling holds, "off" gives back the file's own samples, and a later file is levelled too.
TEST (AnalyzeJack, NormalizeAnswersAndLevelsTheOutput)
{
    Rig rig;
    ASSERT_TRUE (rig.ready());
    const auto isChange = [] (const HostEvent& e) { return e.is ("normalizechange"); };
    const std::vector<std::string> members { "sessionId", "type", "targetLufs", "gainDb" };

    rig.send (R"({"action":"normalize","targetLufs":-16})");
    auto change = rig.next (isChange);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (change->text, R"({"sessionId": "", "type": "normalizechange", "targetLufs": -16.0, "gainDb": 0.0})");
    rig.send (R"({"action":"normalize","targetLufs":null})");
    change = rig.next (isChange);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (change->text, R"({"sessionId": "", "type": "normalizechange", "targetLufs": null, "gainDb": 0.0})");

    // -23 LUFS, true peak -23 dBTP.
    const auto quiet = sine (-23.0, 30.0);
    const double quietRms = std::pow (10.0, -23.0 / 20.0) / std::sqrt (2.0);
    ASSERT_TRUE (rig.load ("quiet", writeWav (rig.files, "quiet.wav", quiet)).has_value());
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());

    rig.send (R"({"action":"normalize","targetLufs":-16})");
    change = rig.next (isChange);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (change->text, R"({"sessionId": "quiet", "type": "normalizechange", "targetLufs": -16.0, "gainDb": 0.0})");
    change = rig.next (isChange, analysisTimeout);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (change->memberNames(), members);
    EXPECT_NEAR (number (*change, "gainDb"), 7.0, 0.05);

    // Past the ramp: the level is the file's raised by the gain. From the file's start again:
    // the analysis runs at the lowest priority, and on a loaded machine learning the loudness
    // can take longer than the file plays.
    ASSERT_NO_FATAL_FAILURE (rig.playFromStart());
    rig.startRecording (0.5);
    auto recorded = rig.waitForRecording();
    EXPECT_NEAR (dB (rms (recorded[0], 0, recorded[0].size()) / quietRms), number (*change, "gainDb"), 0.05);
    EXPECT_NEAR (dB (rms (recorded[1], 0, recorded[1].size()) / quietRms), number (*change, "gainDb"), 0.05);

    // A new target on a measured file is answered with its gain at once; the level ramps to it.
    for (int take = 1;; ++take)
    {
        if (take > 1)
        {
            // Each retake plays the file from its start again: on a loaded machine the takes
            // and the rests between them can outlast the file.
            ASSERT_NO_FATAL_FAILURE (rig.playFromStart());
        }
        const auto xrunsBefore = rig.recorder->xruns();
        const double from = take % 2 == 1 ? 7.0 : 3.0, to = take % 2 == 1 ? 3.0 : 7.0;
        rig.startRecording (1.0);
        std::this_thread::sleep_for (300ms);
        rig.send (R"({"action":"normalize","targetLufs":)" + std::to_string (-23.0 + to) + "}");
        change = rig.next (isChange);
        ASSERT_TRUE (change.has_value());
        EXPECT_NEAR (number (*change, "gainDb"), to, 0.05);
        recorded = rig.waitForRecording();
        if (rig.recorder->xruns() != xrunsBefore && take < takesInAll)
        {
            std::cout << "[ note     ] take " << take << " ran across an overrun of the JACK cycle; again" << std::endl;
            restBeforeRetake (take);
            continue;
        }

        // From the last period at the old level to the first at the new one.
        const auto levels = periodLevels (recorded[0]);
        const double oldLevel = quietRms * std::pow (10.0, from / 20.0), newLevel = quietRms * std::pow (10.0, to / 20.0);
        const auto near = [] (double level, double target) { return std::abs (dB (level / target)) < 0.05; };
        ASSERT_TRUE (near (levels.front(), oldLevel)) << levels.front();
        ASSERT_TRUE (near (levels.back(), newLevel)) << levels.back();
        size_t leaves = 0, arrives = 0;
        while (leaves + 1 < levels.size() && near (levels[leaves + 1], oldLevel))
            ++leaves;
        arrives = leaves + 1;
        while (arrives < levels.size() && ! near (levels[arrives], newLevel))
            ++arrives;
        for (size_t i = arrives; i < levels.size(); ++i)
            ASSERT_TRUE (near (levels[i], newLevel)) << "period " << i << " strays from the new level";
        // Monotone on the way: a ramp, not a jump or a wobble.
        for (size_t i = leaves + 1; i < arrives; ++i)
            EXPECT_TRUE (to < from ? levels[i] <= levels[i - 1] * 1.0001 : levels[i] >= levels[i - 1] * 0.9999) << "period " << i;
        const double rampMs = (double) (arrives - leaves) * 1.0;
        std::cout << "[ ramp     ] " << from << " -> " << to << " dB over about " << rampMs << " ms" << std::endl;
        EXPECT_GE (rampMs, 40.0);
        EXPECT_LE (rampMs, 60.0);
        break;
    }

    // The ceiling: raising a -23 dBTP sine to 0 LUFS would put its peak at 0 dBTP.
    rig.send (R"({"action":"normalize","targetLufs":0})");
    change = rig.next (isChange);
    ASSERT_TRUE (change.has_value());
    EXPECT_NEAR (number (*change, "gainDb"), 22.0, 0.4);

    // Off: back to the file's own samples, bit for bit, once the ramp is over.
    rig.send (R"({"action":"normalize"})");
    change = rig.next (isChange);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (change->text, R"({"sessionId": "quiet", "type": "normalizechange", "targetLufs": null, "gainDb": 0.0})");
    std::this_thread::sleep_for (200ms);
    rig.startRecording (0.5);
    recorded = rig.waitForRecording();
    const long offset = findIn (quiet[0], recorded[0], 100);
    ASSERT_GE (offset, 0) << "not the file's samples";
    for (size_t i = 0; i < recorded[0].size(); ++i)
        ASSERT_EQ (recorded[0][i], quiet[0][(size_t) offset + i]) << "recorded sample " << i;

    // A later file: its own two answers, 0.0 until its loudness is known.
    rig.send (R"({"action":"normalize","targetLufs":-16})");
    ASSERT_TRUE (rig.next (isChange).has_value());
    ASSERT_TRUE (rig.load ("quieter", writeWav (rig.files, "quieter.wav", sine (-30.0, 10.0))).has_value());
    change = rig.next (isChange);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (change->text, R"({"sessionId": "quieter", "type": "normalizechange", "targetLufs": -16.0, "gainDb": 0.0})");
    change = rig.next (isChange, analysisTimeout);
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (text (change->value, "sessionId"), "quieter");
    EXPECT_NEAR (number (*change, "gainDb"), 14.0, 0.05);

    rig.send (R"({"action":"quit"})");
    const auto r = rig.host.finish (eventTimeout, false);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
}

} // namespace
} // namespace larkpin::test
