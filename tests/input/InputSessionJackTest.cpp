// The live-input session through the engine binary on a private JACK dummy server (48000 Hz,
// 256-sample periods): the "input-start" / "input-configure" / "input-stop" answers, the
// pacing and content of the "input-analysis" events, and the monitor at the outputs. A test
// JACK client feeds the engine's input port and records its outputs.

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/Retake.h"
#include "support/TestAudio.h"
#include "support/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numeric>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto eventTimeout = 20s;
constexpr double sampleRate = 48000.0;
const std::string engineIn1 = "LarkpinAudioHost:in_1";
const std::string engineOut1 = "LarkpinAudioHost:out_1";
const std::string engineOut2 = "LarkpinAudioHost:out_2";

struct ArrivedEvent
{
    HostEvent event;
    Clock::time_point at;
};

// Reads the engine's events in order as they arrive and stamps each with its arrival time.
class EventFeed
{
public:
    explicit EventFeed (HostProcess& h) : host (h) {}

    std::optional<ArrivedEvent> next (std::chrono::milliseconds timeout)
    {
        HostEvent copy;
        const auto index = host.waitForEvent ([&] (const HostEvent& e) { copy = e; return true; }, timeout, position);
        if (! index)
            return std::nullopt;
        position = *index + 1;
        return ArrivedEvent { std::move (copy), Clock::now() };
    }

    // Reads until an event satisfies the predicate; the events read on the way go to `skipped`.
    template <typename Predicate>
    std::optional<ArrivedEvent> until (Predicate predicate, std::chrono::milliseconds timeout,
                                       std::vector<ArrivedEvent>* skipped = nullptr)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto e = next (left);
            if (! e)
                return std::nullopt;
            if (predicate (e->event))
                return e;
            if (skipped != nullptr)
                skipped->push_back (std::move (*e));
        }
    }

    std::optional<ArrivedEvent> untilType (const char* type, std::chrono::milliseconds timeout = eventTimeout,
                                           std::vector<ArrivedEvent>* skipped = nullptr)
    {
        return until ([type] (const HostEvent& e) { return e.is (type); }, timeout, skipped);
    }

    // Every event that arrives during the given time.
    std::vector<ArrivedEvent> during (std::chrono::milliseconds duration)
    {
        std::vector<ArrivedEvent> events;
        const auto deadline = Clock::now() + duration;
        for (auto now = Clock::now(); now < deadline; now = Clock::now())
            if (auto e = next (std::chrono::duration_cast<std::chrono::milliseconds> (deadline - now) + 1ms))
                events.push_back (std::move (*e));
        return events;
    }

private:
    HostProcess& host;
    size_t position = 0;
};

// A JACK dummy server, the engine on it and a test client with one output and two inputs.
struct JackInputRig
{
    JackServer server;
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    JackTestClient client { server.name(), 1, 2 };
    EventFeed feed { host };

    bool ready() const { return server.isRunning() && host.started() && client.isOpen(); }

    void send (const std::string& line) { ASSERT_TRUE (host.writeLine (line)) << line; }

    // Sends "input-start" and gives its answer ("input-started" or "request-error").
    std::optional<ArrivedEvent> start (const std::string& sessionId, const std::string& options = "{}",
                                       const std::string& requestId = "start")
    {
        host.writeLine (R"({"action": "input-start", "requestId": ")" + requestId + R"(", "sessionId": ")" + sessionId
                        + R"(", "options": )" + options + "}");
        return feed.until ([&] (const HostEvent& e) { return e.value["requestId"].toString().toStdString() == requestId; },
                           eventTimeout);
    }

    // Sends "input-stop" and gives its answer; the events before it go to `skipped`.
    std::optional<ArrivedEvent> stop (const std::string& sessionId, const std::string& requestId = "stop",
                                      std::vector<ArrivedEvent>* skipped = nullptr)
    {
        host.writeLine (R"({"action": "input-stop", "requestId": ")" + requestId + R"(", "sessionId": ")" + sessionId + "\"}");
        return feed.until ([&] (const HostEvent& e) { return e.value["requestId"].toString().toStdString() == requestId; },
                           eventTimeout, skipped);
    }

    // Options may be written over several lines in the test; the command is one line.
    void configure (const std::string& sessionId, std::string options)
    {
        std::replace (options.begin(), options.end(), '\n', ' ');
        send (R"({"action": "input-configure", "sessionId": ")" + sessionId + R"(", "options": )" + options + "}");
    }

    // Commands run in order: once the answer to a stop for an unknown id is back, every
    // command sent before it has been handled.
    void barrier (const std::string& tag)
    {
        const auto answer = stop ("no-such-session-" + tag, "barrier-" + tag);
        ASSERT_TRUE (answer.has_value());
        ASSERT_TRUE (answer->event.is ("request-error"));
    }

    // The worker copies the session state at the start of a pass: the one event of a pass that
    // began before the last command may still show the state from before it.
    void skipAnalysisInFlight() { feed.next (100ms); }
};

