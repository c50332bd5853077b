// Hostile and broken input through the engine binary on a JACK dummy server, while a backing
// track plays and the monitor is on: command lines built to break the parser or to smuggle
// non-finite numbers past the clamps, and files served over loopback HTTP that lie in their
// headers, carry non-finite samples, are cut short, empty, not audio at all, or error answers.
// After each row the engine must answer the next command and what it sends to its outputs
// must be finite and within ±1 (the monitor clamps the mix); at the end a good file must still
// come out sample for sample at rate 1.

#include "support/CraftedWav.h"
#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/Retake.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// Runs the engine as a child process against a private JACK server, through HostileRig, which
// bundles that server, a loopback HTTP server, the engine and a JACK test client with one
// forward-only cursor over the engine's events. Every row first restores a baseline (backing track
// playing, monitor configured), then sends the hostile line or loads the broken file. It then
// proves the engine still answers with a ping and records both outputs to check every sample.
// Answers are awaited in the order commands were sent, because the shared cursor never moves back.
// The monitor is started and fed a sine before the rows, and stopped before the final exact-file
// check.
constexpr auto eventTimeout = 30s;
// Used both to make the test signals and to turn seconds into frame counts, e.g. 0.25 s of
// recording is 12000 frames and the bad samples start at 0.1 × 48000 = 4800.
constexpr int deviceRate = 48000;
// The sine is played into this port, and each command row connects the client's first output to it
// again.
const std::string engineIn1 = "LarkpinAudioHost:in_1";
// Both outputs are recorded for the fault checks; in the final check out_1 and out_2 go to the
// client's inputs 0 and 1 in this order.
const std::vector<std::string> engineOutputs { "LarkpinAudioHost:out_1", "LarkpinAudioHost:out_2" };

// Sent as the options of the first input-start and again in every baseline's input-configure, so a
// hostile configure row never carries over to the next row.
const std::string monitorOn = R"({"tonePreset": "guitar-lead", "monitorLevel": 100, "inputGain": 1})";

// Samples of the recorded outputs that no device should ever be sent.
struct OutputFaults
{
    // NaN and ±Inf samples.
    size_t nonFinite = 0;
    // Finite samples whose magnitude is strictly above 1; exactly ±1 is allowed.
    size_t beyondOne = 0;
    // Smallest bad index in any channel, so it does not say which channel; stays at the maximum
    // when nothing is bad.
    size_t firstBad = std::numeric_limits<size_t>::max();
};

// Walks every sample of every channel. A sample counts in at most one tally, since "beyond" is
// only tested for finite values.
OutputFaults faultsIn (const std::vector<std::vector<float>>& channels)
{
    OutputFaults faults;
    for (const auto& channel : channels)
        for (size_t i = 0; i < channel.size(); ++i)
        {
            const bool nonFinite = ! std::isfinite (channel[i]);
            const bool beyond = ! nonFinite && std::abs (channel[i]) > 1.0f;
            faults.nonFinite += nonFinite ? 1 : 0;
            faults.beyondOne += beyond ? 1 : 0;
            if (nonFinite || beyond)
                faults.firstBad = std::min (faults.firstBad, i);
        }
    return faults;
}

// A 16-bit WAV with a sane format whose RIFF and data sizes claim `dataBytes`.
std::string wavClaimingDataBytes (std::uint32_t dataBytes)
{
    // Starts from a well-formed 48000 Hz, two-channel header and rewrites only its two size
    // fields.
    auto bytes = craftedWav ({ 48000, 2, 4800 });
    // Writes `value` little-endian into four bytes, e.g. 0x80000000 becomes 00 00 00 80.
    const auto put = [&bytes] (size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + (size_t) i] = static_cast<char> ((value >> (8 * i)) & 0xffu);
    };
    // The RIFF size sits at offset 4 and is the data size plus 36. In uint32 this wraps, so
    // 0xFFFFFFF0 + 36 gives a RIFF size of 20.
    put (4, dataBytes + 36u);
    // The data chunk's size follows its four-byte "data" id; this relies on the first "data" in
    // the bytes being that id.
    put (bytes.find ("data") + 4, dataBytes);
    return bytes;
}

