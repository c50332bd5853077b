// "hello" through the engine binary: its answer and member order, that it answers after every
// earlier line (a ready barrier), and that what it lists is what the engine really takes —
// every listed action is answered or handled, every listed tone preset is heard at the
// monitor, every listed format decodes a file.

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/LoopbackHttpServer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto answerTimeout = 20s;
const std::string helloLine = R"({"action":"hello","requestId":"1"})";

bool contains (const std::vector<std::string>& list, const std::string& name)
{
    return std::find (list.begin(), list.end(), name) != list.end();
}

// The VERSION of the top-level project() call, read from the build description itself.
std::string cmakeProjectVersion()
{
    std::ifstream file (std::string (LARKPIN_SOURCE_DIR) + "/CMakeLists.txt");
    std::stringstream text;
    text << file.rdbuf();
    const auto all = text.str();
    const std::string lead = "project(LarkpinAudioHost VERSION ";
    const auto at = all.find (lead);
    if (at == std::string::npos)
        return {};
    const auto from = at + lead.size();
    return all.substr (from, all.find_first_not_of ("0123456789.", from) - from);
}

// Events the engine writes on its own, not as the answer to a command.
bool isUnsolicited (const HostEvent& e)
{
    for (const char* type : { "state", "ended", "input-analysis", "loadprogress", "device-lost", "device-restored" })
        if (e.is (type))
            return true;
    return false;
}

void expectCleanExit (HostRunResult r)
{
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.termSignal, 0);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (r.stderrText, "");
}

TEST (Hello, AnswersWithTheEngineItsVersionAndItsNamesInOrder)
{
    const auto r = runHost (helloLine + "\n" + R"({"action":"hello","requestId":42})" "\n", answerTimeout);
    expectCleanExit (r);
    ASSERT_EQ (r.events.size(), 2u) << r.stdoutText;

    const auto& hello = r.events[0];
    EXPECT_EQ (hello.memberNames(), (std::vector<std::string> { "requestId", "type", "engine", "version", "protocol",
                                                                "actions", "events", "tonePresets", "formats" }));
    EXPECT_EQ (hello.value["requestId"].toString(), "1");
    EXPECT_EQ (hello.value["engine"].toString(), "LarkpinAudioHost");
    const auto version = cmakeProjectVersion();
    ASSERT_FALSE (version.empty());
    EXPECT_EQ (hello.value["version"].toString().toStdString(), version);
    // Raised with every protocol addition; 2 is the generation that introduced "hello".
    EXPECT_TRUE (hello.value["protocol"].isInt());
    EXPECT_GE (static_cast<int> (hello.value["protocol"]), 2);

    for (const char* list : { "actions", "events", "tonePresets", "formats" })
    {
        const auto names = stringsOf (hello.value[list]);
        EXPECT_FALSE (names.empty()) << list;
        EXPECT_EQ (std::set<std::string> (names.begin(), names.end()).size(), names.size()) << list << " has duplicates";
    }
    EXPECT_TRUE (contains (stringsOf (hello.value["actions"]), "hello"));
    EXPECT_TRUE (contains (stringsOf (hello.value["events"]), "hello"));

    // A numeric id comes back as its text; the rest of the answer is the same.
    EXPECT_EQ (r.events[1].value["requestId"].toString(), "42");
    EXPECT_EQ (r.events[1].text.substr (r.events[1].text.find ("\"type\"")), hello.text.substr (hello.text.find ("\"type\"")));
}

// The answer shown in docs/protocol.md is the one the engine gives.
TEST (Hello, TheDocumentedAnswerIsTheRealOne)
{
    std::ifstream file (std::string (LARKPIN_SOURCE_DIR) + "/docs/protocol.md");
    std::string line, documented;
    while (std::getline (file, line) && documented.empty())
        if (line.rfind (R"({"requestId": "1", "type": "hello")", 0) == 0)
            documented = line;
    ASSERT_FALSE (documented.empty()) << "no hello answer in docs/protocol.md";

    const auto r = runHost (helloLine + "\n", answerTimeout);
    ASSERT_EQ (r.events.size(), 1u);
    EXPECT_EQ (r.events[0].text, documented);
}