void finishCleanly (HostProcess& host)
{
    const auto r = host.finish (eventTimeout);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (r.stderrText, "");
}

std::vector<ArrivedEvent> analysesIn (const std::vector<ArrivedEvent>& events)
{
    std::vector<ArrivedEvent> analyses;
    for (const auto& e : events)
        if (e.event.is ("input-analysis"))
            analyses.push_back (e);
    return analyses;
}

// Element i of a JSON array (a void var when there is none).
juce::var at (const juce::var& array, int i)
{
    if (auto* a = array.getArray())
        if (i >= 0 && i < a->size())
            return a->getReference (i);
    return {};
}

double millisecondsBetween (Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli> (b - a).count();
}

std::vector<float> sine (double frequency, double amplitude, int numSamples)
{
    std::vector<float> x ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        x[(size_t) i] = (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate));
    return x;
}

double rms (const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    return x.empty() ? 0.0 : std::sqrt (sum / (double) x.size());
}

TEST (InputSessionJack, StartAnswersWithTheOpenedDeviceInOrder)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();

    const auto started = rig.start ("take #1 \xc3\xbc", "{}", "r1");
    ASSERT_TRUE (started.has_value());
    const auto& e = started->event;
    ASSERT_TRUE (e.is ("input-started")) << e.text;

    EXPECT_EQ (e.memberNames(), (std::vector<std::string> {
                                    "requestId", "type", "sessionId", "deviceId", "deviceName", "deviceType",
                                    "sampleRate", "inputLatencyMs", "outputLatencyMs", "bufferSize",
                                    "sharedInputsAndOutputs", "outputDeviceId", "outputDeviceName",
                                    "inputChannels", "outputChannels" }));
    EXPECT_EQ (e.value["requestId"].toString(), "r1");
    EXPECT_EQ (e.value["sessionId"].toString(), juce::String::fromUTF8 ("take #1 \xc3\xbc"));
    EXPECT_EQ (e.value["deviceId"].toString(), "JACK::system");
    EXPECT_EQ (e.value["deviceName"].toString(), "system");
    EXPECT_EQ (e.value["deviceType"].toString(), "JACK");
    EXPECT_NE (e.text.find ("\"sampleRate\": 48000.0, "), std::string::npos) << e.text;
    EXPECT_NE (e.text.find ("\"bufferSize\": 256, "), std::string::npos) << e.text;
    EXPECT_NE (e.text.find ("\"sharedInputsAndOutputs\": false, "), std::string::npos) << e.text;
    EXPECT_EQ (e.value["outputDeviceId"].toString(), "JACK::system");
    EXPECT_EQ (e.value["outputDeviceName"].toString(), "system");
    EXPECT_EQ (stringsOf (e.value["inputChannels"]), (std::vector<std::string> { "capture_1", "capture_2" }));
    EXPECT_EQ (stringsOf (e.value["outputChannels"]), (std::vector<std::string> { "playback_1", "playback_2" }));

    // The latencies are those of the open device, whole periods on the dummy driver.
    const double periodMs = 256.0 * 1000.0 / sampleRate;
    for (const char* name : { "inputLatencyMs", "outputLatencyMs" })
    {
        const double ms = e.value[name];
        EXPECT_GE (ms, 0.0) << name;
        EXPECT_NEAR (ms / periodMs, std::round (ms / periodMs), 1e-9) << name << " " << ms;
    }

    // The running device now takes input: the engine's client has its input ports, wired to
    // the dummy capture ports.
    ASSERT_TRUE (rig.client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 2, 10s));
    EXPECT_EQ (rig.client.connectionsOf (engineIn1), (std::vector<std::string> { "system:capture_1" }));

    // The analysis events report the same device; their capture stamp is wall-clock time.
    const auto analysis = rig.feed.untilType ("input-analysis");
    ASSERT_TRUE (analysis.has_value());
    const auto& timing = analysis->event.value["timing"];
    EXPECT_EQ (memberNamesOf (timing), (std::vector<std::string> { "capturedAtMs", "inputLatencyMs", "analysisMs", "sampleRate" }));
    EXPECT_NE (analysis->event.text.find ("\"sampleRate\": 48000.0}"), std::string::npos) << analysis->event.text;
    EXPECT_EQ ((double) timing["inputLatencyMs"], (double) e.value["inputLatencyMs"]);
    EXPECT_NEAR ((double) timing["capturedAtMs"], (double) juce::Time::currentTimeMillis(), 2000.0);
    EXPECT_GE ((double) timing["analysisMs"], 0.0);
    EXPECT_EQ (analysis->event.value["sessionId"].toString(), juce::String::fromUTF8 ("take #1 \xc3\xbc"));

    finishCleanly (rig.host);
}

