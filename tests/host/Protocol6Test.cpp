// Protocol 6 through the engine binary: the opt-in and the unchanged lines without it, the
// request id at the end of every answer, a refusal with its code for every kind of bad line,
// "cancel" of slow downloads, "preload" then "load" without a second download, "get-state"
// and "state-options". (HostProcess checks every line against the schema.)

#include "support/CraftedWav.h"
#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// Shared upper bound for waiting on an answer, on the hello and on a whole piped session. An
// engine that stays silent fails the test after this long instead of hanging it.
constexpr auto answerTimeout = 20s;
// The opt-in hello sends "protocol" as the number 6 and a "client" text that the answer echoes
// back. The first test shows that omitting protocol, sending 5, or sending the text "6" leaves the
// older behaviour.
const std::string strictHello = R"({"action":"hello","requestId":"h","protocol":6,"client":"Protocol6Test 1.0"})";

std::string wavOfSeconds (double seconds)
{
    // The frame count is seconds times 48000, truncated by the cast. For example, 2.0 gives 96000
    // frames of two channels, which the preload test reads back as duration 2.0, sampleRate 48000
    // and channels 2.
    return craftedWav ({ 48000, 2, static_cast<std::uint32_t> (seconds * 48000) });
}

// A file that arrives over about `seconds` in 20 pieces.
HttpResource trickle (double seconds)
{
    // The body is always the same 2 s file; `seconds` only sets the pause between the 20 pieces.
    // For example, trickle (0.6) waits 600 / 20 = 30 ms per piece, and trickle (20.0) waits 1000
    // ms, so that download lasts about 20 s.
    return { wavOfSeconds (2.0), std::chrono::milliseconds (static_cast<int> (seconds * 1000 / 20)), 20 };
}

// True when the last member is requestId with the text `id`; an event with no members never
// matches. Answers shaped like the command's own event (loaded, state, ratechange, error) carry
// their id in this position.
bool endsWithRequestId (const HostEvent& e, const std::string& id)
{
    const auto names = e.memberNames();
    return ! names.empty() && names.back() == "requestId" && e.value["requestId"].toString().toStdString() == id;
}

// The same test for the first member. Refusals, pong, cancelled, hello and preloaded put requestId
// in front, as their expected member lists and texts below show.
bool beginsWithRequestId (const HostEvent& e, const std::string& id)
{
    const auto names = e.memberNames();
    return ! names.empty() && names.front() == "requestId" && e.value["requestId"].toString().toStdString() == id;
}

// Either position counts as an answer. Checks that care about the position test it separately, as
// the loadprogress check does with endsWithRequestId.
bool answers (const HostEvent& e, const std::string& id)
{
    return endsWithRequestId (e, id) || beginsWithRequestId (e, id);
}

// An engine that speaks protocol 6, its hello answered.
struct StrictHost
{
    // Each StrictHost owns its own engine process, so every test that builds one starts from a
    // fresh engine.
    HostProcess host;

    // EXPECT rather than ASSERT here, because gtest's ASSERT macros cannot be used in a
    // constructor. A failed start is recorded, and the test then fails at its first wait.
    StrictHost()
    {
        EXPECT_TRUE (host.started()) << host.startError();
        host.writeLine (strictHello);
        EXPECT_TRUE (host.waitForType ("hello", answerTimeout).has_value());
    }

    // Writes the line and waits for the first event that answers `id`.
    std::optional<HostEvent> ask (const std::string& line, const std::string& id, std::chrono::milliseconds timeout = answerTimeout)
    {
        // The event count is taken before writing, so an older answer that reused the same id (the
        // refusal rounds all send "fence") cannot satisfy this wait.
        const auto from = host.events().size();
        host.writeLine (line);
        return answerTo (id, from, timeout);
    }

    // Searches the event list from index `from` for the first event that answers `id`. Callers
    // that write several lines before waiting take `from` before their first write, so a quick
    // answer is not missed.
    std::optional<HostEvent> answerTo (const std::string& id, size_t from, std::chrono::milliseconds timeout = answerTimeout)
    {
        const auto index = host.waitForEvent ([&] (const HostEvent& e) { return answers (e, id); }, timeout, from);
        if (! index)
            return std::nullopt;
        // Returns a copy of the event found; an empty optional means the timeout passed first.
        return host.events()[*index];
    }
};

// Drops the watcher's periodic state lines, whose number depends on timing, so that two runs of
// one session can be compared line by line. The match relies on the engine's own spacing of a
// colon followed by one space.
std::vector<std::string> withoutWatcherLines (const std::vector<std::string>& lines)
{
    std::vector<std::string> kept;
    for (const auto& line : lines)
        if (line.find (R"("type": "state")") == std::string::npos)
            kept.push_back (line);
    return kept;
}