// One second of a quiet tone with NaN, +Inf, -Inf and ±1e30 samples in both channels between
// 0.1 s and 0.12 s.
std::string wavWithNonFiniteSamples()
{
    // One second per channel at deviceRate, i.e. 48000 frames each.
    std::vector<float> left ((size_t) deviceRate), right ((size_t) deviceRate);
    for (size_t n = 0; n < left.size(); ++n)
        left[n] = right[n] = 0.2f * (float) std::sin (2.0 * M_PI * 330.0 * (double) n / deviceRate);
    const float bad[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 1.0e30f, -1.0e30f };
    // 40 bad samples, 24 frames apart from frame 4800, so the last left one is at 4800 + 39 × 24 =
    // 5736. The right channel is shifted 3 frames later and two places along the cycle; e.g. for k
    // = 0 the left gets NaN at 4800 and the right gets -Inf at 4803.
    for (size_t k = 0; k < 40; ++k)
    {
        const size_t at = (size_t) (0.1 * deviceRate) + k * 24;
        left[at] = bad[k % 5];
        right[at + 3] = bad[(k + 2) % 5];
    }
    return floatWav (left, right, deviceRate);
}

// Members are built in declaration order: the server comes first because the engine's environment
// and the client both use its name.
struct HostileRig
{
    JackServer server;
    LoopbackHttpServer http;
    // JACK_DEFAULT_SERVER points the engine's JACK connection at this test server instead of the
    // default one.
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    JackTestClient client { server.name(), 1, 2, "larkpin-hostile-client" };
    // Index into the engine's event list. Each next() searches from here and moves past the match,
    // so any unmatched events it passes over are never seen by later waits.
    size_t cursor = 0;
    // Numbers the pings so each has its own requestId, and an answer to an earlier ping can never
    // satisfy a later one.
    int pings = 0;

    ::testing::AssertionResult ready() const
    {
        if (! server.isRunning())
            return ::testing::AssertionFailure() << "JACK: " << server.error();
        if (! http.isRunning())
            return ::testing::AssertionFailure() << "HTTP: " << http.error();
        if (! host.started())
            return ::testing::AssertionFailure() << "engine: " << host.startError();
        if (! client.isOpen())
            return ::testing::AssertionFailure() << "test client did not open";
        return ::testing::AssertionSuccess();
    }

    bool send (const std::string& line) { return host.writeLine (line); }

    // The first event from the cursor on that the predicate accepts; moves the cursor past it.
    std::optional<HostEvent> next (const std::function<bool (const HostEvent&)>& accept)
    {
        // Waits up to eventTimeout; an empty result means nothing matching arrived in that time.
        return host.nextEvent (accept, eventTimeout, cursor);
    }

    std::optional<HostEvent> answerTo (const std::string& requestId)
    {
        // Matches any event type with this requestId; callers check the type themselves.
        return next ([&] (const HostEvent& e) { return e.value.getProperty ("requestId", {}).toString().toStdString() == requestId; });
    }

    // Commands run in order: the answer to a stop for an unknown session comes after every
    // command sent before it has run.
    bool answersTheNextCommand()
    {
        // input-stop on a session that does not exist must be refused with a request-error.
        // Receiving that answer proves the engine is alive and has run everything sent before it.
        const auto id = "ping-" + std::to_string (++pings);
        if (! send (R"({"action":"input-stop","sessionId":"no-such-session","requestId":")" + id + "\"}"))
            return false;
        const auto answer = answerTo (id);
        // Any other answer, or none within the timeout, counts as the engine not answering.
        return answer.has_value() && answer->is ("request-error");
    }

    // The events of a load: "loaded" or "error" for the session.
    std::optional<HostEvent> loadAnswer (const std::string& sessionId, const std::string& url)
    {
        // The session id and URL are spliced into the line without escaping, so callers pass only
        // plain ids and loopback URLs.
        if (! send (R"({"action":"load","sessionId":")" + sessionId + R"(","url":")" + url + "\"}"))
            return std::nullopt;
        // Matches on the session id, so events of other sessions between here and the answer are
        // skipped.
        return next ([&] (const HostEvent& e) {
            return (e.is ("loaded") || e.is ("error")) && e.value.getProperty ("sessionId", {}).toString().toStdString() == sessionId;
        });
    }

    std::vector<std::vector<float>> recordOutputs (double seconds)
    {
        // Frame count is seconds × 48000, e.g. 0.25 s gives 12000 frames, with 20 s to finish;
        // expectCleanOutputs treats anything but two channels as a failed recording.
        return client.record (engineOutputs, (size_t) (seconds * deviceRate), 20s);
    }
};