// Events every 35 ms at most, the first once a full frame was captured, ids rising, nothing
// after "input-stop"; a second stop is refused; a restart begins a fresh history and count.
TEST (InputSessionJack, AnalysisEventsArePacedAndEndWithTheSession)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();

    // The first session's delay is counted from its command's sending: the engine's own start-up
    // (seconds under the sanitizers on a busy machine) must be over by then.
    rig.barrier ("started");

    int lastIdOfFirstSession = 0;
    for (const std::string sessionId : { "s1", "s2" })
    {
        SCOPED_TRACE (sessionId);
        // Blocks that came late (the server behind the clock on a busy machine) deliver their
        // analyses in a burst that says nothing of the engine's pacing: such a session is
        // stopped and started again.
        std::optional<ArrivedEvent> started;
        std::vector<ArrivedEvent> events;
        Clock::time_point sent;
        int takes = 0;
        retake (rig.client, [&]
        {
            if (takes++ > 0)
            {
                rig.stop (sessionId, "retake-" + std::to_string (takes));
                rig.feed.during (300ms);
            }
            sent = Clock::now();
            started = rig.start (sessionId);
            if (started && started->event.is ("input-started"))
                events = rig.feed.during (2500ms);
        }, Measures::timing);
        ASSERT_TRUE (started.has_value());
        ASSERT_TRUE (started->event.is ("input-started")) << started->event.text;
        const auto analyses = analysesIn (events);
        ASSERT_EQ (analyses.size(), events.size()) << "only analysis events while the session runs";
        ASSERT_GE (analyses.size(), 30u);

        // A frame is 4096 samples (85 ms) captured after the command arrived: the history of a
        // previous session is not reused. Counted from the command's sending, since the answer's
        // arrival carries the time the engine took to wire the input, which grows on a busy machine.
        const double firstDelayMs = millisecondsBetween (sent, analyses.front().at);
        EXPECT_GE (firstDelayMs, 50.0);
        EXPECT_LE (firstDelayMs, 1000.0);

        std::vector<double> spacing;
        for (size_t i = 1; i < analyses.size(); ++i)
        {
            spacing.push_back (millisecondsBetween (analyses[i - 1].at, analyses[i].at));
            EXPECT_GT ((int) analyses[i].event.value["id"], (int) analyses[i - 1].event.value["id"]) << i;
        }
        for (const auto& a : analyses)
            EXPECT_EQ (a.event.value["sessionId"].toString().toStdString(), sessionId);

        const double meanMs = std::accumulate (spacing.begin(), spacing.end(), 0.0) / (double) spacing.size();
        const double minMs = *std::min_element (spacing.begin(), spacing.end());
        const double maxMs = *std::max_element (spacing.begin(), spacing.end());
        std::cout << "[ figures  ] session " << sessionId << ": " << analyses.size() << " events, first "
                  << firstDelayMs << " ms after input-start was sent, spacing mean " << meanMs << " ms, min " << minMs
                  << " ms, max " << maxMs << " ms, ids " << (int) analyses.front().event.value["id"] << ".."
                  << (int) analyses.back().event.value["id"] << "\n";
        EXPECT_GE (meanMs, 33.0);
        EXPECT_LE (meanMs, 60.0);
        // Arrival times carry the scheduling jitter of two processes on a shared machine; the
        // engine's own spacing is at least 35 ms.
        EXPECT_GE (minMs, 25.0);
        const auto closeOnes = std::count_if (spacing.begin(), spacing.end(), [] (double ms) { return ms < 34.0; });
        EXPECT_LE (closeOnes, (long) spacing.size() / 10);

        if (lastIdOfFirstSession == 0)
            lastIdOfFirstSession = analyses.back().event.value["id"];
        else
            EXPECT_LT ((int) analyses.front().event.value["id"], lastIdOfFirstSession) << "the count restarts";

        const auto stopped = rig.stop (sessionId, "stop-" + sessionId);
        ASSERT_TRUE (stopped.has_value());
        EXPECT_EQ (stopped->event.text, "{\"requestId\": \"stop-" + sessionId + "\", \"type\": \"input-stopped\"}");
        EXPECT_TRUE (rig.feed.during (500ms).empty()) << "no events once the session has stopped";

        const auto again = rig.stop (sessionId, "again-" + sessionId);
        ASSERT_TRUE (again.has_value());
        EXPECT_EQ (again->event.text, "{\"requestId\": \"again-" + sessionId
                                          + "\", \"type\": \"request-error\", \"message\": \"The input session is no longer active.\"}");
    }

    finishCleanly (rig.host);
}