// Lines an application of an earlier generation may write, the bad ones included.
std::vector<std::string> earlierSession (const LoopbackHttpServer& http)
{
    // Each quirk appears once: rate as text with a suffix, a capitalised action, a line that is
    // not JSON, text after an object, and a misspelt preset for an unknown session. It also has a
    // numeric request id, commands needing a file or an input, and downloads of a path the server
    // does not serve.
    return {
        R"({"action":"rate","value":"1.5x"})",
        R"({"action":"Hello","requestId":"x"})",
        "not json at all",
        R"({"action":"play"} trailing)",
        R"({"action":"input-configure","sessionId":"nobody","options":{"tonePreset":"Guitar-Lead"}})",
        R"({"action":"play","requestId":"r"})",
        R"({"action":"seek","value":3})",
        R"({"action":"load","sessionId":"s1","url":")" + http.url ("/song.wav") + R"("})",
        R"({"action":"volume","value":"0.25","requestId":7})",
        R"({"action":"pitch","value":40})",
        R"({"action":"loop","start":0.5,"end":1.5})",
        R"({"action":"seek","value":1})",
        R"({"action":"load","sessionId":"s2","url":")" + http.url ("/missing.wav") + R"("})",
        R"({"action":"cabinet-ir","requestId":"c","url":")" + http.url ("/missing.wav") + R"("})",
        R"({"action":"latency-test","requestId":"l"})",
        R"({"action":"input-stop","requestId":"i","sessionId":"nobody"})",
        R"({"action":"stop"})",
        R"({"action":"input-devices","requestId":"d"})",
    };
}

// Joins the lines into one input, runs the engine on it through runHost, and requires the run to
// have exited with status 0. Watcher lines are removed from what it returns.
std::vector<std::string> runSession (const std::vector<std::string>& lines)
{
    std::string input;
    for (const auto& line : lines)
        input += line + "\n";
    const auto r = runHost (input, answerTimeout);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
    return withoutWatcherLines (r.lines());
}

TEST (Protocol6, WithoutTheOptInEveryLineIsAsBefore)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/song.wav", { wavOfSeconds (2.0) });

    // The session without any hello is the reference; each hello variant below must reproduce it
    // exactly.
    const auto session = earlierSession (http);
    const auto plain = runSession (session);

    // What the earlier generations answer: no refusal, no request id appended, no code.
    ASSERT_FALSE (plain.empty());
    // No line may carry a code member or an "Unknown" request-error, the two things protocol 6
    // adds for bad lines.
    for (const auto& line : plain)
    {
        EXPECT_EQ (line.find (R"("code")"), std::string::npos) << line;
        EXPECT_EQ (line.find (R"("type": "request-error", "message": "Unknown)"), std::string::npos) << line;
    }
    // With state lines dropped, the first output line answers the first command, so "1.5x" was
    // taken as the rate 1.5 instead of being refused.
    EXPECT_NE (plain.front().find (R"("type": "ratechange")"), std::string::npos) << "\"1.5x\" is read as its number, as before";

    // Three hellos that do not opt in: no protocol, protocol 5, and protocol given as the text
    // "6".
    for (const std::string hello : { R"({"action":"hello","requestId":"1"})", R"({"action":"hello","requestId":"1","protocol":5})",
                                     R"({"action":"hello","requestId":"1","protocol":"6"})" })
    {
        SCOPED_TRACE (hello);
        // The session is copied and the hello put first, so its answer is expected as the first
        // output line.
        auto lines = session;
        lines.insert (lines.begin(), hello);
        auto greeted = runSession (lines);
        ASSERT_FALSE (greeted.empty());
        EXPECT_NE (greeted.front().find (R"("type": "hello")"), std::string::npos);
        // Only the opt-in hello reports the JACK client name, as the next test checks.
        EXPECT_EQ (greeted.front().find ("jackClientName"), std::string::npos);
        // Once the hello's answer is removed, every remaining line must equal the reference, in
        // the same order.
        greeted.erase (greeted.begin());
        EXPECT_EQ (greeted, plain);
    }
}