// `name` labels the row in SCOPED_TRACE; `line` is sent to the engine as it is.
struct CommandRow
{
    std::string name;
    std::string line;
};

std::vector<CommandRow> hostileCommandLines()
{
    // 200000 unclosed array openings: nesting far deeper than any sane command.
    const std::string bomb (200000, '[');
    std::string objectBomb;
    // 50000 unclosed `{"a":` levels, 250000 bytes in all.
    for (int i = 0; i < 50000; ++i)
        objectBomb += "{\"a\":";

    // Numbers given as strings, in single quotes, or as literals beyond the double range (1e400
    // exceeds about 1.8e308), so each one can only come out as NaN, infinity or a refusal.
    std::vector<CommandRow> rows {
        { "seek \"nan\"", R"({"action":"seek","value":"nan"})" },
        { "seek \"inf\"", R"({"action":"seek","value":"inf"})" },
        { "seek 1e400", R"({"action":"seek","value":1e400})" },
        { "seek \"-Infinity\"", R"({"action":"seek","value":"-Infinity"})" },
        { "rate \"nan\"", R"({"action":"rate","value":"nan"})" },
        { "rate 'INF'", R"({"action":"rate","value":'INF'})" },
        { "rate -1e400", R"({"action":"rate","value":-1e400})" },
        { "volume \"NaN\"", R"({"action":"volume","value":"NaN"})" },
        { "volume \"+inf\"", R"({"action":"volume","value":"+inf"})" },
        { "volume 1e400", R"({"action":"volume","value":1e400})" },
    };

    // Each of the 4 options gets each of the 4 values on its own, 16 rows in all, all against the
    // monitor session.
    const char* const nonFinite[] { "\"nan\"", "\"inf\"", "\"-Infinity\"", "1e400" };
    for (const char* option : { "inputGain", "monitorLevel", "pitchToleranceCents", "chordHitRatio" })
        for (const char* value : nonFinite)
            rows.push_back ({ std::string ("input-configure ") + option + " " + value, R"({"action":"input-configure","sessionId":"monitor","options":{")"
                                                     + std::string (option) + "\":" + value + "}}" });
    rows.push_back ({ "input-configure, every option at once",
                      R"({"action":"input-configure","sessionId":"monitor","options":{"inputGain":"nan","monitorLevel":"inf","pitchToleranceCents":'NaN',"chordHitRatio":-1e400,"outputChannel":1e400,"channel":"nan"}})" });
    rows.push_back ({ "non-finite pitch context and chord notes",
                      R"({"action":"input-configure","sessionId":"monitor","options":{"pitchContext":{"centOffset":"nan","capo":1e400,"stringCount":"inf","tuning":[1e400,"nan"]},"chordJobs":[{"key":"k","notes":[{"s":1,"f":"nan","bn":"inf","sl":1e400},{"s":1e400,"f":-1e400}]}]}})" });
    // input-start on the monitor session that is already running; connect() after each row
    // restores the sine's input link.
    rows.push_back ({ "input-start again with every option non-finite",
                      R"({"action":"input-start","requestId":"restart","sessionId":"monitor","options":{"inputGain":"nan","monitorLevel":"inf","pitchToleranceCents":1e400,"chordHitRatio":"-inf","outputChannel":"nan","channel":1e400,"tonePreset":"guitar-lead"}})" });
    rows.push_back ({ "output-device with outputChannel 1e400",
                      R"({"action":"output-device","requestId":"od","options":{"outputChannel":1e400}})" });

    // Quote and escape tricks placed before a bracket run, so a nesting check that reads quotes
    // differently from the parser would count the brackets wrongly.
    const std::vector<CommandRow> structural {
        { "single-quoted string holding a double quote, then 200000 '['", "{\"a\":'\"',\"b\":" + bomb },
        { "escaped single quote then a double quote, then 200000 '['", "{\"a\":'\\'\"',\"b\":" + bomb },
        { "escaped double quote inside a single-quoted string, then 200000 '['", "{\"a\":'\\\"', \"b\":" + bomb },
        { "a quote as the first digit of a negative number, then 200000 '['", "[-\" ," + bomb },
        { "200000 '['", bomb },
        { "50000 nested objects", objectBomb },
        { "a line ending after '-'", "{\"action\":\"seek\",\"value\":-" },
        { "a 2 MiB line", R"({"action":"rate","value":0.5,"pad":")" + std::string (2 << 20, ' ') + "\"}" },
        { "invalid UTF-8", "\xff\xfe{\"action\":\"\xc0\x80play\"}\x80" },
        { "NUL bytes", std::string ("{\"action\":\"pause\0\"}\0\0", 20) },
        { "ids given as object and array", R"({"action":"input-stop","requestId":{"a":1},"sessionId":[1,"x"]})" },
        { "empty line", "" },
        { "white space only", " \t \r" },
    };
    // The structural rows run after all the value rows.
    rows.insert (rows.end(), structural.begin(), structural.end());
    return rows;
}