// The dummy driver's capture ports are digitally silent.
TEST (InputSessionJack, SilenceGivesNoPitchAndNoHits)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    const auto started = rig.start ("quiet");
    ASSERT_TRUE (started.has_value() && started->event.is ("input-started"));

    std::vector<ArrivedEvent> withoutJobs;
    for (int i = 0; i < 5; ++i)
    {
        auto e = rig.feed.untilType ("input-analysis");
        ASSERT_TRUE (e.has_value());
        withoutJobs.push_back (std::move (*e));
    }
    for (const auto& a : withoutJobs)
    {
        const auto& v = a.event.value;
        EXPECT_EQ (a.event.memberNames(), (std::vector<std::string> { "sessionId", "type", "id", "pitch", "chords", "timing" }));
        EXPECT_NE (a.event.text.find ("\"chords\": [], "), std::string::npos) << a.event.text;
        EXPECT_EQ (memberNamesOf (v["pitch"]), (std::vector<std::string> { "freq", "confidence", "underBuffered" }));
        EXPECT_EQ ((double) v["pitch"]["freq"], 0.0);
        EXPECT_EQ ((double) v["pitch"]["confidence"], 0.0);
    }

    rig.configure ("quiet", R"({"chordJobs": [
        {"key": "E", "notes": [{"s": 0, "f": 0}, {"s": 1, "f": 2}, {"s": 2, "f": 2}]},
        {"key": "hammer", "notes": [{"s": 3, "f": 2, "ho": true}]}]})");
    rig.barrier ("jobs");
    rig.skipAnalysisInFlight();

    const auto events = analysesIn (rig.feed.during (600ms));
    ASSERT_GE (events.size(), 8u);
    for (const auto& a : events)
    {
        SCOPED_TRACE (a.event.text);
        const auto& v = a.event.value;
        EXPECT_EQ (memberNamesOf (v["pitch"]), (std::vector<std::string> { "freq", "confidence", "underBuffered" }));
        EXPECT_EQ ((double) v["pitch"]["freq"], 0.0);
        EXPECT_EQ ((double) v["pitch"]["confidence"], 0.0);

        const auto* chords = v["chords"].getArray();
        ASSERT_NE (chords, nullptr);
        ASSERT_EQ (chords->size(), 2);
        const std::pair<const char*, int> expected[] { { "E", 3 }, { "hammer", 1 } };
        for (int c = 0; c < 2; ++c)
        {
            const auto& chord = chords->getReference (c);
            EXPECT_EQ (memberNamesOf (chord), (std::vector<std::string> { "key", "score", "hitStrings", "totalStrings", "isHit", "results" }));
            EXPECT_EQ (chord["key"].toString(), expected[c].first);
            EXPECT_EQ ((double) chord["score"], 0.0);
            EXPECT_EQ ((int) chord["hitStrings"], 0);
            EXPECT_EQ ((int) chord["totalStrings"], expected[c].second);
            EXPECT_FALSE ((bool) chord["isHit"]);
            const auto* results = chord["results"].getArray();
            ASSERT_NE (results, nullptr);
            ASSERT_EQ (results->size(), expected[c].second);
            for (const auto& note : *results)
            {
                EXPECT_EQ (memberNamesOf (note), (std::vector<std::string> { "s", "f", "hit", "bandEnergy", "presence", "centsDiff", "centsError" }));
                EXPECT_FALSE ((bool) note["hit"]);
                EXPECT_EQ ((double) note["bandEnergy"], 0.0);
                EXPECT_EQ ((double) note["presence"], 0.0);
                EXPECT_TRUE (note["centsDiff"].isVoid());
                EXPECT_TRUE (note["centsError"].isVoid());
            }
        }
        EXPECT_NE (a.event.text.find ("{\"s\": 1, \"f\": 2.0, \"hit\": false, \"bandEnergy\": 0.0, \"presence\": 0.0, "
                                      "\"centsDiff\": null, \"centsError\": null}"),
                   std::string::npos);
    }

    finishCleanly (rig.host);
}