TEST (Protocol6, HelloOptsInWithTheClientAndTheJackName)
{
    StrictHost s;
    // The hello answer is the first event the host received, waited for in StrictHost's
    // constructor.
    const auto hello = s.host.events().front();
    // Exact member order: requestId first, then type, the capability lists, and the two protocol 6
    // members at the end.
    EXPECT_EQ (hello.memberNames(), (std::vector<std::string> { "requestId", "type", "engine", "version", "protocol", "actions", "events",
                                                                "tonePresets", "formats", "jackClientName", "client" }));
    // Checked as at least 6, so an answer naming a higher protocol also passes.
    EXPECT_GE (static_cast<int> (hello.value["protocol"]), 6);
    EXPECT_EQ (hello.value["client"].toString(), "Protocol6Test 1.0");
    // An empty string, not a missing member: with no JACK server the member is still written.
    EXPECT_EQ (hello.value["jackClientName"].toString(), "") << "no JACK server in this test";
}

struct EchoCase
{
    std::string line;      // "{id}" stands for the request id
    // The type expected of the first event that answers the id, whichever end of the event the id
    // sits at.
    const char* answerType;
};

TEST (Protocol6, EveryAnswerEndsWithItsRequestId)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/song.wav", { wavOfSeconds (2.0) });
    // Arrives in 20 pieces 30 ms apart, about 0.6 s in all, for the background load near the end
    // of the test.
    http.serve ("/slow.wav", trickle (0.6));

    StrictHost s;
    // The cases run in order on one engine, so each inherits the state the previous ones left
    // (play after load, seek within the 2 s file). stop answers with pause, cabinet-ir without a
    // url answers cabinet-ir, input-stop of an unknown session is refused, and a path the server
    // lacks answers error.
    const std::vector<EchoCase> cases {
        { R"({"action":"load","sessionId":"s1","url":")" + http.url ("/song.wav") + R"(","requestId":"{id}"})", "loaded" },
        { R"({"action":"play","requestId":"{id}"})", "play" },
        { R"({"action":"pause","requestId":"{id}"})", "pause" },
        { R"({"action":"seek","value":1,"requestId":"{id}"})", "seeked" },
        { R"({"action":"rate","value":0.5,"requestId":"{id}"})", "ratechange" },
        { R"({"action":"volume","value":0.5,"requestId":"{id}"})", "volumechange" },
        { R"({"action":"loop","start":0.5,"end":1.5,"requestId":"{id}"})", "loopchange" },
        { R"({"action":"pitch","value":2,"requestId":"{id}"})", "pitchchange" },
        { R"({"action":"stop","requestId":"{id}"})", "pause" },
        { R"({"action":"get-state","requestId":"{id}"})", "state" },
        { R"({"action":"state-options","intervalMs":50,"requestId":"{id}"})", "state-options" },
        { R"({"action":"ping","requestId":"{id}"})", "pong" },
        { R"({"action":"hello","requestId":"{id}"})", "hello" },
        { R"({"action":"input-devices","requestId":"{id}"})", "input-devices" },
        { R"({"action":"cabinet-ir","requestId":"{id}"})", "cabinet-ir" },
        { R"({"action":"input-stop","requestId":"{id}","sessionId":"none"})", "request-error" },
        { R"({"action":"load","sessionId":"s2","url":")" + http.url ("/gone.wav") + R"(","requestId":"{id}"})", "error" },
        { R"({"action":"load","sessionId":"s3","url":")" + http.url ("/song.wav") + R"(","background":true,"requestId":"{id}"})", "loaded" },
    };
    int n = 0;
    for (const auto& c : cases)
    {
        // The ids e1 to e18 all start with "e", which the watcher check at the end uses to
        // recognise get-state's answer.
        const auto id = "e" + std::to_string (++n);
        auto line = c.line;
        // Every case line holds "{id}" exactly once; the four-character placeholder is replaced in
        // place.
        line.replace (line.find ("{id}"), 4, id);
        SCOPED_TRACE (line);
        const auto answer = s.ask (line, id);
        // ASSERT stops at the first unanswered command, since later cases build on the state
        // earlier ones left.
        ASSERT_TRUE (answer.has_value()) << "no answer";
        EXPECT_EQ (answer->type(), c.answerType) << answer->text;
    }

    // A plain load answers in the background load's shape.
    const auto events = s.host.events();
    // Every loaded and error event so far, from plain and background loads alike, must have the
    // same member list ending with requestId.
    for (const auto& e : events)
    {
        if (e.is ("loaded"))
        {
            EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "duration", "latency", "format", "sampleRate", "channels", "requestId" })) << e.text;
        }
        else if (e.is ("error"))
        {
            EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "message", "code", "httpStatus", "requestId" })) << e.text;
        }
    }

    // Commands held behind a background load answer their own ids, after it.
    const auto from = s.host.events().size();
    s.host.writeLine (R"({"action":"load","sessionId":"s4","url":")" + http.url ("/slow.wav") + R"(","background":true,"requestId":"bg"})");
    // Written straight after the background load. Both must be answered after loaded/bg, in the
    // order they were written.
    s.host.writeLine (R"({"action":"pitch","value":-3,"requestId":"held-pitch"})");
    s.host.writeLine (R"({"action":"loop","start":0,"end":1,"requestId":"held-loop"})");
    // Waits for the last held answer; by then the loaded/bg and pitch answers must already be in
    // the list for the order check.
    const auto loop = s.answerTo ("held-loop", from);
    ASSERT_TRUE (loop.has_value());
    EXPECT_TRUE (loop->is ("loopchange")) << loop->text;
    std::vector<std::string> order;
    const auto arrived = s.host.events();
    // Only the three answer types form the order. loadprogress lines of the background load are
    // left out of it but must each end with "bg".
    for (size_t i = from; i < arrived.size(); ++i)
    {
        const auto& e = arrived[i];
        if (e.is ("loaded") || e.is ("pitchchange") || e.is ("loopchange"))
            order.push_back (e.type().toStdString() + "/" + e.value["requestId"].toString().toStdString());
        if (e.is ("loadprogress"))
        {
            EXPECT_TRUE (endsWithRequestId (e, "bg")) << e.text;
        }
    }
    EXPECT_EQ (order, (std::vector<std::string> { "loaded/bg", "pitchchange/held-pitch", "loopchange/held-loop" }));

    // The watcher's own events carry no request id.
    s.host.writeLine (R"({"action":"play"})");
    // Waits for a watcher state with playing true, so at least one periodic line has been written
    // before the check.
    ASSERT_TRUE (s.host.waitForEvent ([] (const HostEvent& e) { return e.is ("state") && static_cast<bool> (e.value["playing"]); }, answerTimeout).has_value());
    // A state ending in requestId can only be get-state's answer (e10); every watcher line must
    // carry no id.
    for (const auto& e : s.host.events())
        if (e.is ("state") && e.memberNames().back() == "requestId")
        {
            EXPECT_TRUE (e.value["requestId"].toString().startsWith ("e")) << "only get-state's answer: " << e.text;
        }
    // finish ends the engine after all of the above, and it must report status 0.
    const auto r = s.host.finish (answerTimeout);
    EXPECT_EQ (r.exitStatus, 0);
}