// `either` marks files where both answers are accepted; those rows only check that the engine
// survives and its outputs stay clean.
enum class Outcome { error, loaded, either };

struct FileRow
{
    const char* name;
    HttpResource resource;
    Outcome outcome;
    // Sent as the rate before playing, only when the file loads.
    double playRate = 1.0;   // when it loads
};

std::vector<FileRow> brokenFiles()
{
    // 24000 frames, half a second at 48000 Hz, used both whole and cut short below.
    const auto good = floatWav (distinctSamples (24000).left, distinctSamples (24000).right, deviceRate);
    const std::string html = "<!DOCTYPE html>\n<html><head><title>Not Found</title></head><body><h1>Sorry</h1></body></html>\n";

    HttpResource notFound { html };
    notFound.status = 404;
    HttpResource serverError { html };
    serverError.status = 500;
    // The announced length is the full file while only its first third is sent, so the transfer
    // ends early.
    HttpResource cutTransfer { good };
    cutTransfer.announcedLength = (long long) good.size();
    cutTransfer.body = good.substr (0, good.size() / 3);

    return {
        { "header claims 2147483647 Hz", { craftedWav ({ 2147483647u, 2, 4800 }) }, Outcome::error },
        { "header claims 1000 channels", { craftedWav ({ 48000, 1000, 48 }) }, Outcome::error },
        { "header claims no channels", { craftedWav ({ 48000, 0, 4800 }) }, Outcome::error },
        { "header claims 500 Hz", { craftedWav ({ 500, 2, 4800 }) }, Outcome::error },
        { "data size 0xFFFFFFF0", { wavClaimingDataBytes (0xFFFFFFF0u) }, Outcome::either },
        { "data size 0x80000000 (negative as a signed size)", { wavClaimingDataBytes (0x80000000u) }, Outcome::either },
        { "float samples NaN, Inf and 1e30, at rate 0.75", { wavWithNonFiniteSamples() }, Outcome::loaded, 0.75 },
        { "float samples NaN, Inf and 1e30, at rate 1", { wavWithNonFiniteSamples() }, Outcome::loaded, 1.0 },
        { "file cut after a third, header unchanged", { good.substr (0, good.size() / 3) }, Outcome::either },
        { "transfer ends before its announced length", cutTransfer, Outcome::error },
        { "empty file", { std::string() }, Outcome::error },
        { "an HTML page named .wav", { html }, Outcome::error },
        { "404 answer", notFound, Outcome::error },
        { "500 answer", serverError, Outcome::error },
    };
}

// The backing track plays, at rate 1 and full volume, with the monitor at its baseline.
void restoreBaseline (HostileRig& rig, bool& backingLoaded)
{
    if (! backingLoaded)
    {
        const auto answer = rig.loadAnswer ("backing", rig.http.url ("/backing.wav"));
        // A fatal assertion here leaves only this helper, not the test; backingLoaded then stays
        // false, so the next baseline tries the load again.
        ASSERT_TRUE (answer.has_value() && answer->is ("loaded")) << (answer ? answer->text : "no answer");
        backingLoaded = true;
    }
    // These are sent without waiting for answers; the ping that follows each row shows they have
    // run.
    ASSERT_TRUE (rig.send (R"({"action":"rate","value":1})"));
    ASSERT_TRUE (rig.send (R"({"action":"volume","value":1})"));
    ASSERT_TRUE (rig.send (R"({"action":"seek","value":2})"));
    ASSERT_TRUE (rig.send (R"({"action":"play"})"));
    // The monitor is set last so its options replace whatever the previous row configured.
    ASSERT_TRUE (rig.send (R"({"action":"input-configure","sessionId":"monitor","options":)" + monitorOn + "}"));
}