// Written in one go, the lines before "hello" have all been answered when its answer comes —
// a slow download included.
TEST (Hello, ItsAnswerFollowsTheAnswersOfEveryEarlierLine)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    juce::MemoryBlock wav;
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (wav, false), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        std::vector<float> samples (24000, 0.25f);
        const float* channels[] = { samples.data() };
        writer->writeFromFloatArrays (channels, 1, (int) samples.size());
    }
    http.serve ("/slow.wav", { std::string ((const char*) wav.getData(), wav.getSize()), 150ms, 4 });

    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    ASSERT_TRUE (host.write (R"({"action":"load","sessionId":"s","url":")" + http.url ("/slow.wav") + "\"}\n"
                             R"({"action":"rate","value":0.5})" "\n"
                             R"({"action":"input-devices","requestId":"a"})" "\n"
                             R"({"action":"seek","value":0.25})" "\n"
                             R"({"action":"input-routing","requestId":"b"})" "\n"
                             R"({"action":"volume","value":0.5})" "\n"
                             R"({"action":"hello","requestId":"h"})" "\n"));

    const auto helloIndex = host.waitForEvent ([] (const HostEvent& e) { return e.is ("hello"); }, answerTimeout);
    ASSERT_TRUE (helloIndex.has_value());
    const auto events = host.events();
    std::vector<std::string> answered;
    for (size_t i = 0; i < *helloIndex; ++i)
        if (! isUnsolicited (events[i]))
            answered.push_back (events[i].type().toStdString());
    EXPECT_EQ (answered, (std::vector<std::string> { "loaded", "ratechange", "input-devices", "seeked", "request-error", "volumechange" }));

    expectCleanExit (host.finish (answerTimeout));
}

// A small file of each format the engine may decode, and its length in seconds.
struct FormatFixture
{
    std::string bytes;
    double seconds = 0.0;
};

std::string writeWithFormat (juce::AudioFormat& format, int bitsPerSample, int quality, double seconds)
{
    constexpr double rate = 44100.0;
    const int frames = (int) (rate * seconds);
    std::vector<float> left ((size_t) frames), right ((size_t) frames);
    for (int n = 0; n < frames; ++n)
    {
        left[(size_t) n] = 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * n / rate);
        right[(size_t) n] = 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * n / rate);
    }

    juce::MemoryBlock block;
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (block, false), rate, 2, bitsPerSample, {}, quality));
        if (writer == nullptr)
            return {};
        const float* channels[] = { left.data(), right.data() };
        writer->writeFromFloatArrays (channels, 2, frames);
    }
    return std::string ((const char*) block.getData(), block.getSize());
}

std::string fileBytes (const std::string& path)
{
    std::ifstream file (path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Fixtures by extension. A listed extension without a fixture here fails the test: whoever
// teaches the engine a format adds its fixture.
std::map<std::string, std::function<FormatFixture()>> formatFixtures()
{
    const auto wav = [] { juce::WavAudioFormat f; return FormatFixture { writeWithFormat (f, 16, 0, 1.0), 1.0 }; };
    const auto aiff = [] { juce::AiffAudioFormat f; return FormatFixture { writeWithFormat (f, 24, 0, 1.0), 1.0 }; };
    return {
        { ".wav", wav },
        { ".bwf", wav },
        { ".aiff", aiff },
        { ".aif", aiff },
        { ".flac", [] { juce::FlacAudioFormat f; return FormatFixture { writeWithFormat (f, 16, 0, 1.0), 1.0 }; } },
        { ".ogg", [] { juce::OggVorbisAudioFormat f; return FormatFixture { writeWithFormat (f, 16, 4, 1.0), 1.0 }; } },
        { ".mp3", [] { return FormatFixture { fileBytes (LARKPIN_SOURCE_DIR "/tests/playback/data/tone-441hz-1.5s.mp3"), 1.5 }; } },
    };
}

TEST (Hello, EveryListedFormatDecodesAFileOfThatFormat)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    ASSERT_TRUE (host.writeLine (helloLine));
    const auto helloIndex = host.waitForType ("hello", answerTimeout);
    ASSERT_TRUE (helloIndex.has_value());
    const auto formats = stringsOf (host.events()[*helloIndex].value["formats"]);
    ASSERT_FALSE (formats.empty());

    const auto fixtures = formatFixtures();
    for (const auto& extension : formats)
    {
        SCOPED_TRACE (extension);
        const auto fixture = fixtures.find (extension);
        if (fixture == fixtures.end())
        {
            ADD_FAILURE() << "no fixture for the listed format " << extension;
            continue;
        }
        const auto made = fixture->second();
        ASSERT_FALSE (made.bytes.empty());
        const auto path = "/track" + extension;
        http.serve (path, { made.bytes });

        const auto before = host.events().size();
        ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":")" + extension + R"(","url":")" + http.url (path) + "\"}"));
        const auto answer = host.waitForEvent ([&] (const HostEvent& e) { return e.is ("loaded") || e.is ("error"); },
                                               answerTimeout, before);
        ASSERT_TRUE (answer.has_value());
        const auto event = host.events()[*answer];
        ASSERT_TRUE (event.is ("loaded")) << event.text;
        EXPECT_EQ (event.value["sessionId"].toString().toStdString(), extension);
        // Lossy coders add or drop up to a frame or two at the ends.
        EXPECT_NEAR (static_cast<double> (event.value["duration"]), made.seconds, 0.06) << event.text;
    }

    expectCleanExit (host.finish (answerTimeout));
}