struct RefusalCase
{
    const char* name;
    std::string line;
    std::string requestId;   // the refusal's
    const char* code;
};

TEST (Protocol6, EveryRefusalIsARequestErrorWithItsCode)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    // Served as text instead of audio, so the download succeeds and decoding fails, which gives
    // decode-failed rather than download-failed.
    http.serve ("/text.wav", { "this is no audio file at all" });

    StrictHost s;
    // Lines that cannot be parsed are refused with an empty requestId, even when they contain one
    // (as in the trailing-text and two-object cases). A requestId that is not text comes back as
    // its JSON text, so {"a":1} appears as {"a": 1}. The fresh engine has no file and no input,
    // which the no-file and no-input-session cases rely on.
    const std::vector<RefusalCase> cases {
        { "not JSON", "play", "", "invalid-json" },
        { "an array", R"(["play"])", "", "invalid-json" },
        { "trailing text", R"({"action":"ping","requestId":"t"} x)", "", "invalid-json" },
        { "two objects", R"({"action":"ping","requestId":"t"}{"action":"ping"})", "", "invalid-json" },
        { "single quotes", R"({"action":'ping',"requestId":"t"})", "", "invalid-json" },
        { "trailing comma", R"({"action":"ping","requestId":"t",})", "", "invalid-json" },
        { "invalid UTF-8", "{\"action\":\"ping\",\"requestId\":\"\xff\"}", "", "invalid-json" },
        { "too deep", R"({"action":"ping","x":)" + std::string (300, '[') + std::string (300, ']') + "}", "", "invalid-json" },
        { "capitalised action", R"({"action":"Hello","requestId":"r1"})", "r1", "unknown-action" },
        { "unknown action", R"({"action":"rewind","requestId":"r2"})", "r2", "unknown-action" },
        { "no action", R"({"requestId":"r3"})", "r3", "unknown-action" },
        { "rate as text", R"({"action":"rate","value":"1.5x","requestId":"r4"})", "r4", "invalid-value" },
        { "rate out of range", R"({"action":"rate","value":3,"requestId":"r5"})", "r5", "invalid-value" },
        { "misspelt preset", R"({"action":"input-start","requestId":"r6","sessionId":"s","options":{"tonePreset":"Guitar-Lead"}})", "r6", "invalid-value" },
        { "background as text", R"({"action":"load","requestId":"r7","sessionId":"s","url":"x","background":"yes"})", "r7", "invalid-value" },
        { "interval too short", R"({"action":"state-options","requestId":"r8","intervalMs":20})", "r8", "invalid-value" },
        { "request id as an object", R"({"action":"ping","requestId":{"a":1}})", R"({"a": 1})", "invalid-value" },
        { "configure of another session", R"({"action":"input-configure","requestId":"r9","sessionId":"nobody","options":{}})", "r9", "unknown-session" },
        { "play with no file", R"({"action":"play","requestId":"r10"})", "r10", "no-file" },
        { "seek with no file", R"({"action":"seek","value":1,"requestId":"r11"})", "r11", "no-file" },
        { "latency test without input", R"({"action":"latency-test","requestId":"r12"})", "r12", "no-input-session" },
        { "cancel of nothing", R"({"action":"cancel","requestId":"r13","target":"nothing"})", "r13", "nothing-to-cancel" },
        { "cabinet download fails", R"({"action":"cabinet-ir","requestId":"r14","url":")" + http.url ("/absent.wav") + R"("})", "r14", "download-failed" },
        { "cabinet file unreadable", R"({"action":"cabinet-ir","requestId":"r15","url":")" + http.url ("/text.wav") + R"("})", "r15", "decode-failed" },
        { "no such input", R"({"action":"input-start","requestId":"r16","sessionId":"s","options":{"deviceId":"JACK::nowhere"}})", "r16", "device-unavailable" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto from = s.host.events().size();
        s.host.writeLine (c.line);
        // get-state written right after acts as a fence: the refusal must already be in the list
        // when the fence is answered.
        s.host.writeLine (R"({"action":"get-state","requestId":"fence"})");
        const auto fence = s.answerTo ("fence", from);
        ASSERT_TRUE (fence.has_value()) << "no answer to the fence";
        const auto events = s.host.events();
        std::vector<HostEvent> refusals;
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].is ("request-error"))
                refusals.push_back (events[i]);
        // Exactly one request-error per round, so the bad line is refused once and the fence
        // itself is not refused.
        ASSERT_EQ (refusals.size(), 1u) << "one refusal, before the fence's answer";
        EXPECT_EQ (refusals[0].memberNames(), (std::vector<std::string> { "requestId", "type", "message", "code" }));
        EXPECT_EQ (refusals[0].value["requestId"].toString().toStdString(), c.requestId) << refusals[0].text;
        EXPECT_EQ (refusals[0].value["code"].toString(), c.code) << refusals[0].text;
        EXPECT_FALSE (refusals[0].value["message"].toString().isEmpty());
        // Nothing ran: the rate stays as it was.
        EXPECT_EQ (static_cast<double> (fence->value["rate"]), 1.0) << fence->text;
    }
}