TEST (InputSessionJack, ConfigureForAnotherIdIsIgnored)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    const auto started = rig.start ("s1");
    ASSERT_TRUE (started.has_value() && started->event.is ("input-started"));

    const std::string jobs = R"({"chordJobs": [{"key": "X", "notes": [{"s": 0, "f": 0}]}]})";
    for (const char* otherId : { "s2", "", "S1" })
        rig.configure (otherId, jobs);
    std::vector<ArrivedEvent> between;
    const auto answer = rig.stop ("nobody", "barrier", &between);
    ASSERT_TRUE (answer.has_value());
    EXPECT_EQ (analysesIn (between).size(), between.size()) << "nothing answers input-configure";
    const auto after = rig.feed.during (500ms);

    // The analyses kept an empty job list.
    const auto analyses = analysesIn (after);
    EXPECT_EQ (analyses.size(), after.size());
    ASSERT_GE (analyses.size(), 5u);
    for (const auto& a : analyses)
        EXPECT_NE (a.event.text.find ("\"chords\": [], "), std::string::npos) << a.event.text;

    // The same command for the running session does apply.
    rig.configure ("s1", jobs);
    rig.barrier ("applied");
    rig.skipAnalysisInFlight();
    const auto applied = analysesIn (rig.feed.during (300ms));
    ASSERT_FALSE (applied.empty());
    for (const auto& a : applied)
        EXPECT_NE (a.event.text.find ("\"chords\": [{\"key\": \"X\", "), std::string::npos) << a.event.text;

    finishCleanly (rig.host);
}

// An "input-start" that fails while a session runs switches capture off; the old session's
// id stays the one that "input-stop" accepts.
TEST (InputSessionJack, FailedStartInterruptsTheRunningSession)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    const auto started = rig.start ("s1");
    ASSERT_TRUE (started.has_value() && started->event.is ("input-started"));
    ASSERT_TRUE (rig.feed.untilType ("input-analysis").has_value());

    const auto failed = rig.start ("s2", R"({"deviceId": "JACK::no-such-device"})", "bad-start");
    ASSERT_TRUE (failed.has_value());
    EXPECT_EQ (failed->event.text,
               "{\"requestId\": \"bad-start\", \"type\": \"request-error\", \"message\": \"The selected audio input is unavailable.\"}");

    // An analysis that was already running may still finish; after that, nothing.
    rig.feed.during (150ms);
    EXPECT_TRUE (rig.feed.during (600ms).empty()) << "capture is off";

    // The interrupted session still takes its options (without an answer); the failed start's
    // id was never taken.
    rig.configure ("s1", R"({"chordJobs": [{"key": "X", "notes": [{"s": 0, "f": 0}]}]})");
    std::vector<ArrivedEvent> skipped;
    const auto wrong = rig.stop ("s2", "stop-s2", &skipped);
    ASSERT_TRUE (wrong.has_value());
    EXPECT_TRUE (skipped.empty());
    EXPECT_EQ (wrong->event.text,
               "{\"requestId\": \"stop-s2\", \"type\": \"request-error\", \"message\": \"The input session is no longer active.\"}");
    const auto stopped = rig.stop ("s1", "stop-s1");
    ASSERT_TRUE (stopped.has_value());
    EXPECT_TRUE (stopped->event.is ("input-stopped")) << stopped->event.text;

    // A new start runs again.
    const auto restarted = rig.start ("s3");
    ASSERT_TRUE (restarted.has_value() && restarted->event.is ("input-started"));
    const auto analysis = rig.feed.untilType ("input-analysis");
    ASSERT_TRUE (analysis.has_value());
    EXPECT_EQ (analysis->event.value["sessionId"].toString(), "s3");

    finishCleanly (rig.host);
}