// ---------------------------------------------------------------------------------------------
// Everything listed is taken: on a JACK dummy server, so that input and monitor really run.

const std::string engineIn1 = "LarkpinAudioHost:in_1";
const std::string engineOut1 = "LarkpinAudioHost:out_1";

struct HelloRig
{
    JackServer server;
    LoopbackHttpServer http;
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    size_t position = 0;   // events before this index have been looked at
    int fences = 0;

    // Sends "hello" and gives the events written since the last look, before its answer.
    std::optional<std::vector<HostEvent>> fence()
    {
        const auto id = "fence-" + std::to_string (++fences);
        if (! host.writeLine (R"({"action":"hello","requestId":")" + id + "\"}"))
            return std::nullopt;
        const auto index = host.waitForEvent ([&] (const HostEvent& e) { return e.is ("hello") && e.value["requestId"] == juce::var (id); },
                                              answerTimeout, position);
        if (! index)
            return std::nullopt;
        const auto all = host.events();
        std::vector<HostEvent> before (all.begin() + (long) position, all.begin() + (long) *index);
        position = *index + 1;
        return before;
    }

    // The events written since the last look that are answers, not the engine's own reports.
    std::optional<std::vector<HostEvent>> answersUpToFence()
    {
        auto events = fence();
        if (! events)
            return std::nullopt;
        std::vector<HostEvent> answers;
        for (auto& e : *events)
            if (! isUnsolicited (e))
                answers.push_back (std::move (e));
        return answers;
    }
};

// What proves that an action was taken: the types its answer may have, or a check of its own.
struct ActionProbe
{
    std::string action;
    std::string line;
    std::set<std::string> answerTypes;
    std::function<void (HelloRig&)> handled;   // for an action with no answer of its own
};

float peakOf (const std::vector<float>& x)
{
    const auto range = juce::FloatVectorOperations::findMinAndMax (x.data(), (int) x.size());
    return std::max (-range.getStart(), range.getEnd());
}