// Values from a JSON conformance suite, one line each: the valid ones are taken (inside a
// command, as a member it does not use), the invalid ones refused.
TEST (Protocol6, JsonIsJudgedByAConformingParser)
{
    // Each value goes in as the unused member x of a ping, and the ping must answer pong. The list
    // includes duplicate keys, an escaped NUL, a surrogate pair, bare top-level scalars and
    // surrounding spaces.
    const std::vector<std::string> valid {
        "[]", "{}", R"([""])", R"({"":0})", R"({"a":[]})", "[-0]", "[1E22]", "[1e-2]", "[1.5e+9]", "[-123]", "[0e1]",
        R"(["\u0000"])", R"(["\uD834\uDD1E"])", R"(["\"\\\/\b\f\n\r\t"])", "\"\xe2\x82\xac\"", "[null, true, false]",
        R"({"a":"b","a":"c"})", "[[[[[]]]]]", " [1] ", "123", "\"x\"", "null", R"(["\u0061\u30af"])",
    };
    // Each value is refused twice: inside a ping and as a whole line of its own. The list includes
    // leading zeros, bare dots and signs, NaN and Infinity, bad escapes, raw tabs, lone
    // surrogates, unquoted keys, trailing commas, two values, truncations, comments and raw
    // non-ASCII bytes.
    const std::vector<std::string> invalid {
        "[1,]", "[,1]", "[01]", "[.5]", "[1.]", "[+1]", "[0x1]", "[NaN]", "[Infinity]", "[-]", "[1e]", "[1e+]",
        R"(['a'])", R"(["\a"])", R"(["\x00"])", "[\"a\tb\"]", R"(["\uD800x"])", R"({"a" 1})", R"({a:1})", R"({"a":1,})",
        "[1] [2]", "[1]x", "[true", "[tru]", "[nul]", R"(["abc)", "{\"a\":\"\xc0\xaf\"}", "[\xef\xbb\xbf]", "[1 2]", "/* c */ []",
    };

    StrictHost s;
    int n = 0;
    for (const auto& value : valid)
    {
        SCOPED_TRACE (value);
        // The ids y1, y2 and so on are distinct, so each ask waits for its own pong.
        const auto id = "y" + std::to_string (++n);
        const auto answer = s.ask (R"({"action":"ping","requestId":")" + id + R"(","x":)" + value + "}", id);
        ASSERT_TRUE (answer.has_value());
        EXPECT_TRUE (answer->is ("pong")) << answer->text;
    }
    for (const auto& value : invalid)
    {
        SCOPED_TRACE (value);
        const auto from = s.host.events().size();
        // Reusing the id "n" every round is harmless: no pong may arrive at all, and counting
        // starts at `from`.
        s.host.writeLine (R"({"action":"ping","requestId":"n","x":)" + value + "}");
        s.host.writeLine (value);
        s.host.writeLine (R"({"action":"get-state","requestId":"fence"})");
        ASSERT_TRUE (s.answerTo ("fence", from).has_value());
        const auto events = s.host.events();
        int refused = 0;
        for (size_t i = from; i < events.size(); ++i)
        {
            // Any pong would mean the embedded form was accepted as a valid ping.
            EXPECT_FALSE (events[i].is ("pong")) << events[i].text;
            if (events[i].is ("request-error") && events[i].value["code"] == juce::var ("invalid-json"))
                ++refused;
        }
        // Two invalid-json refusals are required, one for the embedded value and one for the bare
        // line.
        EXPECT_EQ (refused, 2);
    }
}