void expectCleanOutputs (HostileRig& rig, double seconds)
{
    const auto recorded = rig.recordOutputs (seconds);
    // Returns from this helper only; the fault checks need both channels.
    ASSERT_EQ (recorded.size(), 2u) << "recording failed";
    const auto faults = faultsIn (recorded);
    EXPECT_EQ (faults.nonFinite, 0u) << "first bad sample at " << faults.firstBad;
    EXPECT_EQ (faults.beyondOne, 0u) << "first bad sample at " << faults.firstBad;
}

// Every playback number the engine reported is a number, never null.
void expectNoNullNumbers (const std::vector<HostEvent>& events)
{
    // Non-finite doubles are written as null, and a null member reads back as void, so this
    // catches any non-finite value that reached a playback event, as well as a missing member.
    for (const auto& e : events)
    {
        const bool playbackState = e.is ("play") || e.is ("pause") || e.is ("seeked") || e.is ("ratechange")
                                || e.is ("volumechange") || e.is ("state") || e.is ("ended");
        std::vector<const char*> numbers;
        if (playbackState)
            numbers = { "currentTime", "duration", "rate", "stretchLatency", "volume" };
        else if (e.is ("loaded"))
            numbers = { "duration", "latency" };
        for (const char* member : numbers)
        {
            EXPECT_FALSE (e.value.getProperty (member, {}).isVoid()) << e.text;
        }
    }
}