TEST (HelloJack, EveryListedActionIsTakenAndEveryListedPresetIsHeard)
{
    HelloRig rig;
    ASSERT_TRUE (rig.server.isRunning()) << rig.server.error();
    ASSERT_TRUE (rig.http.isRunning()) << rig.http.error();
    ASSERT_TRUE (rig.host.started()) << rig.host.startError();
    {
        juce::WavAudioFormat wav;
        rig.http.serve ("/track.wav", { writeWithFormat (wav, 16, 0, 2.0) });
    }

    ASSERT_TRUE (rig.host.writeLine (helloLine));
    const auto helloIndex = rig.host.waitForType ("hello", answerTimeout);
    ASSERT_TRUE (helloIndex.has_value());
    const auto hello = rig.host.events()[*helloIndex];
    rig.position = *helloIndex + 1;
    const auto actions = stringsOf (hello.value["actions"]);
    const auto events = stringsOf (hello.value["events"]);
    const auto presets = stringsOf (hello.value["tonePresets"]);

    JackTestClient client (rig.server.name(), 1, 1);
    ASSERT_TRUE (client.isOpen());

    // Every listed preset colours a tone fed to the input; a name that is not listed (here a
    // listed one in other letter case) leaves the monitor silent. Nothing plays meanwhile.
    const auto checkPresets = [&] (HelloRig& r) {
        ASSERT_TRUE (client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 5s));
        std::vector<float> tone (4800);
        for (size_t n = 0; n < tone.size(); ++n)
            tone[n] = 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 200.0 * (double) n / 48000.0);
        ASSERT_TRUE (client.play ({ engineIn1 }, { tone }, true));

        std::vector<std::pair<std::string, bool>> cases;
        for (const auto& preset : presets)
            cases.emplace_back (preset, true);
        cases.emplace_back (juce::String (presets.front()).toUpperCase().toStdString(), false);
        for (const auto& [preset, audible] : cases)
        {
            SCOPED_TRACE (preset);
            ASSERT_TRUE (r.host.writeLine (R"({"action":"input-configure","sessionId":"probe","options":{"monitorLevel":100,"tonePreset":")"
                                           + preset + "\"}}"));
            ASSERT_TRUE (r.fence().has_value());
            std::this_thread::sleep_for (50ms);   // the level ramp and the new preset settle
            const auto recorded = client.recordSeconds ({ engineOut1 }, 0.2, 10s);
            ASSERT_EQ (recorded.size(), 1u);
            if (audible)
                EXPECT_GT (peakOf (recorded[0]), 1.0e-3f);
            else
                EXPECT_EQ (peakOf (recorded[0]), 0.0f);
        }
        client.stop();
        ASSERT_TRUE (r.host.writeLine (R"({"action":"input-configure","sessionId":"probe","options":{"tonePreset":"off"}})"));
    };

    // "input-configure" has no answer: a chord job it sets shows in the analysis that follows.
    const auto checkConfigure = [] (HelloRig& r) {
        const auto index = r.host.waitForEvent ([] (const HostEvent& e) {
            return e.is ("input-analysis") && e.value["chords"][0]["key"] == juce::var ("probe-chord");
        }, answerTimeout, r.position);
        EXPECT_TRUE (index.has_value()) << "no analysis with the configured chord job";
    };

    // "analyze" answers in the background: its progress lines may come before or after the
    // fence, its result later. Looking on from after the result keeps them out of the next probe.
    const auto checkAnalysis = [] (HelloRig& r) {
        const auto index = r.host.waitForEvent ([] (const HostEvent& e) {
            return e.is ("trackanalysis") && e.value["requestId"] == juce::var ("p");
        }, 4 * answerTimeout);
        ASSERT_TRUE (index.has_value()) << "no trackanalysis for analyze";
        r.position = std::max (r.position, *index + 1);
    };

    // "get-state" answers with the event the watcher also writes: one must have come before the fence.
    // After "state-options" above, a stopped track writes no state of its own for a second.
    const auto checkState = [] (HelloRig& r) {
        const auto all = r.host.events();
        std::vector<size_t> fences;
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].is ("hello") && all[i].value["requestId"].toString().startsWith ("fence-"))
                fences.push_back (i);
        ASSERT_GE (fences.size(), 2u);
        const auto from = all.begin() + (long) fences[fences.size() - 2], to = all.begin() + (long) fences.back();
        EXPECT_TRUE (std::any_of (from, to, [] (const HostEvent& e) { return e.is ("state"); })) << "no state before the fence";
    };

    // "preload" runs beside the other commands: its answer may come after the fence.
    const auto checkPreload = [] (HelloRig& r) {
        EXPECT_TRUE (r.host.waitForType ("preloaded", answerTimeout).has_value()) << "no preloaded";
        EXPECT_TRUE (r.fence().has_value());   // the next probe's answers start after it
    };

    // In the order an application would use them; actions of later protocol generations are
    // probed when the engine lists them.
    const std::vector<ActionProbe> probes {
        { "hello", R"({"action":"hello","requestId":"p"})", { "hello" }, {} },
        { "input-devices", R"({"action":"input-devices","requestId":"p"})", { "input-devices" }, {} },
        { "input-routing", R"({"action":"input-routing","requestId":"p"})", { "input-routing" }, {} },
        { "output-device", R"({"action":"output-device","requestId":"p"})", { "output-device-selected" }, {} },
        { "input-start", R"({"action":"input-start","requestId":"p","sessionId":"probe","options":{"tonePreset":"off"}})", { "input-started" }, checkPresets },
        { "input-configure", R"({"action":"input-configure","sessionId":"probe","options":{"chordJobs":[{"key":"probe-chord","notes":[{"s":0,"f":0}]}]}})", {}, checkConfigure },
        { "load", R"({"action":"load","sessionId":"t","url":")" + rig.http.url ("/track.wav") + "\"}", { "loaded" }, {} },
        { "play", R"({"action":"play"})", { "play" }, {} },
        { "pause", R"({"action":"pause"})", { "pause" }, {} },
        { "seek", R"({"action":"seek","value":0.5})", { "seeked" }, {} },
        { "rate", R"({"action":"rate","value":0.75})", { "ratechange" }, {} },
        { "volume", R"({"action":"volume","value":0.5})", { "volumechange" }, {} },
        { "loop", R"({"action":"loop","start":0.5,"end":1.5})", { "loopchange" }, {} },
        { "pitch", R"({"action":"pitch","value":2})", { "pitchchange" }, {} },
        { "normalize", R"({"action":"normalize","targetLufs":-16})", { "normalizechange" }, {} },
        { "analyze", R"({"action":"analyze","requestId":"p"})", {}, checkAnalysis },
        { "stretch-mode", R"({"action":"stretch-mode","value":"crisp"})", { "stretchmodechange" }, {} },
        { "stop", R"({"action":"stop"})", { "pause" }, {} },
        { "state-options", R"({"action":"state-options","requestId":"p","intervalMs":1000,"whilePaused":"changes"})", { "state-options" }, {} },
        { "get-state", R"({"action":"get-state","requestId":"p"})", {}, checkState },
        { "ping", R"({"action":"ping","requestId":"p"})", { "pong" }, {} },
        { "preload", R"({"action":"preload","requestId":"p","sessionId":"next","url":")" + rig.http.url ("/track.wav") + "\"}", {}, checkPreload },
        { "cancel", R"({"action":"cancel","requestId":"p","target":"nothing"})", { "request-error" }, {} },
        { "cabinet-ir", R"({"action":"cabinet-ir","requestId":"p"})", { "cabinet-ir" }, {} },
        { "latency-test", R"({"action":"latency-test","requestId":"p"})", { "latency-test", "request-error" }, {} },
        { "input-stop", R"({"action":"input-stop","requestId":"p","sessionId":"probe"})", { "input-stopped" }, {} },
    };

    std::set<std::string> probed { "quit" };   // probed last, by the exit it causes
    for (const auto& probe : probes)
    {
        SCOPED_TRACE (probe.line);
        probed.insert (probe.action);
        ASSERT_TRUE (rig.host.writeLine (probe.line));
        const auto answers = rig.answersUpToFence();
        ASSERT_TRUE (answers.has_value()) << "no answer to the fence";

        if (! contains (actions, probe.action))
        {
            // Not listed, so the engine must not know it either.
            EXPECT_TRUE (answers->empty()) << probe.action << " is answered but not listed: " << answers->front().text;
            continue;
        }
        if (! probe.answerTypes.empty())
        {
            ASSERT_FALSE (answers->empty()) << probe.action << " is listed but not answered";
            EXPECT_EQ (probe.answerTypes.count (answers->front().type().toStdString()), 1u) << answers->front().text;
        }
        if (probe.handled)
            probe.handled (rig);
    }

    for (const auto& action : actions)
        EXPECT_EQ (probed.count (action), 1u) << "no probe for the listed action " << action;

    ASSERT_TRUE (contains (actions, "quit"));
    ASSERT_TRUE (rig.host.writeLine (R"({"action":"quit"})"));
    const auto r = rig.host.finish (answerTimeout, false);
    expectCleanExit (r);

    // Every event the engine wrote in this run is one it lists.
    for (const auto& e : r.events)
        EXPECT_TRUE (contains (events, e.type().toStdString())) << "not listed: " << e.text;
}

} // namespace
} // namespace larkpin::test