TEST (Protocol6, CancelStopsASlowDownloadAndIsAnsweredAfterIt)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    // 20 pieces a second apart, about 20 s, far longer than any wait below, so only the cancel can
    // end it in time.
    http.serve ("/slow.wav", trickle (20.0));

    struct CancelCase
    {
        const char* name;
        std::string line;
        const char* errorType;
    };
    // Each cancellable kind reports its end under its own type: loads and preload with error, the
    // cabinet with request-error. All four carry the code cancelled.
    const std::vector<CancelCase> cases {
        { "plain load", R"({"action":"load","sessionId":"s","requestId":"T","url":")" + http.url ("/slow.wav") + R"("})", "error" },
        { "background load", R"({"action":"load","sessionId":"s","requestId":"T","background":true,"url":")" + http.url ("/slow.wav") + R"("})", "error" },
        { "preload", R"({"action":"preload","sessionId":"next","requestId":"T","url":")" + http.url ("/slow.wav") + R"("})", "error" },
        { "cabinet", R"({"action":"cabinet-ir","requestId":"T","url":")" + http.url ("/slow.wav") + R"("})", "request-error" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh engine for each case, so a download left running cannot affect the next case.
        StrictHost s;
        const auto from = s.host.events().size();
        // Taken before the command is written, so the 10 s bound below covers the download start
        // as well as the cancel.
        const auto started = std::chrono::steady_clock::now();
        s.host.writeLine (c.line);
        std::this_thread::sleep_for (300ms);   // the download is under way
        // Taken at once, even while a plain load holds the command thread.
        const auto pong = s.ask (R"({"action":"ping","requestId":"alive"})", "alive", 2s);
        ASSERT_TRUE (pong.has_value()) << "no pong while the download runs";
        s.host.writeLine (R"({"action":"cancel","requestId":"C","target":"T"})");
        // Waits up to 10 s from the command's first event; a download left to finish would take
        // about 20 s.
        const auto cancelled = s.answerTo ("C", from, 10s);
        ASSERT_TRUE (cancelled.has_value());
        EXPECT_LT (std::chrono::steady_clock::now() - started, 10s) << "the 20 s download was not cut short";
        // The exact text: requestId first, and target echoing the cancelled id.
        EXPECT_EQ (cancelled->text, R"({"requestId": "C", "type": "cancelled", "target": "T"})");

        // The target's progress lines also answer "T", so they are excluded. One second is enough,
        // because the target's answer must already precede the cancel's.
        const auto targetIndex = s.host.waitForEvent ([] (const HostEvent& e) { return answers (e, "T") && ! e.is ("loadprogress"); }, 1s, from);
        ASSERT_TRUE (targetIndex.has_value());
        const auto targetAnswer = std::optional<HostEvent> (s.host.events()[*targetIndex]);
        EXPECT_EQ (targetAnswer->type(), c.errorType) << targetAnswer->text;
        EXPECT_EQ (targetAnswer->value["code"].toString(), "cancelled") << targetAnswer->text;
        const auto events = s.host.events();
        // Positions are found by matching the text of the two answers among the events since
        // `from`.
        size_t targetAt = 0, cancelAt = 0;
        for (size_t i = from; i < events.size(); ++i)
        {
            if (events[i].text == targetAnswer->text)
                targetAt = i;
            if (events[i].text == cancelled->text)
                cancelAt = i;
        }
        EXPECT_LT (targetAt, cancelAt) << "the cancelled command answers first";

        // Cancelled once, nothing runs under that id any more.
        const auto again = s.ask (R"({"action":"cancel","requestId":"C2","target":"T"})", "C2");
        ASSERT_TRUE (again.has_value());
        EXPECT_EQ (again->value["code"].toString(), "nothing-to-cancel");
        EXPECT_EQ (s.host.finish (answerTimeout).exitStatus, 0);
    }
}