// A 1 kHz sine of amplitude 0.5 into in_1: with the "direct" tone at level 100 the outputs
// carry it at 0.72 x 0.8 of its level (0.72 x 0.2 at level 50), and the analysis finds its pitch
// and scores the notes of the chord jobs against it.
TEST (InputSessionJack, SineInputIsMonitoredAndAnalysed)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    const auto started = rig.start ("tone", R"({"tonePreset": "direct", "monitorLevel": 100})");
    ASSERT_TRUE (started.has_value() && started->event.is ("input-started")) << (started ? started->event.text : "");
    ASSERT_TRUE (rig.client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 10s));

    constexpr double amplitude = 0.5;
    ASSERT_TRUE (rig.client.play ({ engineIn1 }, { sine (1000.0, amplitude, 48000) }, true));

    const double inputRms = amplitude / std::sqrt (2.0);
    struct Level
    {
        const char* options;
        double gain;
    };
    const Level levels[] { { "{}", 0.72 * 0.8 }, { R"({"monitorLevel": 50})", 0.72 * 0.8 * 0.25 } };
    for (const auto& level : levels)
    {
        SCOPED_TRACE (level.options);
        rig.configure ("tone", level.options);
        rig.barrier ("level");
        // The level ramps over 12 ms; let it settle.
        rig.feed.during (200ms);
        const auto recorded = retake (rig.client, [&] { return rig.client.record ({ engineOut1, engineOut2 }, 24000, 20s); });
        ASSERT_EQ (recorded.size(), 2u);
        for (const auto& channel : recorded)
        {
            EXPECT_NEAR (rms (channel) / inputRms, level.gain, 0.02 * level.gain);
            const float peak = *std::max_element (channel.begin(), channel.end());
            EXPECT_NEAR (peak, amplitude * level.gain, 0.03 * amplitude * level.gain);
        }
    }

    // B5 (guitar string 5, fret 19) is 987.77 Hz: 1 kHz is 21.3 cents sharp of it, inside the
    // default 50-cent tolerance. The low E string's band holds no energy of a 1 kHz sine.
    const double expectedCents = 1200.0 * std::log2 (1000.0 / (440.0 * std::pow (2.0, (83.0 - 69.0) / 12.0)));
    rig.configure ("tone", R"({"chordJobs": [
        {"key": "mixed", "notes": [{"s": 5, "f": 19}, {"s": 0, "f": 0}]},
        {"key": "B5", "notes": [{"s": 5, "f": 19}]}]})");
    rig.barrier ("jobs");
    // Frames analysed across an overrun hold a gap in the sine: such a half second is taken again.
    // An analysis reaches 4 096 samples (85 ms) back, so those of a take's first moments can hold
    // a gap from before it, from an overrun that was counted against the take before: they are
    // passed over.
    const auto analyses = retake (rig.client, [&]
    {
        rig.skipAnalysisInFlight();
        rig.feed.during (150ms);
        return analysesIn (rig.feed.during (500ms));
    });
    ASSERT_GE (analyses.size(), 5u);
    for (const auto& a : analyses)
    {
        SCOPED_TRACE (a.event.text);
        const auto& pitch = a.event.value["pitch"];
        EXPECT_EQ (memberNamesOf (pitch), (std::vector<std::string> { "freq", "confidence", "underBuffered", "midi", "note" }));
        EXPECT_NEAR ((double) pitch["freq"], 1000.0, 1000.0 * (std::pow (2.0, 1.0 / 1200.0) - 1.0));
        EXPECT_NEAR ((double) pitch["midi"], 69.0 + 12.0 * std::log2 (1000.0 / 440.0), 0.01);
        EXPECT_EQ (pitch["note"].toString(), "B5");
        EXPECT_GT ((double) pitch["confidence"], 0.9);

        const auto& mixed = at (a.event.value["chords"], 0);
        EXPECT_EQ ((int) mixed["hitStrings"], 1);
        EXPECT_EQ ((double) mixed["score"], 0.5);
        EXPECT_FALSE ((bool) mixed["isHit"]) << "1 of 2 strings is below the default ratio 0.6";
        const auto& b5 = at (mixed["results"], 0);
        const auto& lowE = at (mixed["results"], 1);
        EXPECT_TRUE ((bool) b5["hit"]);
        EXPECT_GT ((double) b5["bandEnergy"], 0.9);
        EXPECT_NEAR ((double) b5["centsError"], expectedCents, 3.0);
        EXPECT_NEAR ((double) b5["centsDiff"], expectedCents, 3.0);
        EXPECT_FALSE ((bool) lowE["hit"]);
        EXPECT_LT ((double) lowE["bandEnergy"], 0.03);
        EXPECT_TRUE (lowE["centsDiff"].isVoid());
        EXPECT_TRUE (lowE["centsError"].isVoid());
        EXPECT_NE (a.event.text.find ("\"centsError\": null}"), std::string::npos);

        const auto& single = at (a.event.value["chords"], 1);
        EXPECT_TRUE ((bool) single["isHit"]);
        EXPECT_EQ ((double) single["score"], 1.0);
    }

    // After "input-stop" the monitor is gone although the sine still plays.
    const auto stopped = rig.stop ("tone");
    ASSERT_TRUE (stopped.has_value() && stopped->event.is ("input-stopped"));
    const auto silent = rig.client.record ({ engineOut1, engineOut2 }, 12000, 20s);
    ASSERT_EQ (silent.size(), 2u);
    for (const auto& channel : silent)
        EXPECT_EQ (rms (channel), 0.0);

    rig.client.stop();
    finishCleanly (rig.host);
}