TEST (HostileInput, BadLinesAndBrokenFilesWhilePlayingAndMonitoring)
{
    HostileRig rig;
    ASSERT_TRUE (rig.ready());
    // LARKPIN_DATA_DIR must be defined when the test is built; the track is served at a fixed path
    // for every reload.
    ASSERT_TRUE (rig.http.serveFile ("/backing.wav", std::string (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.wav"));

    // The monitor: a loud sine into the engine's input through the heaviest preset.
    ASSERT_TRUE (rig.send (R"({"action":"input-start","requestId":"start","sessionId":"monitor","options":)" + monitorOn + "}"));
    const auto started = rig.answerTo ("start");
    ASSERT_TRUE (started.has_value() && started->is ("input-started")) << (started ? started->text : "no answer");
    // Waits until the engine's input port exists before playing into it.
    ASSERT_TRUE (rig.client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 10s));
    // One second of 220 Hz at amplitude 0.8, a loud but unclipped input.
    std::vector<float> sine ((size_t) deviceRate);
    for (size_t n = 0; n < sine.size(); ++n)
        sine[n] = 0.8f * (float) std::sin (2.0 * M_PI * 220.0 * (double) n / deviceRate);
    ASSERT_TRUE (rig.client.play ({ engineIn1 }, { sine }, true));

    bool backingLoaded = false;
    // Every row starts from the same baseline, so damage from one row cannot hide in the next.
    for (const auto& row : hostileCommandLines())
    {
        SCOPED_TRACE (row.name);
        restoreBaseline (rig, backingLoaded);
        ASSERT_TRUE (rig.send (row.line));
        ASSERT_TRUE (rig.answersTheNextCommand()) << "the engine no longer answers";
        EXPECT_TRUE (rig.client.connect (rig.client.outputPortName (0), engineIn1));   // kept when the input restarts
        expectCleanOutputs (rig, 0.25);
    }

    // Gives each file its own path and session id, so a late event from an earlier load cannot
    // match this row's loadAnswer.
    int fileIndex = 0;
    for (const auto& row : brokenFiles())
    {
        SCOPED_TRACE (row.name);
        restoreBaseline (rig, backingLoaded);
        const auto path = "/broken-" + std::to_string (++fileIndex) + ".wav";
        rig.http.serve (path, row.resource);
        const auto sessionId = "broken-" + std::to_string (fileIndex);
        const auto answer = rig.loadAnswer (sessionId, rig.http.url (path));
        ASSERT_TRUE (answer.has_value()) << "no answer to the load";
        backingLoaded = false;   // a load replaces the backing track, whatever its outcome
        // For `either` rows any answer passes; only what follows is checked.
        if (row.outcome != Outcome::either)
        {
            EXPECT_TRUE (answer->is (row.outcome == Outcome::error ? "error" : "loaded")) << answer->text;
        }

        if (answer->is ("loaded"))
        {
            // std::to_string writes e.g. 0.75 as "0.750000", which is still a valid JSON number.
            ASSERT_TRUE (rig.send (R"({"action":"rate","value":)" + std::to_string (row.playRate) + "}"));
            ASSERT_TRUE (rig.send (R"({"action":"play"})"));
            ASSERT_TRUE (rig.answersTheNextCommand()) << "the engine no longer answers";
            expectCleanOutputs (rig, 1.0);   // through the bad samples and 0.5 s past them
        }
        else
        {
            // After a refused load the backing track is gone, so restoreBaseline loads it again;
            // the second ping makes sure that reload and the baseline commands have run before the
            // recording.
            ASSERT_TRUE (rig.answersTheNextCommand()) << "the engine no longer answers";
            restoreBaseline (rig, backingLoaded);
            ASSERT_TRUE (rig.answersTheNextCommand());
            expectCleanOutputs (rig, 0.25);
        }
    }

    // Without the monitor, a good file still comes out sample for sample at rate 1.
    ASSERT_TRUE (rig.send (R"({"action":"input-stop","requestId":"stop","sessionId":"monitor"})"));
    const auto stopped = rig.answerTo ("stop");
    ASSERT_TRUE (stopped.has_value() && stopped->is ("input-stopped"));
    rig.client.stop();
    ASSERT_TRUE (rig.client.preparePlayback ({}));

    // Half a second of file inside a 2 s (96000-frame) recording leaves 1.5 s for the start delay.
    constexpr int frames = 24000;
    const auto signal = distinctSamples (frames);
    rig.http.serve ("/exact.wav", { floatWav (signal.left, signal.right, deviceRate) });
    ASSERT_TRUE (rig.send (R"({"action":"rate","value":1})"));
    ASSERT_TRUE (rig.send (R"({"action":"volume","value":1})"));
    const auto loaded = rig.loadAnswer ("exact", rig.http.url ("/exact.wav"));
    ASSERT_TRUE (loaded.has_value() && loaded->is ("loaded")) << (loaded ? loaded->text : "no answer");

    for (size_t i = 0; i < engineOutputs.size(); ++i)
        ASSERT_TRUE (rig.client.connect (engineOutputs[i], rig.client.inputPortName ((int) i)));
    int takes = 0;
    // `takes` counts the calls, so only later takes seek back to 0; the first plays the freshly
    // loaded file from its start. Any failed step gives an empty result.
    const auto recorded = retake (rig.client, [&]() -> std::vector<std::vector<float>>
    {
        if (takes++ > 0 && ! rig.send (R"({"action":"seek","value":0})"))   // again from the file's start
            return {};
        std::this_thread::sleep_for (50ms);
        if (! rig.client.prepareRecording ((size_t) (2.0 * deviceRate)))
            return {};
        rig.client.start();
        if (! rig.send (R"({"action":"play"})") || ! rig.client.waitForRecording (20s))
            return {};
        return rig.client.recording();
    });
    ASSERT_EQ (recorded.size(), 2u) << "recording failed";
    const auto& left = recorded[0];
    const auto& right = recorded[1];
    // The file is aligned by its first non-zero left sample, so this relies on signal.left[0]
    // being non-zero. An all-zero recording gives start = size, and the next assertion then fails.
    const auto start = (size_t) (std::find_if (left.begin(), left.end(), [] (float s) { return s != 0.0f; }) - left.begin());
    ASSERT_LE (start + frames, left.size()) << "the file did not come out whole within the recording";
    size_t mismatches = 0;
    // Every recorded frame is checked with exact float equality: silence before and after the
    // file, and the file itself sample for sample.
    for (size_t i = 0; i < left.size(); ++i)
    {
        const bool inFile = i >= start && i < start + frames;
        const float expectedLeft = inFile ? signal.left[i - start] : 0.0f;
        const float expectedRight = inFile ? signal.right[i - start] : 0.0f;
        // Only the first 5 mismatches are reported, but every one is counted, because the
        // increment runs only for mismatching frames.
        if ((left[i] != expectedLeft || right[i] != expectedRight) && mismatches++ < 5)
            ADD_FAILURE() << "recorded sample " << i << ": " << left[i] << ", " << right[i]
                          << " instead of " << expectedLeft << ", " << expectedRight;
    }
    EXPECT_EQ (mismatches, 0u);

    // Checks every event of the whole run, including those the cursor passed over.
    expectNoNullNumbers (rig.host.events());
    ASSERT_TRUE (rig.send (R"({"action":"quit"})"));
    // A clean quit means the process exited on its own with status 0, no signal and nothing on
    // stderr.
    const auto r = rig.host.finish (eventTimeout, false);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.termSignal, 0);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (r.stderrText, "");
}

} // namespace
} // namespace larkpin::test