TEST (Protocol6, QuitIsTakenAtOnceDuringAPlainLoad)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/slow.wav", trickle (20.0));
    StrictHost s;
    // A plain load, which the cancel test shows holds the command thread, of a file that takes
    // about 20 s to arrive.
    s.host.writeLine (R"({"action":"load","sessionId":"s","requestId":"L","url":")" + http.url ("/slow.wav") + R"("})");
    std::this_thread::sleep_for (300ms);
    const auto started = std::chrono::steady_clock::now();
    s.host.writeLine (R"({"action":"quit"})");
    // The process must exit within 5 s of the quit, long before the download would end, and with
    // status 0.
    const auto r = s.host.finish (10s, false);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_LT (std::chrono::steady_clock::now() - started, 5s);
}

TEST (Protocol6, PreloadThenLoadSwitchesWithoutASecondDownload)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/now.wav", { wavOfSeconds (2.0) });
    // 25 ms per piece, about 0.5 s in all.
    http.serve ("/next.wav", trickle (0.5));

    // The opt-in and the plain run must behave alike; even the preloaded answer's text is the same
    // in both.
    for (const bool strict : { true, false })
    {
        SCOPED_TRACE (strict ? "protocol 6" : "without the opt-in");
        // The server's request count accumulates over both rounds, so each round measures from its
        // own starting value.
        const int before = http.requestCount ("/next.wav");
        HostProcess host;
        if (strict)
        {
            host.writeLine (strictHello);
            ASSERT_TRUE (host.waitForType ("hello", answerTimeout).has_value());
        }
        // This load has no requestId; its loaded answer is the single one counted below.
        host.writeLine (R"({"action":"load","sessionId":"now","url":")" + http.url ("/now.wav") + R"("})");
        host.writeLine (R"({"action":"preload","requestId":"p1","sessionId":"next","url":")" + http.url ("/next.wav") + R"("})");
        // No start index is needed, since each round's fresh host sees one preloaded event.
        const auto preloaded = host.waitForType ("preloaded", answerTimeout);
        ASSERT_TRUE (preloaded.has_value());
        const auto answer = host.events()[*preloaded];
        EXPECT_EQ (answer.text, R"({"requestId": "p1", "type": "preloaded", "sessionId": "next", "duration": 2.0, "format": ".wav", "sampleRate": 48000, "channels": 2})");

        // The playing file was not touched meanwhile: no load answer, and "state" went on naming it.
        const auto events = host.events();
        int loads = 0;
        for (const auto& e : events)
        {
            loads += e.is ("loaded") ? 1 : 0;
            if (e.is ("state"))
            {
                EXPECT_EQ (e.value["sessionId"].toString(), "now");
            }
        }
        EXPECT_EQ (loads, 1);

        const auto from = host.events().size();
        const auto asked = std::chrono::steady_clock::now();
        // A load of "next" without a url takes the preloaded file. It must answer within 1 s, and
        // the server must see no further request.
        host.writeLine (R"({"action":"load","sessionId":"next","requestId":"l2"})");
        // Also waits for error, so a failed switch shows its text instead of timing out.
        const auto loaded = host.waitForEvent ([] (const HostEvent& e) { return e.is ("loaded") || e.is ("error"); }, answerTimeout, from);
        ASSERT_TRUE (loaded.has_value());
        EXPECT_LT (std::chrono::steady_clock::now() - asked, 1s);
        const auto switched = host.events()[*loaded];
        EXPECT_TRUE (switched.is ("loaded")) << switched.text;
        EXPECT_EQ (switched.value["sessionId"].toString(), "next");
        EXPECT_EQ (static_cast<double> (switched.value["duration"]), 2.0);
        // Measured against this round's starting count: the preload's request is the only one.
        EXPECT_EQ (http.requestCount ("/next.wav") - before, 1) << "one download for preload and load together";
        EXPECT_EQ (host.finish (answerTimeout).exitStatus, 0);
    }
}