// The input session does not touch the output: on a device that runs inputs and outputs,
// starting, reconfiguring and stopping sessions while a track plays keeps every port and every
// connection another client made, and the track plays through without a lost sample (the file
// has no zero sample, so any zero at the outputs is a gap) and with "currentTime" going on.
TEST (InputSessionJack, SessionsComeAndGoWhileTheTrackPlaysThrough)
{
    JackInputRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();

    const auto signal = distinctSamples (48000 * 30);
    juce::TemporaryFile wav (".wav");
    const auto bytes = floatWav (signal.left, signal.right, 48000);
    ASSERT_TRUE (wav.getFile().replaceWithData (bytes.data(), bytes.size()));
    rig.send (R"({"action":"load","sessionId":"track","url":")" + juce::URL (wav.getFile()).toString (false).toStdString() + "\"}");
    ASSERT_TRUE (rig.feed.untilType ("loaded").has_value());
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.feed.until ([] (const HostEvent& e) { return e.is ("state") && (double) e.value["currentTime"] > 0.3; },
                                 eventTimeout).has_value());

    // Another client's connections: its output feeds the engine's first input, the engine's
    // outputs feed its inputs.
    ASSERT_TRUE (rig.client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 2, 10s));
    const auto enginePorts = [&] {
        auto ports = rig.client.portsOf ("LarkpinAudioHost", PortDirection::input);
        for (auto& p : rig.client.portsOf ("LarkpinAudioHost", PortDirection::output))
            ports.push_back (p);
        return ports;
    };
    const auto portsBefore = enginePorts();
    ASSERT_TRUE (rig.client.connect (rig.client.outputPortName (0), engineIn1));
    ASSERT_TRUE (rig.client.connect (engineOut1, rig.client.inputPortName (0)));
    ASSERT_TRUE (rig.client.connect (engineOut2, rig.client.inputPortName (1)));

    const auto answerOf = [&] (const std::string& requestId) {
        return rig.feed.until ([&] (const HostEvent& e) { return e.value["requestId"].toString().toStdString() == requestId; },
                               eventTimeout);
    };
    struct Command
    {
        size_t sentAt;   // index of the first event after it was sent
        std::string answer;
    };

    std::vector<std::vector<float>> taken;
    std::vector<Command> commands;
    size_t takeFrom = 0;   // the first event of the take kept
    for (int take = 1; take <= takesInAll; ++take)
    {
        if (take > 1)
        {
            // Each retake plays the track from its start again: on a loaded machine the takes
            // and the rests between them can outlast the file.
            rig.send (R"({"action":"seek","value":0})");
            ASSERT_TRUE (rig.feed.untilType ("seeked").has_value());
            ASSERT_TRUE (rig.feed.until ([] (const HostEvent& e) { return e.is ("state") && (double) e.value["currentTime"] > 0.3; },
                                         eventTimeout).has_value());
        }
        takeFrom = rig.host.events().size();
        const auto disturbancesBefore = rig.client.disturbances();
        const auto session = "take" + std::to_string (take);
        commands.clear();
        ASSERT_TRUE (rig.client.preparePlayback ({ sine (220.0, 0.3, 48000) }, true));
        ASSERT_TRUE (rig.client.prepareRecording (48000 * 3));
        rig.client.start();
        rig.feed.during (300ms);

        const auto run = [&] (const std::string& line, const std::string& requestId) {
            commands.push_back ({ rig.host.events().size(), {} });
            rig.send (line);
            if (requestId.empty())
                return;
            const auto answer = answerOf (requestId);
            commands.back().answer = answer ? answer->event.type().toStdString() : "none";
            rig.feed.during (200ms);
        };
        run (R"({"action":"input-start","requestId":"a","sessionId":")" + session
             + R"(","options":{"tonePreset":"guitar-clean","monitorLevel":30,"channel":"left"}})", "a");
        run (R"({"action":"input-configure","sessionId":")" + session + R"(","options":{"channel":"mono","monitorLevel":10,"inputGain":2}})", "");
        rig.barrier (session);
        rig.feed.during (200ms);
        run (R"({"action":"input-stop","requestId":"b","sessionId":")" + session + "\"}", "b");
        run (R"({"action":"input-start","requestId":"c","sessionId":")" + session + R"(b","options":{"channel":0}})", "c");
        run (R"({"action":"input-stop","requestId":"d","sessionId":")" + session + "b\"}", "d");

        ASSERT_TRUE (rig.client.waitForRecording (20s));
        rig.client.stop();
        taken = rig.client.recording();
        if (rig.client.disturbances() == disturbancesBefore || take == takesInAll)
            break;
        std::cout << "[ note     ] take " << take << " ran across an overrun or a missed cycle of the JACK server; again" << std::endl;
        restBeforeRetake (take);
    }

    std::vector<std::string> answers;
    for (const auto& c : commands)
        if (! c.answer.empty())
            answers.push_back (c.answer);
    EXPECT_EQ (answers, (std::vector<std::string> { "input-started", "input-stopped", "input-started", "input-stopped" }));

    ASSERT_EQ (taken.size(), 2u);
    // A last take that was disturbed all the same is judged outside its disturbed cycles.
    const auto disturbed = rig.client.disturbedMask (taken[0].size());
    for (size_t c = 0; c < 2; ++c)
    {
        const auto zeros = zerosOf (taken[c], disturbed);
        EXPECT_EQ (zeros.count, 0u) << "output " << c + 1 << ": longest run of zeros " << zeros.longestRun;
    }

    // "currentTime" goes on across every command of the take kept, and the track never stops.
    const auto events = rig.host.events();
    for (const auto& c : commands)
    {
        std::optional<double> before, after;
        for (size_t i = takeFrom; i < events.size(); ++i)
            if (events[i].is ("state"))
            {
                if (i < c.sentAt)
                    before = (double) events[i].value["currentTime"];
                else if (! after)
                    after = (double) events[i].value["currentTime"];
            }
        ASSERT_TRUE (before && after);
        EXPECT_GT (*after, *before);
    }
    double previous = -1.0;
    for (size_t i = 0; i < events.size(); ++i)
        if (const auto& e = events[i]; e.is ("state") && (double) e.value["currentTime"] > 0.3)
        {
            EXPECT_EQ (e.value["playing"], juce::var (true)) << e.text;
            if (i < takeFrom)
                continue;
            EXPECT_GT ((double) e.value["currentTime"], previous) << e.text;
            previous = (double) e.value["currentTime"];
        }
    for (const char* type : { "device-lost", "device-restored", "pause", "ended" })
        for (const auto& e : events)
            EXPECT_FALSE (e.is (type)) << e.text;

    // The same ports, and every connection the other client made is still there.
    EXPECT_EQ (enginePorts(), portsBefore);
    const auto connected = [&] (const std::string& port, const std::string& to) {
        const auto c = rig.client.connectionsOf (port);
        return std::find (c.begin(), c.end(), to) != c.end();
    };
    EXPECT_TRUE (connected (engineIn1, rig.client.outputPortName (0)));
    EXPECT_TRUE (connected (engineOut1, rig.client.inputPortName (0)));
    EXPECT_TRUE (connected (engineOut2, rig.client.inputPortName (1)));
    // Between sessions the engine listens to nothing of its own: only the other client's
    // connection feeds its input.
    EXPECT_EQ (rig.client.connectionsOf (engineIn1), (std::vector<std::string> { rig.client.outputPortName (0) }));
    finishCleanly (rig.host);
}

} // namespace
} // namespace larkpin::test