TEST (Protocol6, StateOnDemandAndAtTheChosenCadence)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/song.wav", { wavOfSeconds (2.0) });
    StrictHost s;

    // Asks for a state line every 250 ms while playing and, while paused, only on changes; the
    // answer echoes both settings.
    const auto options = s.ask (R"({"action":"state-options","requestId":"o","intervalMs":250,"whilePaused":"changes"})", "o");
    ASSERT_TRUE (options.has_value());
    EXPECT_EQ (options->text, R"({"requestId": "o", "type": "state-options", "intervalMs": 250, "whilePaused": "changes"})");

    // Each step waits for its own answer, so the counts below start with the file loaded, looped
    // and playing.
    ASSERT_TRUE (s.ask (R"({"action":"load","sessionId":"s","requestId":"l","url":")" + http.url ("/song.wav") + R"("})", "l").has_value());
    ASSERT_TRUE (s.ask (R"({"action":"loop","start":0.5,"end":1.5,"requestId":"lp"})", "lp").has_value());
    ASSERT_TRUE (s.ask (R"({"action":"play","requestId":"p"})", "p").has_value());

    // Counts unsolicited state lines written during `during`. It sleeps the whole span and then
    // reads, and skips lines ending in requestId, so answers to requests are not counted.
    const auto countStates = [&s] (std::chrono::milliseconds during) {
        const auto from = s.host.events().size();
        std::this_thread::sleep_for (during);
        int states = 0;
        const auto events = s.host.events();
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].is ("state") && events[i].memberNames().back() != "requestId")
                ++states;
        return states;
    };
    const int playing = countStates (2000ms);
    // 2000 / 250 gives 8; the range 5 to 10 allows for timer jitter and the offset of the first
    // tick.
    EXPECT_GE (playing, 5) << "about 8 in 2 s at 250 ms";
    EXPECT_LE (playing, 10);

    ASSERT_TRUE (s.ask (R"({"action":"pause","requestId":"ps"})", "ps").has_value());
    std::this_thread::sleep_for (400ms);   // the paused state is written once
    EXPECT_EQ (countStates (1000ms), 0) << "nothing changes while paused";
    ASSERT_TRUE (s.ask (R"({"action":"rate","value":0.5,"requestId":"r"})", "r").has_value());
    // With whilePaused set to changes, the paused rate change must give exactly one state line
    // within the next second.
    EXPECT_EQ (countStates (1000ms), 1) << "one state for the change";

    // The answer has the state shape with requestId last. It reflects the rate set while paused,
    // the earlier loop, and playing false.
    const auto state = s.ask (R"({"action":"get-state","requestId":"g"})", "g");
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ (state->memberNames(), (std::vector<std::string> { "sessionId", "type", "currentTime", "duration", "playing", "rate", "stretchLatency",
                                                                 "volume", "pitch", "looping", "loopStart", "loopEnd", "requestId" }));
    EXPECT_EQ (static_cast<double> (state->value["rate"]), 0.5);
    EXPECT_TRUE (static_cast<bool> (state->value["looping"]));
    EXPECT_EQ (static_cast<double> (state->value["loopEnd"]), 1.5);
    EXPECT_FALSE (static_cast<bool> (state->value["playing"]));
}

// A second engine on the same JACK server gets another client name; each one says which.
TEST (Protocol6Jack, HelloNamesTheJackClientTheServerGave)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning()) << server.error();
    // JACK clients pick their server from JACK_DEFAULT_SERVER, so both engines join this test's
    // server.
    const EnvironmentOverrides environment { { "JACK_DEFAULT_SERVER", server.name() } };

    HostProcess first (environment);
    first.writeLine (strictHello);
    ASSERT_TRUE (first.waitForType ("hello", answerTimeout).has_value());
    // Started only after the first engine's hello, so the first has already taken the base name.
    HostProcess second (environment);
    second.writeLine (strictHello);
    ASSERT_TRUE (second.waitForType ("hello", answerTimeout).has_value());

    const auto firstName = first.events().front().value["jackClientName"].toString();
    const auto secondName = second.events().front().value["jackClientName"].toString();
    // The first engine keeps the base name; the server gives the second a different name that
    // starts with it.
    EXPECT_EQ (firstName, "LarkpinAudioHost");
    EXPECT_TRUE (secondName.startsWith ("LarkpinAudioHost")) << secondName;
    EXPECT_NE (secondName, firstName);
    EXPECT_EQ (first.finish (answerTimeout).exitStatus, 0);
    EXPECT_EQ (second.finish (answerTimeout).exitStatus, 0);
}

} // namespace
} // namespace larkpin::test
