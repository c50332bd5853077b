// The backing track end to end, on real parts: the engine binary on a JACK dummy server,
// files downloaded over HTTP from a loopback server in the test, and the engine's output
// ports recorded by a test JACK client. What is heard is checked against the file's own
// samples or against an independent frequency estimate; what is reported is checked against
// the events' documented members, their order, and the times at which they arrive.

#include "support/CraftedWav.h"
#include "support/TestAudio.h"
#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/Retake.h"
#include "support/ToneMeasurement.h"
#include "support/PrivateTempFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <memory>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto eventTimeout = 30s;
constexpr double deviceRate = 48000.0;
const std::string engineClient = "LarkpinAudioHost";

// ---------------------------------------------------------------------------------------------
// Test audio

// 16-bit AIFF bytes, written by the framework's AIFF writer.
std::string aiff16 (const std::vector<float>& left, const std::vector<float>& right, int sampleRate)
{
    juce::MemoryBlock block;
    {
        juce::AiffAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (new juce::MemoryOutputStream (block, false), sampleRate, 2, 16, {}, 0));
        if (writer == nullptr)
            return {};
        const float* channels[] = { left.data(), right.data() };
        writer->writeFromFloatArrays (channels, 2, (int) left.size());
    }
    return std::string ((const char*) block.getData(), block.getSize());
}

StereoSignal steadyTone (double frequency, double seconds)
{
    const int frames = (int) (seconds * deviceRate);
    StereoSignal s { std::vector<float> ((size_t) frames), std::vector<float> ((size_t) frames) };
    for (int n = 0; n < frames; ++n)
        s.left[(size_t) n] = s.right[(size_t) n] = 0.5f * (float) std::sin (2.0 * M_PI * frequency * n / deviceRate);
    return s;
}

// ---------------------------------------------------------------------------------------------
// Independent measurements

double median (std::vector<double> v);

// Slope of y over x, the median of the slopes between every two points (Theil–Sen): an event
// that reached the test late on a busy machine moves one point, not the slope. With `segments`,
// only two points of the same segment (a stretch of playing between two seeks) make a pair.
double slope (const std::vector<double>& x, const std::vector<double>& y, const std::vector<int>& segments = {})
{
    std::vector<double> slopes;
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = i + 1; j < x.size(); ++j)
            if (x[j] != x[i] && (segments.empty() || segments[i] == segments[j]))
                slopes.push_back ((y[j] - y[i]) / (x[j] - x[i]));
    return median (slopes);
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// ---------------------------------------------------------------------------------------------
// Events

double number (const HostEvent& e, const char* member) { return static_cast<double> (e.value.getProperty (member, -1.0e9)); }
std::string text (const HostEvent& e, const char* member) { return e.value.getProperty (member, {}).toString().toStdString(); }

const std::vector<std::string> playbackStateMembers { "sessionId", "type", "currentTime", "duration", "playing",
                                                      "rate", "stretchLatency", "volume" };

bool isPlaybackState (const HostEvent& e)
{
    for (const char* type : { "play", "pause", "seeked", "ratechange", "volumechange", "state", "ended" })
        if (e.is (type))
            return true;
    return false;
}

// Every playback event carries exactly its documented members, in their documented order, with
// their JSON types.
void expectPlaybackEventShapes (const std::vector<HostEvent>& events)
{
    for (const auto& e : events)
    {
        SCOPED_TRACE (e.text);
        if (isPlaybackState (e))
        {
            EXPECT_EQ (e.memberNames(), playbackStateMembers);
            EXPECT_TRUE (e.value.getProperty ("playing", {}).isBool());
            for (const char* member : { "currentTime", "duration", "rate", "stretchLatency", "volume" })
            {
                const auto value = e.value.getProperty (member, {});
                EXPECT_TRUE (value.isDouble() || value.isInt() || value.isInt64()) << member;
            }
        }
        else if (e.is ("pitchchange"))
        {
            auto members = playbackStateMembers;
            members.push_back ("pitch");
            EXPECT_EQ (e.memberNames(), members);
            EXPECT_TRUE (e.value.getProperty ("pitch", {}).isDouble());
        }
        else if (e.is ("loopchange"))
        {
            EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "looping", "loopStart", "loopEnd" }));
            EXPECT_TRUE (e.value.getProperty ("looping", {}).isBool());
            EXPECT_TRUE (e.value.getProperty ("loopStart", {}).isDouble());
            EXPECT_TRUE (e.value.getProperty ("loopEnd", {}).isDouble());
        }
        else if (e.is ("loaded"))
        {
            // A background load's answer says more.
            if (e.value.hasProperty ("format"))
                EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "duration", "latency", "format",
                                                                         "sampleRate", "channels" }));
            else
                EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "duration", "latency" }));
        }
        else if (e.is ("error"))
        {
            if (e.value.hasProperty ("code"))
                EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "message", "code", "httpStatus" }));
            else
                EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "message" }));
        }
        else if (e.is ("loadprogress"))
        {
            EXPECT_EQ (e.memberNames(), (std::vector<std::string> { "sessionId", "type", "receivedBytes", "totalBytes" }));
        }
    }
}

struct TimedEvent
{
    HostEvent event;
    Clock::time_point at;
};

// ---------------------------------------------------------------------------------------------
// The rig: JACK server, HTTP server, engine, recording client

struct EngineRig
{
    explicit EngineRig (int deviceOutputs = 2)
        : server ([&] { JackServerOptions o; o.outputs = deviceOutputs; return o; }()),
          host ({ { "JACK_DEFAULT_SERVER", server.name() }, { "TMPDIR", temp.path().getFullPathName().toStdString() } })
    {
    }

    // Checks that everything started; the engine's start-up is over once it answered a command.
    ::testing::AssertionResult ready()
    {
        if (! server.isRunning())
            return ::testing::AssertionFailure() << "JACK: " << server.error();
        if (! http.isRunning())
            return ::testing::AssertionFailure() << "HTTP: " << http.error();
        if (! temp.isReady())
            return ::testing::AssertionFailure() << "no private temporary folder";
        if (! host.started())
            return ::testing::AssertionFailure() << "engine: " << host.startError();
        recorder = std::make_unique<JackTestClient> (server.name(), 0, 4, "larkpin-e2e-recorder");
        if (! recorder->isOpen())
            return ::testing::AssertionFailure() << "recording client did not open";
        return ::testing::AssertionSuccess();
    }

    void send (const std::string& line)
    {
        ASSERT_TRUE (host.writeLine (line)) << line;
    }

    // The first event of the type at index `next` or later; moves `next` past it.
    std::optional<HostEvent> next (const char* type)
    {
        return host.nextEvent ([type] (const HostEvent& e) { return e.is (type); }, eventTimeout, cursor);
    }

    // Every event from the cursor on, each stamped when the test saw it, for `span` or until
    // `until` accepts one.
    std::vector<TimedEvent> collect (Clock::duration span, const std::function<bool (const HostEvent&)>& until = {})
    {
        std::vector<TimedEvent> seen;
        const auto deadline = Clock::now() + span;
        while (Clock::now() < deadline)
        {
            HostEvent captured;
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now());
            const auto index = host.waitForEvent ([&] (const HostEvent& e) { captured = e; return true; },
                                                  std::max (remaining, 1ms), cursor);
            if (! index)
                break;
            cursor = *index + 1;
            seen.push_back ({ captured, Clock::now() });
            if (until && until (captured))
                break;
        }
        return seen;
    }

    // Every event until a "state" shows the file past `seconds` (or 10 s went by).
    std::vector<TimedEvent> collectUntilPast (double seconds)
    {
        return collect (10s, [seconds] (const HostEvent& e) { return e.is ("state") && number (e, "currentTime") > seconds; });
    }

    // Connects the engine's output ports to the recorder and records `seconds` from the next
    // cycle on; waitForRecording() ends it.
    void startRecording (int ports, double seconds)
    {
        for (int i = 0; i < ports; ++i)
            ASSERT_TRUE (recorder->connect (engineClient + ":out_" + std::to_string (i + 1), recorder->inputPortName (i)));
        const auto cycles = recorder->cycles();
        const auto deadline = Clock::now() + 10s;
        while (recorder->cycles() < cycles + 3 && Clock::now() < deadline)
            std::this_thread::sleep_for (2ms);
        ASSERT_TRUE (recorder->prepareRecording ((size_t) (seconds * deviceRate)));
        recorder->start();
    }

    std::vector<std::vector<float>> waitForRecording()
    {
        EXPECT_TRUE (recorder->waitForRecording (60s)) << "the recording did not fill in time";
        return recorder->recording();
    }

    void quitCleanly()
    {
        expectPlaybackEventShapes (host.events());
        host.writeLine (R"({"action":"quit"})");
        const auto r = host.finish (eventTimeout, false);
        EXPECT_TRUE (r.exited);
        EXPECT_EQ (r.exitStatus, 0);
        EXPECT_EQ (r.stderrText, "");
    }

    std::string load (const std::string& sessionId, const std::string& url)
    {
        return R"({"action":"load","sessionId":")" + sessionId + R"(","url":")" + url + R"("})";
    }

    // Serves a steady tone as a 48 kHz float WAV at `path`, loads it and waits for "loaded".
    ::testing::AssertionResult loadTone (const std::string& sessionId, const std::string& path, double hz, double seconds)
    {
        const auto tone = steadyTone (hz, seconds);
        http.serve (path, { floatWav (tone.left, tone.right, 48000) });
        send (load (sessionId, http.url (path)));
        if (! next ("loaded").has_value())
            return ::testing::AssertionFailure() << "no loaded for " << path;
        return ::testing::AssertionSuccess();
    }

    std::string backgroundLoad (const std::string& sessionId, const std::string& url)
    {
        return R"({"action":"load","sessionId":")" + sessionId + R"(","url":")" + url + R"(","background":true})";
    }

    PrivateTempFolder temp;   // the engine's temporary folder
    JackServer server;
    LoopbackHttpServer http;
    HostProcess host;
    std::unique_ptr<JackTestClient> recorder;
    size_t cursor = 0;
};

std::string numberCommand (const char* action, double value)
{
    std::ostringstream s;
    s.precision (17);
    s << R"({"action":")" << action << R"(","value":)" << value << "}";
    return s.str();
}

// ---------------------------------------------------------------------------------------------
// Tests

// The measurement the pitch test relies on: on a synthetic tone with a little noise it resolves
// offsets well below the 1-cent tolerance.
TEST (PitchMeasurement, ResolvesHundredthsOfACent)
{
    std::uint32_t state = 99u;
    for (double offsetCents : { -0.5, 0.3, 0.9 })
    {
        const double f = 441.0 * std::pow (2.0, offsetCents / 1200.0);
        std::vector<float> x ((size_t) (2.0 * deviceRate));
        for (size_t n = 0; n < x.size(); ++n)
        {
            state = state * 1664525u + 1013904223u;
            const double noise = ((double) (state >> 8) / 16777216.0 - 0.5) * 0.02;
            x[n] = (float) (0.35 * std::sin (2.0 * M_PI * f * (double) n / deviceRate + 0.7) + noise);
        }
        const double measured = 1200.0 * std::log2 (dominantFrequency (x, 441.0, deviceRate) / 441.0);
        EXPECT_NEAR (measured, offsetCents, 0.02);
    }
}

// At rate 1 a 48 kHz file reaches the chosen output pair sample for sample (times the volume,
// which is exact for powers of two); every other output stays silent.
TEST (PlaybackEndToEnd, RateOneIsSampleExactOnTheChosenOutputPair)
{
    struct Case { const char* name; int deviceOutputs; int outputChannel; double volume; bool pitchThereAndBack = false; };
    const Case cases[] = {
        { "first pair of a stereo device", 2, -1, 1.0 },
        { "outputs 3 and 4 of a four-output device", 4, 2, 1.0 },
        { "volume 0.5", 2, -1, 0.5 },
        { "volume 0.25 on outputs 3 and 4", 4, 2, 0.25 },
        { "pitch +5 and back to 0 before the load", 2, -1, 1.0, true },
    };

    constexpr int frames = 48000;
    const auto signal = distinctSamples (frames);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EngineRig rig (c.deviceOutputs);
        ASSERT_TRUE (rig.ready());
        rig.http.serve ("/exact.wav", { floatWav (signal.left, signal.right, 48000) });

        if (c.outputChannel >= 0)
        {
            rig.send (R"({"action":"output-device","requestId":"out","options":{"outputChannel":)"
                      + std::to_string (c.outputChannel) + "}}");
            const auto selected = rig.next ("output-device-selected");
            ASSERT_TRUE (selected.has_value()) << "no answer to output-device";
        }
        if (c.volume != 1.0)
        {
            rig.send (numberCommand ("volume", c.volume));
            ASSERT_TRUE (rig.next ("volumechange").has_value());
        }

        if (c.pitchThereAndBack)
        {
            for (double semitones : { 5.0, 0.0 })
            {
                rig.send (numberCommand ("pitch", semitones));
                const auto change = rig.next ("pitchchange");
                ASSERT_TRUE (change.has_value());
                EXPECT_EQ (number (*change, "pitch"), semitones);
            }
        }

        rig.send (rig.load ("exact", rig.http.url ("/exact.wav")));
        const auto loaded = rig.next ("loaded");
        ASSERT_TRUE (loaded.has_value());
        EXPECT_EQ (text (*loaded, "sessionId"), "exact");
        EXPECT_DOUBLE_EQ (number (*loaded, "duration"), 1.0);
        EXPECT_GE (number (*loaded, "latency"), 0.0);

        int takes = 0;
        const auto recorded = retake (*rig.recorder, [&]
        {
            if (takes++ > 0)
            {
                rig.send (numberCommand ("seek", 0.0));   // again from the file's start
                EXPECT_TRUE (rig.next ("seeked").has_value());
            }
            rig.startRecording (c.deviceOutputs, 4.0);
            rig.send (R"({"action":"play"})");
            return rig.waitForRecording();
        });
        ASSERT_EQ (recorded.size(), 4u);

        const int first = std::max (0, c.outputChannel);
        const auto& left = recorded[(size_t) first];
        const auto& right = recorded[(size_t) first + 1];
        const auto start = (size_t) (std::find_if (left.begin(), left.end(), [] (float s) { return s != 0.0f; }) - left.begin());
        ASSERT_LE (start + frames, left.size()) << "the file did not come out whole within the recording";

        // When every take ran across a disturbance of the server, the last is judged all the same,
        // except for the few cycles around the ones the recorder saw disturbed: what it recorded
        // there is the server's, not the engine's. The rest must still be exact and in place.
        const auto disturbed = rig.recorder->disturbedMask (left.size());

        const auto volume = (float) c.volume;
        size_t mismatches = 0, forgiven = 0;
        for (size_t i = 0; i < left.size(); ++i)
        {
            const bool inFile = i >= start && i < start + frames;
            const float expectedLeft = inFile ? signal.left[i - start] * volume : 0.0f;
            const float expectedRight = inFile ? signal.right[i - start] * volume : 0.0f;
            if (left[i] != expectedLeft || right[i] != expectedRight)
            {
                if (disturbed[i])
                {
                    ++forgiven;
                    continue;
                }
                if (mismatches++ < 5)
                {
                    ADD_FAILURE() << "recorded sample " << i << " (file sample " << (long) i - (long) start << "): "
                                  << left[i] << ", " << right[i] << " instead of " << expectedLeft << ", " << expectedRight;
                }
            }
        }
        EXPECT_EQ (mismatches, 0u);
        if (forgiven > 0)
        {
            std::cout << "[ note     ] " << forgiven << " samples not judged, around "
                      << rig.recorder->disturbedRecordPositions().size() << " disturbed cycles of the last take" << std::endl;
        }

        for (int ch = 0; ch < c.deviceOutputs; ++ch)
            if (ch != first && ch != first + 1)
            {
                EXPECT_EQ (rms (recorded[(size_t) ch]), 0.0) << "output " << ch + 1 << " must stay silent";
            }

        // At rate 1 nothing is stretched: no latency is reported.
        const auto state = rig.next ("state");
        ASSERT_TRUE (state.has_value());
        EXPECT_EQ (number (*state, "rate"), 1.0);
        EXPECT_EQ (number (*state, "stretchLatency"), 0.0);
        EXPECT_DOUBLE_EQ (number (*state, "volume"), c.volume);

        rig.quitCleanly();
    }
}

// At rates other than 1 a steady tone keeps its pitch, the file advances at the rate, and the
// reported stretch latency is the engine's 2880 input plus 2880 output samples in file time.
TEST (PlaybackEndToEnd, StretchedToneKeepsItsPitchAndTheFileAdvancesAtTheRate)
{
    constexpr double toneHz = 441.0;
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (toneHz, 20.0);
    rig.http.serve ("/tone.wav", { floatWav (tone.left, tone.right, 48000) });
    rig.send (rig.load ("tone", rig.http.url ("/tone.wav")));
    ASSERT_TRUE (rig.next ("loaded").has_value());

    for (double rate : { 0.5, 0.75, 1.5 })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate));
        rig.send (numberCommand ("rate", rate));
        const auto change = rig.next ("ratechange");
        ASSERT_TRUE (change.has_value());
        EXPECT_EQ (number (*change, "rate"), rate);
        rig.send (numberCommand ("seek", 0.0));
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());

        // Past the engine's start-up latency and fade-in.
        const auto settled = rig.collectUntilPast (0.3);
        ASSERT_FALSE (settled.empty());
        ASSERT_GT (number (settled.back().event, "currentTime"), 0.3);

        constexpr double recordSeconds = 2.2;
        std::vector<TimedEvent> during;
        // The advance is judged against the clock: a take in which the server fell behind is
        // taken again, from the file's start, so that the tone never runs out.
        int takes = 0;
        const auto recorded = retake (*rig.recorder, [&]
        {
            if (takes++ > 0)
            {
                rig.send (numberCommand ("seek", 0.0));
                EXPECT_TRUE (rig.next ("seeked").has_value());
                rig.collectUntilPast (0.3);
            }
            rig.startRecording (1, recordSeconds);
            during = rig.collect (std::chrono::milliseconds ((int) (recordSeconds * 1000)));
            return rig.waitForRecording();
        }, Measures::timing);
        rig.send (R"({"action":"pause"})");
        ASSERT_TRUE (rig.next ("pause").has_value());

        // Pitch over the last 2 s of the recording.
        ASSERT_EQ (recorded[0].size(), (size_t) (recordSeconds * deviceRate));
        const std::vector<float> window (recorded[0].end() - (long) (2.0 * deviceRate), recorded[0].end());
        EXPECT_GT (rms (window), 0.2) << "the tone (RMS 0.354) must come through at about its level";
        const double measured = dominantFrequency (window, toneHz, deviceRate);
        const double cents = 1200.0 * std::log2 (measured / toneHz);
        std::cout << "[ pitch    ] rate " << rate << ": " << std::setprecision (10) << measured << " Hz, error "
                  << std::setprecision (3) << cents << " cents" << std::setprecision (6) << std::endl;
        EXPECT_LT (std::abs (cents), 1.0) << measured << " Hz";

        // The file position reported by "state" advances at the rate against the clock.
        std::vector<double> seconds, positions;
        const double expectedLatency = (2880.0 + 2880.0 * rate) / 48000.0;
        for (const auto& t : during)
        {
            if (! t.event.is ("state"))
                continue;
            seconds.push_back (std::chrono::duration<double> (t.at - during.front().at).count());
            positions.push_back (number (t.event, "currentTime"));
            EXPECT_TRUE ((bool) t.event.value.getProperty ("playing", false));
            EXPECT_EQ (number (t.event, "rate"), rate);
            EXPECT_NEAR (number (t.event, "stretchLatency"), expectedLatency, 1.0e-12);
        }
        ASSERT_GE (seconds.size(), 10u) << "too few state events while playing";
        const double advance = slope (seconds, positions);
        std::cout << "[ advance  ] rate " << rate << ": file advances " << advance << " s per second" << std::endl;
        EXPECT_NEAR (advance / rate, 1.0, 0.03);
    }

    // Back at rate 1 the source passes through and reports no latency from its next device
    // block on; a "state" written before that block may still carry the stretching latency.
    rig.send (numberCommand ("rate", 1.0));
    ASSERT_TRUE (rig.next ("ratechange").has_value());
    const auto states = rig.collect (2s, [] (const HostEvent& e) { return e.is ("state") && number (e, "stretchLatency") == 0.0; });
    ASSERT_FALSE (states.empty());
    EXPECT_EQ (number (states.back().event, "stretchLatency"), 0.0);
    const auto after = rig.collect (300ms);
    for (const auto& t : after)
        if (t.event.is ("state"))
        {
            EXPECT_EQ (number (t.event, "stretchLatency"), 0.0);
        }

    rig.quitCleanly();
}

// "stop" returns to 0; "seek" moves within [0, duration] and keeps the transport as it was.
TEST (PlaybackEndToEnd, StopReturnsToZeroAndSeekClampsToTheFile)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (220.0, 3.0);
    rig.http.serve ("/three.wav", { floatWav (tone.left, tone.right, 48000) });
    rig.send (rig.load ("seek", rig.http.url ("/three.wav")));
    const auto loaded = rig.next ("loaded");
    ASSERT_TRUE (loaded.has_value());
    const double duration = number (*loaded, "duration");
    ASSERT_DOUBLE_EQ (duration, 3.0);

    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());
    rig.collectUntilPast (0.2);

    rig.send (R"({"action":"stop"})");
    const auto stopped = rig.next ("pause");
    ASSERT_TRUE (stopped.has_value());
    EXPECT_EQ (number (*stopped, "currentTime"), 0.0);
    EXPECT_FALSE ((bool) stopped->value.getProperty ("playing", true));
    const auto after = rig.next ("state");
    ASSERT_TRUE (after.has_value());
    EXPECT_EQ (number (*after, "currentTime"), 0.0) << "the position stays at 0";

    struct Case { double value; double expected; };
    for (const auto& c : { Case { 1.0e6, duration }, Case { -3.0, 0.0 }, Case { 1.25, 1.25 }, Case { 3.0, 3.0 } })
    {
        SCOPED_TRACE ("seek " + std::to_string (c.value));
        rig.send (numberCommand ("seek", c.value));
        const auto seeked = rig.next ("seeked");
        ASSERT_TRUE (seeked.has_value());
        EXPECT_EQ (number (*seeked, "currentTime"), c.expected);
        EXPECT_FALSE ((bool) seeked->value.getProperty ("playing", true));
    }

    // A playing transport goes on playing from the new position.
    rig.send (numberCommand ("seek", 0.5));
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());
    rig.send (numberCommand ("seek", 2.0));
    const auto moved = rig.next ("seeked");
    ASSERT_TRUE (moved.has_value());
    EXPECT_TRUE ((bool) moved->value.getProperty ("playing", false));
    EXPECT_EQ (number (*moved, "currentTime"), 2.0);
    const auto later = rig.collectUntilPast (2.05);
    ASSERT_FALSE (later.empty());
    EXPECT_GT (number (later.back().event, "currentTime"), 2.05);
    for (const auto& t : later)
        if (t.event.is ("state"))
        {
            EXPECT_GE (number (t.event, "currentTime"), 2.0);
        }

    rig.quitCleanly();
}

// "ended" comes once when the file runs out, and once more after "play" at the end.
TEST (PlaybackEndToEnd, EndedComesOnceAndAgainAfterPlayAtTheEnd)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (330.0, 0.3);
    rig.http.serve ("/short.wav", { floatWav (tone.left, tone.right, 48000) });
    rig.send (rig.load ("short", rig.http.url ("/short.wav")));
    ASSERT_TRUE (rig.next ("loaded").has_value());

    const auto countEnded = [] (const std::vector<TimedEvent>& events) {
        return std::count_if (events.begin(), events.end(), [] (const TimedEvent& t) { return t.event.is ("ended"); });
    };

    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round == 0 ? "played from the start" : "played again at the end, round " + std::to_string (round));
        rig.send (R"({"action":"play"})");
        const auto play = rig.next ("play");
        ASSERT_TRUE (play.has_value());

        const auto ended = rig.next ("ended");
        ASSERT_TRUE (ended.has_value());
        // From the start the transport stops itself before the end is seen. Played at the end,
        // the watcher may see the finished stream before the device's next block stops the
        // transport, so "playing" may still be true there; the "state" events below are not.
        if (round == 0)
        {
            EXPECT_FALSE ((bool) ended->value.getProperty ("playing", true));
        }
        EXPECT_GE (number (*ended, "currentTime"), 0.3 - 0.001);
        // Each start at the end reads a block past it; the reported time never passes the end.
        EXPECT_LE (number (*play, "currentTime"), 0.3);
        EXPECT_LE (number (*ended, "currentTime"), 0.3);

        // Afterwards only "state" at the end, never a second "ended".
        const auto after = rig.collect (700ms);
        EXPECT_EQ (countEnded (after), 0);
        int states = 0;
        for (const auto& t : after)
        {
            EXPECT_TRUE (t.event.is ("state")) << t.event.text;
            EXPECT_FALSE ((bool) t.event.value.getProperty ("playing", true));
            EXPECT_GE (number (t.event, "currentTime"), 0.3 - 0.001);
            EXPECT_LE (number (t.event, "currentTime"), 0.3);
            ++states;
        }
        EXPECT_GE (states, 5);
    }

    rig.quitCleanly();
}

// The three load failures: each answers with its message and the command's session id, leaves
// the engine empty (transport commands do nothing, no "state" is written) and usable.
TEST (PlaybackEndToEnd, LoadFailuresLeaveTheEngineEmptyAndUsable)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 0.5);
    const auto wav = floatWav (tone.left, tone.right, 48000);
    rig.http.serve ("/good.wav", { wav });
    rig.http.serve ("/empty.wav", { "" });
    rig.http.serve ("/notes.wav", { "These are the practice notes, not audio.\n" });
    rig.http.serve ("/server-error.wav", { "<html>busy</html>", {}, 1, 500 });
    rig.http.serve ("/cut.wav", { wav.substr (0, 1024), {}, 1, 200, (long long) wav.size() });
    rig.http.serve ("/absurd-rate.wav", { craftedWav ({ 2147483647u, 2, 4800 }) });
    rig.http.serve ("/many-channels.wav", { craftedWav ({ 48000, 1000, 48 }) });

    struct Case { const char* name; std::string url; const char* message; };
    const Case cases[] = {
        { "unreachable server", "http://127.0.0.1:" + std::to_string (LoopbackHttpServer::closedPort()) + "/backing.wav",
          "Desktop audio could not download the audio file." },
        { "empty download", rig.http.url ("/empty.wav"), "Desktop audio could not save the downloaded audio file." },
        { "not audio", rig.http.url ("/notes.wav?token=abc"), "Desktop audio could not decode the downloaded audio file." },
        { "no url", "", "Desktop audio could not download the audio file." },
        { "not found", rig.http.url ("/missing.wav"), "Desktop audio could not download the audio file." },
        { "server error", rig.http.url ("/server-error.wav"), "Desktop audio could not download the audio file." },
        { "closed before the announced length", rig.http.url ("/cut.wav"), "Desktop audio could not download the audio file." },
        { "absurd sample rate", rig.http.url ("/absurd-rate.wav"), "Desktop audio could not decode the downloaded audio file." },
        { "1000 channels", rig.http.url ("/many-channels.wav"), "Desktop audio could not decode the downloaded audio file." },
    };

    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto goodSession = "good-" + std::to_string (round);
        const auto badSession = "bad-" + std::to_string (round++);

        rig.send (rig.load (goodSession, rig.http.url ("/good.wav")));
        ASSERT_TRUE (rig.next ("loaded").has_value()) << "a load after a failure must work";
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());

        rig.send (rig.load (badSession, c.url));
        const auto error = rig.next ("error");
        ASSERT_TRUE (error.has_value());
        EXPECT_EQ (text (*error, "sessionId"), badSession);
        EXPECT_EQ (text (*error, "message"), c.message);

        // Empty: "play", "pause" and "seek" write nothing; "volume" still answers, naming the
        // last session that loaded, with no position and no duration.
        rig.send (R"({"action":"play"})");
        rig.send (R"({"action":"pause"})");
        rig.send (numberCommand ("seek", 0.1));
        rig.send (numberCommand ("volume", 1.0));
        const auto afterError = rig.collect (eventTimeout, [] (const HostEvent& e) { return e.is ("volumechange"); });
        ASSERT_FALSE (afterError.empty());
        ASSERT_EQ (afterError.size(), 1u) << "unexpected " << afterError.front().event.text;
        const auto& volume = afterError.front().event;
        EXPECT_EQ (text (volume, "sessionId"), goodSession);
        EXPECT_EQ (number (volume, "currentTime"), 0.0);
        EXPECT_EQ (number (volume, "duration"), 0.0);
        EXPECT_FALSE ((bool) volume.value.getProperty ("playing", true));

        const auto quiet = rig.collect (400ms);
        EXPECT_TRUE (quiet.empty()) << "the empty engine wrote " << quiet.front().event.text;
    }

    rig.send (rig.load ("final", rig.http.url ("/good.wav")));
    const auto loaded = rig.next ("loaded");
    ASSERT_TRUE (loaded.has_value());
    EXPECT_DOUBLE_EQ (number (*loaded, "duration"), 0.5);
    const auto state = rig.next ("state");
    ASSERT_TRUE (state.has_value());
    EXPECT_EQ (text (*state, "sessionId"), "final");

    rig.quitCleanly();
}

// "state" comes about every 50 ms while a file is loaded, and never before.
TEST (PlaybackEndToEnd, StateComesEveryFiftyMillisecondsOnlyWhileLoaded)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 1.0);
    rig.http.serve ("/one.wav", { floatWav (tone.left, tone.right, 48000) });

    rig.send (numberCommand ("rate", 0.5));
    ASSERT_TRUE (rig.next ("ratechange").has_value());
    const auto idle = rig.collect (600ms);
    EXPECT_TRUE (idle.empty()) << "nothing is loaded, yet the engine wrote " << idle.front().event.text;

    rig.send (rig.load ("cadence", rig.http.url ("/one.wav")));
    ASSERT_TRUE (rig.next ("loaded").has_value());
    const auto states = rig.collect (3s);

    std::vector<double> gaps;
    for (size_t i = 1; i < states.size(); ++i)
    {
        EXPECT_TRUE (states[i].event.is ("state")) << states[i].event.text;
        gaps.push_back (std::chrono::duration<double, std::milli> (states[i].at - states[i - 1].at).count());
    }
    ASSERT_GE (gaps.size(), 20u) << "far too few state events in 3 s";
    const double typical = median (gaps);
    std::cout << "[ cadence  ] " << states.size() << " state events in 3 s, median gap " << typical << " ms" << std::endl;
    EXPECT_GE (typical, 45.0);
    EXPECT_LE (typical, 70.0);
    // Scheduling on a busy machine may stretch single gaps, never the run as a whole.
    EXPECT_GE (states.size(), 30u);
    EXPECT_LE (states.size(), 62u);

    rig.quitCleanly();
}

// A slow download holds the message thread: the commands behind it wait, and then run in
// their input order.
TEST (PlaybackEndToEnd, SlowLoadDelaysLaterCommandsButKeepsTheirOrder)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 2.0);
    rig.http.serve ("/slow.wav", { floatWav (tone.left, tone.right, 48000), 2000ms, 20 });

    const auto sent = Clock::now();
    rig.send (rig.load ("slow", rig.http.url ("/slow.wav")) + "\n" + numberCommand ("rate", 0.75) + "\n"
              + numberCommand ("volume", 0.5) + "\n" + R"({"action":"play"})" + "\n" + numberCommand ("seek", 0.25));

    const auto events = rig.collect (eventTimeout, [] (const HostEvent& e) { return e.is ("seeked"); });
    std::vector<std::string> types;
    std::optional<Clock::time_point> loadedAt, rateAt;
    for (const auto& t : events)
    {
        if (t.event.is ("state"))
            continue;
        types.push_back (t.event.type().toStdString());
        if (t.event.is ("loaded"))
            loadedAt = t.at;
        if (t.event.is ("ratechange"))
            rateAt = t.at;
    }
    EXPECT_EQ (types, (std::vector<std::string> { "loaded", "ratechange", "volumechange", "play", "seeked" }));
    ASSERT_TRUE (loadedAt && rateAt);
    EXPECT_GE (std::chrono::duration<double> (*loadedAt - sent).count(), 1.8) << "the download takes 2 s";
    EXPECT_GE (std::chrono::duration<double> (*rateAt - sent).count(), 1.8) << "\"rate\" must wait for the load";
    EXPECT_EQ (rig.http.requestCount ("/slow.wav"), 1);

    // The commands ran on the loaded file: the rate change already reports its duration.
    for (const auto& t : events)
        if (t.event.is ("ratechange"))
        {
            EXPECT_DOUBLE_EQ (number (t.event, "duration"), 2.0);
        }

    rig.quitCleanly();
}

// Amplitude of the component at `frequency` in x[from, to), Hann-windowed.
double toneAmplitude (const std::vector<float>& x, size_t from, size_t to, double frequency)
{
    std::complex<double> sum = 0.0;
    double windowSum = 0.0;
    const double n = (double) (to - from);
    for (size_t i = from; i < to; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) (i - from) / (n - 1.0));
        sum += w * x[i] * std::polar (1.0, -2.0 * M_PI * frequency * (double) (i - from) / deviceRate);
        windowSum += w;
    }
    return 2.0 * std::abs (sum) / windowSum;
}

// A background load: the engine answers other commands during the download, reports its
// progress, and runs the playback commands sent meanwhile in order right after "loaded".
TEST (PlaybackEndToEnd, BackgroundLoadReportsProgressAndKeepsAnswering)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 2.0);
    const auto wav = floatWav (tone.left, tone.right, 48000);
    rig.http.serve ("/slow.wav", { wav, 1500ms, 30 });

    const auto sent = Clock::now();
    rig.send (rig.backgroundLoad ("bg", rig.http.url ("/slow.wav")) + "\n"
              + numberCommand ("rate", 0.75) + "\n" + R"({"action":"input-devices","requestId":"during"})" + "\n"
              + numberCommand ("volume", 0.5) + "\n" + R"({"action":"play"})" + "\n" + numberCommand ("seek", 0.25) + "\n"
              + R"({"action":"loop","start":0.5,"end":1.5})" + "\n" + numberCommand ("pitch", 2.0));
    const auto events = rig.collect (eventTimeout, [] (const HostEvent& e) { return e.is ("pitchchange"); });

    std::vector<std::string> types;
    std::vector<TimedEvent> progress;
    for (const auto& t : events)
    {
        std::cout << "[ trace    ] +" << std::chrono::duration_cast<std::chrono::milliseconds> (t.at - sent).count()
                  << " ms " << t.event.text << std::endl;
        if (t.event.is ("loadprogress"))
            progress.push_back (t);
        else if (! t.event.is ("state"))
            types.push_back (t.event.type().toStdString());
    }
    EXPECT_EQ (types, (std::vector<std::string> { "input-devices", "loaded", "ratechange", "volumechange", "play", "seeked",
                                                  "loopchange", "pitchchange" }))
        << "other commands at once, playback commands after the answer in their order";

    // Progress: every 100 ms or more, counting up to the announced length.
    ASSERT_GE (progress.size(), 5u) << "a 1.5 s download reports along the way";
    std::vector<double> gaps;
    for (size_t i = 0; i < progress.size(); ++i)
    {
        const auto& e = progress[i].event;
        EXPECT_EQ (text (e, "sessionId"), "bg");
        const double received = number (e, "receivedBytes"), total = number (e, "totalBytes");
        EXPECT_TRUE (total == -1.0 || total == (double) wav.size()) << e.text;
        EXPECT_GE (received, 0.0);
        EXPECT_LE (received, (double) wav.size());
        if (i > 0)
        {
            EXPECT_GE (received, number (progress[i - 1].event, "receivedBytes")) << "never goes back";
            gaps.push_back (std::chrono::duration<double, std::milli> (progress[i].at - progress[i - 1].at).count());
        }
    }
    EXPECT_LT (number (progress.front().event, "receivedBytes"), (double) wav.size() / 2) << "the first report comes early";
    EXPECT_GT (number (progress.back().event, "receivedBytes"), (double) wav.size() / 2);
    const double firstMs = std::chrono::duration<double, std::milli> (progress.front().at - sent).count();
    std::cout << "[ progress ] " << progress.size() << " reports, first after " << firstMs << " ms, median gap "
              << median (gaps) << " ms" << std::endl;
    EXPECT_GE (median (gaps), 90.0) << "at most one report per 100 ms";

    const auto loaded = std::find_if (events.begin(), events.end(), [] (const TimedEvent& t) { return t.event.is ("loaded"); });
    ASSERT_NE (loaded, events.end());
    EXPECT_DOUBLE_EQ (number (loaded->event, "duration"), 2.0);
    EXPECT_EQ (text (loaded->event, "format"), ".wav");
    EXPECT_EQ (number (loaded->event, "sampleRate"), 48000.0);
    EXPECT_EQ (number (loaded->event, "channels"), 2.0);
    for (const auto& t : events)
        if (t.event.is ("ratechange"))
        {
            EXPECT_DOUBLE_EQ (number (t.event, "duration"), 2.0) << "ran on the loaded file";
        }
        else if (t.event.is ("loopchange"))
        {
            EXPECT_TRUE ((bool) t.event.value.getProperty ("looping", false)) << "set on the loaded file";
            EXPECT_EQ (number (t.event, "loopEnd"), 1.5);
        }

    rig.quitCleanly();
}

// A later load cancels a background one: the cancelled load is answered, its partial file is
// gone, the playback commands sent in between run before the new load.
TEST (PlaybackEndToEnd, ALaterLoadCancelsABackgroundLoad)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 1.0);
    const auto wav = floatWav (tone.left, tone.right, 48000);
    rig.http.serve ("/slow.wav", { wav, 20000ms, 200 });
    rig.http.serve ("/good.wav", { wav });

    for (const bool secondInBackground : { false, true })
    {
        SCOPED_TRACE (secondInBackground ? "by a background load" : "by a plain load");
        rig.send (rig.backgroundLoad ("first", rig.http.url ("/slow.wav")));
        // The first progress may come before the first bytes on a busy machine; wait for bytes.
        const auto started = rig.collect (eventTimeout, [] (const HostEvent& e)
                                          { return e.is ("loadprogress") && number (e, "receivedBytes") > 0.0; });
        ASSERT_FALSE (started.empty());
        ASSERT_TRUE (started.back().event.is ("loadprogress")) << started.back().event.text;
        ASSERT_GT (number (started.back().event, "receivedBytes"), 0.0) << started.back().event.text;
        EXPECT_EQ (rig.temp.files().size(), 1) << "the partial download";

        rig.send (numberCommand ("volume", 0.5) + "\n"
                  + (secondInBackground ? rig.backgroundLoad ("second", rig.http.url ("/good.wav"))
                                        : rig.load ("second", rig.http.url ("/good.wav"))));
        const auto answers = rig.collect (eventTimeout, [] (const HostEvent& e) { return e.is ("loaded"); });
        std::vector<std::string> lines;
        for (const auto& t : answers)
            if (! t.event.is ("loadprogress") && ! t.event.is ("state"))
                lines.push_back (t.event.is ("volumechange") ? "volumechange" : t.event.text);
        ASSERT_EQ (lines.size(), 3u);
        EXPECT_EQ (lines[0], R"({"sessionId": "first", "type": "error", "message": "The load was cancelled.", "code": "cancelled", "httpStatus": 200})");
        EXPECT_EQ (lines[1], "volumechange");
        EXPECT_EQ (answers.back().event.memberNames().size(), secondInBackground ? 7u : 4u) << answers.back().event.text;
        EXPECT_EQ (text (answers.back().event, "sessionId"), "second");
        ASSERT_EQ (rig.temp.files().size(), 1) << "only the new file";
        EXPECT_EQ (rig.temp.files()[0].getSize(), (juce::int64) wav.size());
    }

    rig.quitCleanly();
}

// "quit" and the end of input cancel a background load: the engine ends at once with status 0
// and leaves no file behind.
TEST (PlaybackEndToEnd, QuitAndEndOfInputCancelABackgroundLoad)
{
    for (const bool byQuit : { true, false })
    {
        SCOPED_TRACE (byQuit ? "quit" : "end of input");
        EngineRig rig;
        ASSERT_TRUE (rig.ready());
        const auto tone = steadyTone (262.0, 1.0);
        rig.http.serve ("/slow.wav", { floatWav (tone.left, tone.right, 48000), 30000ms, 300 });
        rig.send (rig.backgroundLoad ("going", rig.http.url ("/slow.wav")));
        ASSERT_TRUE (rig.next ("loadprogress").has_value());
        EXPECT_EQ (rig.temp.files().size(), 1);

        const auto asked = Clock::now();
        if (byQuit)
            rig.send (R"({"action":"quit"})");
        // The download would take 30 s; far less means it was cancelled, not waited for.
        const auto result = rig.host.finish (5s, ! byQuit);
        const double ms = std::chrono::duration<double, std::milli> (Clock::now() - asked).count();
        std::cout << "[ exit     ] " << (byQuit ? "quit" : "end of input") << " during a background load: ended after "
                  << ms << " ms" << std::endl;
        EXPECT_TRUE (result.exited);
        EXPECT_EQ (result.exitStatus, 0);
        EXPECT_EQ (result.stderrText, "");
        EXPECT_EQ (rig.temp.files().size(), 0) << "the partial file is deleted";
    }
}

// A failed background download is answered with the usual message plus its code and the
// server's status.
TEST (PlaybackEndToEnd, FailedBackgroundLoadsSayWhy)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 0.5);
    const auto wav = floatWav (tone.left, tone.right, 48000);
    rig.http.serve ("/server-error.wav", { "<html>busy</html>", {}, 1, 503 });
    rig.http.serve ("/cut.wav", { wav.substr (0, 2000), {}, 1, 200, (long long) wav.size() });
    rig.http.serve ("/notes.wav", { "These are the practice notes, not audio.\n" });
    rig.http.serve ("/empty.wav", { "" });

    const std::string download = "Desktop audio could not download the audio file.";
    const std::string decode = "Desktop audio could not decode the downloaded audio file.";
    struct Case { const char* name; std::string url; std::string message; const char* code; int status; };
    const Case cases[] = {
        { "not found", rig.http.url ("/missing.wav"), download, "http-status", 404 },
        { "unavailable", rig.http.url ("/server-error.wav"), download, "http-status", 503 },
        { "closed early", rig.http.url ("/cut.wav"), download, "truncated", 200 },
        { "unreachable", "http://127.0.0.1:" + std::to_string (LoopbackHttpServer::closedPort()) + "/a.wav", download, "network", 0 },
        { "not audio", rig.http.url ("/notes.wav"), decode, "unsupported-format", 200 },
        { "empty", rig.http.url ("/empty.wav"), "Desktop audio could not save the downloaded audio file.", "unsupported-format", 200 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rig.send (rig.backgroundLoad ("failing", c.url));
        const auto error = rig.next ("error");
        ASSERT_TRUE (error.has_value());
        EXPECT_EQ (text (*error, "sessionId"), "failing");
        EXPECT_EQ (text (*error, "message"), c.message);
        EXPECT_EQ (text (*error, "code"), c.code);
        EXPECT_EQ (number (*error, "httpStatus"), (double) c.status);
    }

    rig.quitCleanly();
}

// The format comes from the content when the name does not give it: a URL without an
// extension, Ogg Vorbis named ".wav" and FLAC named ".mp3" load and play as what they are.
TEST (PlaybackEndToEnd, FormatComesFromTheContentWhenTheNameDoesNotGiveIt)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (262.0, 0.5);
    rig.http.serve ("/signed/track", { floatWav (tone.left, tone.right, 48000) });
    ASSERT_TRUE (rig.http.serveFile ("/mislabelled.wav", std::string (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.ogg"));
    ASSERT_TRUE (rig.http.serveFile ("/flac.mp3", std::string (LARKPIN_DATA_DIR) + "/backing/backing_ballad_Am_84bpm.flac"));
    ASSERT_TRUE (rig.http.serveFile ("/media/12345", std::string (LARKPIN_SOURCE_DIR) + "/tests/playback/data/tone-441hz-1.5s.mp3"));

    struct Case { const char* name; std::string path; bool background; const char* format; };
    const Case cases[] = {
        { "no extension, plain load", "/signed/track?sig=abc", false, "" },
        { "no extension", "/signed/track?sig=abc", true, ".wav" },
        { "Ogg named .wav", "/mislabelled.wav", true, ".ogg" },
        { "FLAC named .mp3", "/flac.mp3", true, ".flac" },
        { "MP3 without extension", "/media/12345", true, ".mp3" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rig.send (c.background ? rig.backgroundLoad ("content", rig.http.url (c.path)) : rig.load ("content", rig.http.url (c.path)));
        const auto loaded = rig.next ("loaded");
        ASSERT_TRUE (loaded.has_value());
        EXPECT_GT (number (*loaded, "duration"), 0.4);
        if (c.background)
        {
            EXPECT_EQ (text (*loaded, "format"), c.format);
        }
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());
        const auto moving = rig.collectUntilPast (0.1);
        ASSERT_FALSE (moving.empty());
        EXPECT_GT (number (moving.back().event, "currentTime"), 0.1) << "it plays";
        rig.send (R"({"action":"stop"})");
        ASSERT_TRUE (rig.next ("pause").has_value());
    }

    rig.quitCleanly();
}

// "stop" flushes the stretching source as "seek" does: after "stop" and "play" at a rate other
// than 1, nothing of the position before the stop comes out. The file starts with 300 Hz and
// goes on with 1000 Hz; stopped in the 1000 Hz part and played again at once, no 1000 Hz may
// sound in the first 300 ms after the 300 Hz of the file's start has begun.
TEST (PlaybackEndToEnd, StopThenPlayStartsCleanAtEveryRate)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    auto file = steadyTone (1000.0, 6.0);
    const auto start = steadyTone (300.0, 1.0);
    std::copy (start.left.begin(), start.left.end(), file.left.begin());
    std::copy (start.right.begin(), start.right.end(), file.right.begin());
    rig.http.serve ("/two-tones.wav", { floatWav (file.left, file.right, 48000) });
    rig.send (rig.load ("stop", rig.http.url ("/two-tones.wav")));
    ASSERT_TRUE (rig.next ("loaded").has_value());

    constexpr size_t window = 480;   // 10 ms
    for (double rate : { 1.5, 2.0 })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate));
        rig.send (numberCommand ("rate", rate));
        ASSERT_TRUE (rig.next ("ratechange").has_value());
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());

        // Every take ends playing from the start again, so the next one can wait for 2.0 s.
        // The stop goes out once the recording holds two windows of what played before it.
        int takes = 0;
        const auto recorded = retake (*rig.recorder, [&]
        {
            if (takes++ > 0)
            {
                // The rest before a retake can outlast the 6 s file at rate 2: from its start again.
                rig.send (numberCommand ("seek", 0.0));
                rig.send (R"({"action":"play"})");
                EXPECT_TRUE (rig.next ("play").has_value());
            }
            rig.collectUntilPast (2.0);
            rig.startRecording (2, 1.0);
            const auto deadline = Clock::now() + 10s;
            while (rig.recorder->recordedSamples() < 2 * window && Clock::now() < deadline)
                std::this_thread::sleep_for (1ms);
            rig.send (std::string (R"({"action":"stop"})") + "\n" + R"({"action":"play"})");
            EXPECT_TRUE (rig.next ("pause").has_value());
            EXPECT_TRUE (rig.next ("play").has_value());
            return rig.waitForRecording();
        });
        ASSERT_GE (recorded.size(), 2u);

        for (int c = 0; c < 2; ++c)
        {
            const auto& channel = recorded[(size_t) c];
            ASSERT_GE (channel.size(), 100 * window);
            EXPECT_GT (toneAmplitude (channel, 0, window, 1000.0), 0.1) << "the recording starts before the stop";

            std::optional<size_t> newStart;
            double oldAfterNewStart = 0.0;
            for (size_t from = 0; from + window <= channel.size(); from += window)
            {
                if (! newStart && toneAmplitude (channel, from, from + window, 300.0) > 0.05)
                    newStart = from;
                if (newStart && from < *newStart + 30 * window)   // the file's 300 Hz lasts 500 ms or more
                    oldAfterNewStart = std::max (oldAfterNewStart, toneAmplitude (channel, from, from + window, 1000.0));
            }
            ASSERT_TRUE (newStart.has_value()) << "the file's start never played";
            std::cout << "[ stop     ] rate " << rate << " channel " << c << ": the start sounds from "
                      << (double) *newStart / deviceRate * 1000.0 << " ms; 1000 Hz in the 300 ms from then on at most "
                      << oldAfterNewStart << std::endl;
            EXPECT_LT (oldAfterNewStart, 0.05) << "audio of the position before the stop";
        }

        rig.send (R"({"action":"stop"})");
        ASSERT_TRUE (rig.next ("pause").has_value());
    }

    rig.quitCleanly();
}

// A real backing track from the data set, as FLAC and Ogg Vorbis, over HTTP: it decodes to its
// labelled length and plays audibly on the first pair.
TEST (PlaybackEndToEnd, RealBackingTracksLoadAndPlay)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const std::string dir = std::string (LARKPIN_DATA_DIR) + "/backing/";
    for (const char* name : { "backing_ballad_Am_84bpm.flac", "backing_rock_E_100bpm.ogg" })
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (rig.http.serveFile (std::string ("/") + name, dir + name)) << dir + name;
        rig.send (rig.load (name, rig.http.url (std::string ("/") + name)));
        const auto loaded = rig.next ("loaded");
        ASSERT_TRUE (loaded.has_value());
        const double labelled = std::string (name).find ("ballad") != std::string::npos ? 1069866.0 / 44100.0 : 25.0;
        EXPECT_NEAR (number (*loaded, "duration"), labelled, 1.0 / 44100.0);

        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());
        rig.collectUntilPast (0.2);
        int takes = 0;
        const auto recorded = retake (*rig.recorder, [&]
        {
            if (takes++ > 0)
            {
                // Retakes and the rests between them can outlast the track.
                rig.send (numberCommand ("seek", 0.2));
                EXPECT_TRUE (rig.next ("seeked").has_value());
            }
            rig.startRecording (2, 1.0);
            return rig.waitForRecording();
        });
        EXPECT_GT (rms (recorded[0]), 0.01);
        EXPECT_GT (rms (recorded[1]), 0.01);
        rig.send (R"({"action":"pause"})");
        ASSERT_TRUE (rig.next ("pause").has_value());
    }
    rig.quitCleanly();
}

// AIFF through the framework's reader, and MP3 through its own MP3 decoder (Linux has no
// system media decoder): both load with their length and play the tone at its pitch.
TEST (PlaybackEndToEnd, AiffAndMp3LoadAndPlayAtTheirPitch)
{
    constexpr double toneHz = 441.0;
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto tone = steadyTone (toneHz, 1.5);
    const auto aiff = aiff16 (tone.left, tone.right, 48000);
    ASSERT_FALSE (aiff.empty());
    rig.http.serve ("/tone.aiff", { aiff });
    // 1.5 s of a 441 Hz sine at amplitude 0.5, 48 kHz stereo, encoded at 192 kbit/s.
    const std::string mp3 = std::string (LARKPIN_SOURCE_DIR) + "/tests/playback/data/tone-441hz-1.5s.mp3";
    ASSERT_TRUE (rig.http.serveFile ("/tone.mp3", mp3)) << mp3;

    for (const char* path : { "/tone.aiff", "/tone.mp3" })
    {
        SCOPED_TRACE (path);
        rig.send (rig.load ("formats", rig.http.url (path)));
        const auto loaded = rig.next ("loaded");
        ASSERT_TRUE (loaded.has_value());
        // An MP3 stream carries the encoder's delay and padding: up to two frames more.
        EXPECT_NEAR (number (*loaded, "duration"), 1.5, std::string (path) == "/tone.mp3" ? 2.0 * 1152.0 / 48000.0 : 1.0e-9);

        const auto recorded = retake (*rig.recorder, [&]
        {
            rig.send (numberCommand ("seek", 0.0));
            rig.send (R"({"action":"play"})");
            EXPECT_TRUE (rig.next ("play").has_value());
            rig.collectUntilPast (0.2);
            rig.startRecording (1, 0.8);
            auto r = rig.waitForRecording();
            rig.send (R"({"action":"pause"})");
            EXPECT_TRUE (rig.next ("pause").has_value());
            return r;
        });

        ASSERT_EQ (recorded[0].size(), (size_t) (0.8 * deviceRate));
        const std::vector<float> window (recorded[0].end() - (long) (0.5 * deviceRate), recorded[0].end());
        EXPECT_NEAR (rms (window), 0.354, 0.02);
        const double cents = 1200.0 * std::log2 (dominantFrequency (window, toneHz, deviceRate) / toneHz);
        EXPECT_LT (std::abs (cents), 1.0);
    }
    rig.quitCleanly();
}

// ---------------------------------------------------------------------------------------------
// Practice controls: A–B loop and transposition

std::string loopCommand (double start, double end)
{
    std::ostringstream s;
    s.precision (17);
    s << R"({"action":"loop","start":)" << start << R"(,"end":)" << end << "}";
    return s.str();
}

// Wraps in a run of "state" events: indices where currentTime fell back by more than `drop`.
std::vector<size_t> wrapsIn (const std::vector<TimedEvent>& events, double drop)
{
    std::vector<size_t> wraps;
    double last = -1.0;
    for (size_t i = 0; i < events.size(); ++i)
    {
        if (! events[i].event.is ("state"))
            continue;
        const double t = number (events[i].event, "currentTime");
        if (last >= 0.0 && t < last - drop)
            wraps.push_back (i);
        last = t;
    }
    return wraps;
}

// A sine loop of a whole number of periods (480 Hz, 1.0 – 1.5 s: 240 periods) at three rates,
// the loop set once and kept through the rate changes and seeks. Each recording starts before
// the loop's end and spans two loop lengths after it. Across the seams no sample-to-sample step
// is larger than the sine's own: at rate 1 the ideal sine's; when stretched the sine's largest
// step varies from frame to frame (up to 6 % above the ideal at rate 0.5), so the bound is 10 %
// above the ideal sine's, or 5 % above the one the same stretched tone showed before the first
// seam if that is larger (a click or a jump in phase at a seam is a step many times that). No dip in level (no gap, no flush of the
// stretch engine), and "currentTime" wraps back to the start exactly when it reaches the end.
TEST (PlaybackEndToEnd, LoopSeamIsSeamlessAndWrapsWithTheAudioAtThreeRates)
{
    constexpr double toneHz = 480.0, loopStart = 1.0, loopEnd = 1.5;
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.loadTone ("looped", "/loop.wav", toneHz, 4.0));
    rig.send (loopCommand (loopStart, loopEnd));
    const auto change = rig.next ("loopchange");
    ASSERT_TRUE (change.has_value());
    EXPECT_EQ (text (*change, "sessionId"), "looped");
    EXPECT_TRUE ((bool) change->value.getProperty ("looping", false));
    EXPECT_EQ (number (*change, "loopStart"), loopStart);
    EXPECT_EQ (number (*change, "loopEnd"), loopEnd);

    for (double rate : { 0.5, 1.0, 1.5 })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate));
        rig.send (numberCommand ("rate", rate));
        ASSERT_TRUE (rig.next ("ratechange").has_value());

        // A take that ran across an overrun of the JACK cycle (a slow sanitizer build on a busy
        // machine) may hold a gap no engine behaviour put there: take it again.
        const double outputLoop = (loopEnd - loopStart) / rate;
        double beforeSeam = 0.0, seconds = 0.0;
        std::vector<TimedEvent> during;
        std::vector<std::vector<float>> recorded;
        for (int take = 1;; ++take)
        {
            const auto disturbancesBefore = rig.recorder->disturbances();
            rig.send (numberCommand ("seek", 0.3));
            ASSERT_TRUE (rig.next ("seeked").has_value());
            rig.send (R"({"action":"play"})");
            ASSERT_TRUE (rig.next ("play").has_value());
            const auto settled = rig.collectUntilPast (0.45);
            ASSERT_FALSE (settled.empty());
            const double recordFrom = number (settled.back().event, "currentTime");
            ASSERT_LT (recordFrom, 0.6);

            // Up to the first seam, then two loop lengths of output.
            beforeSeam = (loopEnd - recordFrom) / rate;
            seconds = beforeSeam + 2.0 * outputLoop;
            rig.startRecording (1, seconds);
            during = rig.collect (std::chrono::milliseconds ((int) (seconds * 1000.0)));
            recorded = rig.waitForRecording();
            rig.send (R"({"action":"pause"})");
            ASSERT_TRUE (rig.next ("pause").has_value());
            if (rig.recorder->disturbances() == disturbancesBefore || take == takesInAll)
                break;
            std::cout << "[ note     ] take " << take << " ran across an overrun of the JACK cycle; again" << std::endl;
            restBeforeRetake (take);
        }

        const auto& y = recorded[0];
        ASSERT_EQ (y.size(), (size_t) (seconds * deviceRate));
        // When every take ran across a disturbance, the last is judged outside the few cycles
        // around the disturbed ones: a gap or a jump there is the server's, not the engine's.
        const auto disturbed = rig.recorder->disturbedMask (y.size());
        // The first seam is heard about beforeSeam into the recording: the part ending 0.1 s
        // before it has none.
        const auto seamFree = (size_t) ((beforeSeam - 0.1) * deviceRate);
        float amplitude = 0.0f, seamFreeStep = 0.0f, largestStep = 0.0f;
        size_t stepAt = 0;
        for (size_t i = 1; i < y.size(); ++i)
        {
            if (disturbed[i] || disturbed[i - 1])
                continue;
            amplitude = std::max (amplitude, std::abs (y[i]));
            const float step = std::abs (y[i] - y[i - 1]);
            if (i < seamFree)
                seamFreeStep = std::max (seamFreeStep, step);
            else if (step > largestStep)
            {
                largestStep = step;
                stepAt = i;
            }
        }
        EXPECT_NEAR (amplitude, 0.5f, 0.05f);
        const float sineStep = 0.5f * 2.0f * (float) std::sin (M_PI * toneHz / deviceRate);
        const float allowed = rate == 1.0 ? sineStep : std::max (1.1f * sineStep, 1.05f * seamFreeStep);
        std::cout << "[ seam     ] rate " << rate << ": largest step across the seams " << largestStep << " (sample "
                  << stepAt << "), before them " << seamFreeStep << ", the sine's own " << sineStep << std::endl;
        EXPECT_LE (largestStep, allowed * 1.0001f) << "at recorded sample " << stepAt;
        for (size_t from = 0; from + 480 <= y.size(); from += 480)
        {
            if (std::any_of (disturbed.begin() + (std::ptrdiff_t) from, disturbed.begin() + (std::ptrdiff_t) from + 480, [] (bool d) { return d; }))
                continue;
            ASSERT_GT (rms (y, from, from + 480), 0.9 * amplitude / std::sqrt (2.0)) << "a dip at recorded sample " << from;
        }

        // Wrap timing in file time (the clock of a loaded machine is no measure): with the loop
        // length added back at each wrap, the position steps on as between any two "state"
        // events, so the jump lands exactly on loopStart when loopEnd is reached.
        std::vector<double> steps;
        std::vector<size_t> wrapSteps;
        double last = -1.0;
        for (const auto& t : during)
            if (t.event.is ("state"))
            {
                const double position = number (t.event, "currentTime");
                if (last >= 0.0)
                {
                    const bool wrap = position < last - 0.2;
                    if (wrap)
                        wrapSteps.push_back (steps.size());
                    steps.push_back (position - last + (wrap ? loopEnd - loopStart : 0.0));
                }
                last = position;
            }
        ASSERT_GE (wrapSteps.size(), 1u) << "no wrap seen in the state events";
        for (size_t w : wrapSteps)
        {
            if (w == 0 || w + 1 >= steps.size())
                continue;
            const double around = (steps[w - 1] + steps[w + 1]) / 2.0;
            // Half the neighbouring steps, plus two device blocks of file time.
            EXPECT_NEAR (steps[w], around, 0.5 * around + 2.0 * 256.0 / deviceRate * rate) << "the step across a wrap";
        }
        for (double step : steps)
        {
            EXPECT_GE (step, 0.0);
        }
        const auto wraps = wrapsIn (during, 0.2);
        for (size_t i = 0; i < during.size(); ++i)
            if (during[i].event.is ("state"))
            {
                const double position = number (during[i].event, "currentTime");
                EXPECT_LE (position, loopEnd + 1.0e-9);
                if (i >= wraps.front())
                {
                    EXPECT_GE (position, loopStart);
                }
            }
    }
    rig.quitCleanly();
}

// A loop up to the file's end never lets the file finish: no "ended" while it repeats, and the
// position never passes the end. Turned off, the file runs out and "ended" comes once.
TEST (PlaybackEndToEnd, EndedIsHeldWhileLoopingAndComesOnceTheLoopIsOff)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.loadTone ("end", "/end.wav", 330.0, 1.0));
    rig.send (loopCommand (0.5, 1.0));
    ASSERT_TRUE (rig.next ("loopchange").has_value());
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());

    const auto looping = rig.collect (1800ms);
    for (const auto& t : looping)
    {
        EXPECT_FALSE (t.event.is ("ended"));
        if (t.event.is ("state"))
        {
            EXPECT_LE (number (t.event, "currentTime"), 1.0);
            EXPECT_TRUE ((bool) t.event.value.getProperty ("playing", false));
        }
    }
    EXPECT_GE (wrapsIn (looping, 0.2).size(), 2u);

    rig.send (R"({"action":"loop","start":0.5})");
    const auto off = rig.next ("loopchange");
    ASSERT_TRUE (off.has_value());
    EXPECT_FALSE ((bool) off->value.getProperty ("looping", true));
    EXPECT_EQ (number (*off, "loopStart"), 0.0);
    EXPECT_EQ (number (*off, "loopEnd"), 0.0);
    const auto after = rig.collect (3s, [] (const HostEvent& e) { return e.is ("ended"); });
    ASSERT_FALSE (after.empty());
    EXPECT_TRUE (after.back().event.is ("ended"));
    const auto later = rig.collect (500ms);
    for (const auto& t : later)
    {
        EXPECT_FALSE (t.event.is ("ended")) << "ended comes once";
    }
    rig.quitCleanly();
}

// A loop behind the position plays on to the end; a seek into it loops; "stop" keeps it;
// "load" turns it off without a "loopchange".
TEST (PlaybackEndToEnd, LoopBehindThePositionPlaysOnAndLoadTurnsTheLoopOff)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    ASSERT_TRUE (rig.loadTone ("behind", "/three.wav", 220.0, 3.0));
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());
    rig.collectUntilPast (1.1);

    rig.send (loopCommand (0.2, 1.0));
    ASSERT_TRUE (rig.next ("loopchange").has_value());
    const auto on = rig.collectUntilPast (2.0);
    ASSERT_FALSE (on.empty());
    EXPECT_GT (number (on.back().event, "currentTime"), 2.0) << "plays on past the loop behind it";
    EXPECT_TRUE (wrapsIn (on, 0.05).empty());

    rig.send (numberCommand ("seek", 0.6));
    ASSERT_TRUE (rig.next ("seeked").has_value());
    const auto into = rig.collect (1000ms);
    EXPECT_EQ (wrapsIn (into, 0.3).size(), 1u) << "from 0.6 to the end at 1.0 (0.4 s), then from 0.2 (0.8 s more)";
    for (const auto& t : into)
        if (t.event.is ("state"))
        {
            EXPECT_LE (number (t.event, "currentTime"), 1.0);
        }

    rig.send (R"({"action":"stop"})");
    ASSERT_TRUE (rig.next ("pause").has_value());
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());
    const auto afterStop = rig.collect (1500ms);
    EXPECT_GE (wrapsIn (afterStop, 0.3).size(), 1u) << "stop keeps the loop";

    rig.send (rig.load ("reloaded", rig.http.url ("/three.wav")));
    const auto reloaded = rig.collect (10s, [] (const HostEvent& e) { return e.is ("loaded"); });
    ASSERT_FALSE (reloaded.empty());
    for (const auto& t : reloaded)
    {
        EXPECT_FALSE (t.event.is ("loopchange"));
    }
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());
    const auto free = rig.collectUntilPast (1.3);
    ASSERT_FALSE (free.empty());
    EXPECT_GT (number (free.back().event, "currentTime"), 1.3) << "the new file plays past the old loop's end";
    rig.quitCleanly();
}

// Every "loop" and "pitch" is answered, with its members in order; "start", "end" and "value"
// convert like "value" elsewhere and are clamped; without a file the loop is off.
TEST (PlaybackEndToEnd, LoopAndPitchAnswerWithTheirConvertedAndClampedValues)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());

    rig.send (loopCommand (1.0, 2.0));
    const auto empty = rig.next ("loopchange");
    ASSERT_TRUE (empty.has_value());
    EXPECT_EQ (empty->text, R"({"sessionId": "", "type": "loopchange", "looping": false, "loopStart": 0.0, "loopEnd": 0.0})");

    ASSERT_TRUE (rig.loadTone ("clamps", "/four.wav", 220.0, 4.0));

    struct LoopCase { const char* command; bool looping; double start, end; };
    const LoopCase loops[] = {
        { R"({"action":"loop","start":1,"end":2.5})", true, 1.0, 2.5 },
        { R"({"action":"loop","start":"0.5","end":"1.25"})", true, 0.5, 1.25 },
        { R"({"action":"loop","start":-3,"end":100})", true, 0.0, 4.0 },
        { R"({"action":"loop","start":"abc","end":1})", true, 0.0, 1.0 },
        { R"({"action":"loop","start":2,"end":2.0625})", true, 2.0, 2.0625 },
        { R"({"action":"loop","start":2,"end":2.04})", false, 0.0, 0.0 },
        { R"({"action":"loop","start":2})", false, 0.0, 0.0 },
        { R"({"action":"loop","start":3,"end":"x"})", false, 0.0, 0.0 },
        { R"({"action":"loop","start":2.5,"end":1})", false, 0.0, 0.0 },
        { R"({"action":"loop","start":5,"end":6})", false, 0.0, 0.0 },
        { R"({"action":"loop","start":1e400,"end":3})", true, 0.0, 3.0 },
        { R"({"action":"loop"})", false, 0.0, 0.0 },
    };
    for (const auto& c : loops)
    {
        SCOPED_TRACE (c.command);
        rig.send (c.command);
        const auto answer = rig.next ("loopchange");
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (text (*answer, "sessionId"), "clamps");
        EXPECT_EQ ((bool) answer->value.getProperty ("looping", ! c.looping), c.looping);
        EXPECT_EQ (number (*answer, "loopStart"), c.start);
        EXPECT_EQ (number (*answer, "loopEnd"), c.end);
    }

    struct PitchCase { const char* command; double pitch; };
    const PitchCase pitches[] = {
        { R"({"action":"pitch","value":2})", 2.0 },
        { R"({"action":"pitch","value":"0.25"})", 0.25 },
        { R"({"action":"pitch","value":13})", 12.0 },
        { R"({"action":"pitch","value":-20})", -12.0 },
        { R"({"action":"pitch","value":"sharp"})", 0.0 },
        { R"({"action":"pitch","value":-0.5})", -0.5 },
        { R"({"action":"pitch","value":null})", 0.0 },
        { R"({"action":"pitch","value":-1e400})", 0.0 },
        { R"({"action":"pitch","value":7})", 7.0 },
    };
    for (const auto& c : pitches)
    {
        SCOPED_TRACE (c.command);
        rig.send (c.command);
        const auto answer = rig.next ("pitchchange");
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (text (*answer, "sessionId"), "clamps");
        EXPECT_EQ (number (*answer, "pitch"), c.pitch);
        EXPECT_EQ (number (*answer, "duration"), 4.0);
        EXPECT_EQ (number (*answer, "rate"), 1.0);
    }

    // At rate 1 and +7 the chain's delay: the resampler's 32 samples, the engine's 2880 input
    // samples of resampled audio (2^(7/12) file samples each) and its 2880 output samples.
    const double expectedLatency = (32.0 + 2880.0 * std::pow (2.0, 7.0 / 12.0) + 2880.0) / 48000.0;
    rig.send (R"({"action":"play"})");
    const auto settled = rig.collect (3s, [&] (const HostEvent& e) {
        return e.is ("state") && std::abs (number (e, "stretchLatency") - expectedLatency) < 1.0e-9;
    });
    ASSERT_FALSE (settled.empty());
    EXPECT_NEAR (number (settled.back().event, "stretchLatency"), expectedLatency, 1.0e-9);

    // A file whose name does not give its format loops too: the loop reads it as the load did.
    ASSERT_TRUE (rig.loadTone ("unnamed", "/four.data", 220.0, 4.0));
    rig.send (loopCommand (1.0, 2.0));
    const auto unnamed = rig.next ("loopchange");
    ASSERT_TRUE (unnamed.has_value());
    EXPECT_TRUE ((bool) unnamed->value.getProperty ("looping", false));
    rig.quitCleanly();
}

// A preloaded track is made ready while another plays; taking it over with "load" (no "url")
// and playing it gives its samples from the first one on, exactly, at rate 1.
TEST (PlaybackEndToEnd, APreloadedTrackTakenWhilePlayingStartsAtItsFirstSample)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto playing = steadyTone (220.0, 10.0);
    const auto next = distinctSamples (48000);
    rig.http.serve ("/playing.wav", { floatWav (playing.left, playing.right, 48000) });
    rig.http.serve ("/next.wav", { floatWav (next.left, next.right, 48000) });

    rig.send (rig.load ("playing", rig.http.url ("/playing.wav")));
    ASSERT_TRUE (rig.next ("loaded").has_value());
    rig.send (R"({"action":"play"})");
    ASSERT_TRUE (rig.next ("play").has_value());
    rig.send (R"({"action":"preload","sessionId":"next","url":")" + rig.http.url ("/next.wav") + "\"}");
    ASSERT_TRUE (rig.next ("preloaded").has_value());
    rig.collectUntilPast (0.5);

    rig.send (R"({"action":"load","sessionId":"next"})");
    const auto loaded = rig.next ("loaded");
    ASSERT_TRUE (loaded.has_value());
    EXPECT_EQ (text (*loaded, "sessionId"), "next");
    EXPECT_DOUBLE_EQ (number (*loaded, "duration"), 1.0);

    int takes = 0;
    const auto recorded = retake (*rig.recorder, [&]
    {
        if (takes++ > 0)
        {
            rig.send (numberCommand ("seek", 0.0));
            EXPECT_TRUE (rig.next ("seeked").has_value());
        }
        rig.startRecording (2, 2.0);
        rig.send (R"({"action":"play"})");
        return rig.waitForRecording();
    });
    ASSERT_GE (recorded.size(), 2u);
    const auto& left = recorded[0];
    const auto start = (size_t) (std::find_if (left.begin(), left.end(), [] (float x) { return x != 0.0f; }) - left.begin());
    ASSERT_LE (start + next.left.size(), left.size()) << "the preloaded track did not come out whole";
    size_t mismatches = 0;
    for (size_t i = 0; i < next.left.size(); ++i)
        mismatches += (left[start + i] != next.left[i] || recorded[1][start + i] != next.right[i]) ? 1 : 0;
    EXPECT_EQ (mismatches, 0u) << "first recorded sample " << left[start] << " instead of " << next.left[0];
    rig.quitCleanly();
}

// The transposition grid through the engine: a 441 Hz tone at p semitones comes out at
// 441 · 2^(p/12) within 0.5 cent and at its level within 1 dB, at rates 0.5, 1 and 1.5, while
// the file advances at the rate. The pitch is set before the load and stays for it.
TEST (PlaybackEndToEnd, TransposedToneLandsOnItsPitchAtEveryRate)
{
    constexpr double toneHz = 441.0;
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    rig.send (numberCommand ("pitch", -12.0));
    ASSERT_TRUE (rig.next ("pitchchange").has_value());
    ASSERT_TRUE (rig.loadTone ("grid", "/long.wav", toneHz, 40.0));   // room for retaken recordings

    const double semitones[] = { -12.0, -5.0, -0.5, 0.25, 7.0, 12.0 };
    for (double rate : { 0.5, 1.0, 1.5 })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate));
        rig.send (numberCommand ("rate", rate));
        ASSERT_TRUE (rig.next ("ratechange").has_value());
        rig.send (numberCommand ("seek", 0.5));
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());

        std::vector<double> seconds, positions;
        std::vector<int> segments;
        const auto started = Clock::now();
        int segment = 0;
        const auto keep = [&] (const std::vector<TimedEvent>& events) {
            for (const auto& t : events)
                if (t.event.is ("state"))
                {
                    seconds.push_back (std::chrono::duration<double> (t.at - started).count());
                    positions.push_back (number (t.event, "currentTime"));
                    segments.push_back (segment);
                }
        };

        for (double p : semitones)
        {
            SCOPED_TRACE ("pitch " + std::to_string (p));
            if (p != -12.0 || rate != 0.5)
            {
                rig.send (numberCommand ("pitch", p));
                const auto change = rig.next ("pitchchange");
                ASSERT_TRUE (change.has_value());
                EXPECT_EQ (number (*change, "pitch"), p);
            }
            // Each pitch plays from near the file's start: on a loaded machine one pitch's retakes
            // and the rests between them can carry a 1.5 playback through most of the file.
            rig.send (numberCommand ("seek", 0.5));
            ASSERT_TRUE (rig.next ("seeked").has_value());
            ++segment;
            // Past the change: the frames in flight (about 0.3 s of output at rate 0.5) have
            // to drain, with a margin for a loaded machine's device running behind the clock.
            keep (rig.collect (600ms));
            const auto recorded = retake (*rig.recorder, [&]
            {
                rig.startRecording (1, 1.0);
                keep (rig.collect (1000ms));
                return rig.waitForRecording();
            });

            const double expected = toneHz * std::pow (2.0, p / 12.0);
            const double cents = 1200.0 * std::log2 (dominantFrequency (recorded[0], expected, deviceRate) / expected);
            const double levelDb = 20.0 * std::log10 (rms (recorded[0]) / (0.5 / std::sqrt (2.0)));
            std::cout << "[ grid     ] rate " << rate << ", pitch " << std::showpos << p << std::noshowpos << ": "
                      << std::fixed << std::setprecision (4) << cents << " cents, " << std::setprecision (3) << levelDb
                      << " dB" << std::defaultfloat << std::setprecision (6) << std::endl;
            EXPECT_LT (std::abs (cents), 0.5);
            EXPECT_LT (std::abs (levelDb), 1.0);
        }
        rig.send (R"({"action":"pause"})");
        ASSERT_TRUE (rig.next ("pause").has_value());

        ASSERT_GE (seconds.size(), 40u);
        const double advance = slope (seconds, positions, segments);
        std::cout << "[ advance  ] rate " << rate << ": file advances " << advance << " s per second" << std::endl;
        EXPECT_NEAR (advance / rate, 1.0, 0.03);
    }
    rig.quitCleanly();
}


// ---------------------------------------------------------------------------------------------
// Continuity across seeks, starts and switches of the stretch path

// What a transition is measured against: the tone heard before the command and the one expected
// after it (0 for silence).
struct Transition
{
    std::vector<std::string> commands;
    double atSeconds = 0.0;        // into the recording
    double oldHz = 0.0, newHz = 0.0;
    double seekTarget = -1.0;      // the "seeked" answer's currentTime must be exactly this
    bool measured = true;          // false: a command that asks for silence (a pause)
    size_t commandSample = 0;      // recorded samples when the commands left
};

// One recording with each transition's commands sent at its time; taken again
// when it ran across an overrun of the JACK cycle. Answers of seeks are checked for their
// exact position and latency. `clean` says whether the recording kept is free of overruns and
// missed cycles: one that is not has holes and steps of the server's making, and its audio
// proves nothing.
std::vector<float> recordTransitions (EngineRig& rig, std::vector<Transition>& steps, double seconds, bool& clean,
                                      const std::function<void()>& startAgain = {})
{
    std::vector<std::vector<float>> recorded;
    for (int take = 1;; ++take)
    {
        // A take changes what plays (the rate, the pitch, the position): the next one starts again
        // from where the first did.
        if (take > 1 && startAgain)
        {
            startAgain();
            if (::testing::Test::HasFatalFailure())
                return {};
        }
        const auto disturbancesBefore = rig.recorder->disturbances();
        rig.startRecording (1, seconds);
        for (auto& step : steps)
        {
            const auto due = (size_t) (step.atSeconds * deviceRate);
            const auto deadline = Clock::now() + 20s;
            while (rig.recorder->recordedSamples() < due && Clock::now() < deadline)
                std::this_thread::sleep_for (1ms);
            step.commandSample = rig.recorder->recordedSamples();
            for (const auto& line : step.commands)
                rig.send (line);
            if (step.seekTarget >= 0.0)
            {
                const auto seeked = rig.next ("seeked");
                EXPECT_TRUE (seeked.has_value());
                if (seeked)
                {
                    EXPECT_NEAR (number (*seeked, "currentTime"), step.seekTarget, 1.0e-9) << "the seek's answer";
                    // Playing on from the target, with the latency of the rate and pitch in force.
                    const auto state = rig.next ("state");
                    EXPECT_TRUE (state.has_value());
                    if (state)
                    {
                        EXPECT_GE (number (*state, "currentTime"), step.seekTarget - 1.0e-3);
                        EXPECT_LT (number (*state, "currentTime"), step.seekTarget + 0.2);
                        EXPECT_EQ (number (*state, "stretchLatency"), number (*seeked, "stretchLatency"));
                    }
                }
            }
        }
        recorded = rig.waitForRecording();
        // A missed cycle leaves a hole in the recording as an overrun does.
        clean = rig.recorder->disturbances() == disturbancesBefore;
        if (clean || take == takesInAll)
            break;
        std::cout << "[ note     ] take " << take << " ran across an overrun of the JACK cycle; again" << std::endl;
        restBeforeRetake (take);
    }
    if (! clean)
        std::cout << "[ note     ] every take ran across an overrun of the JACK cycle: its audio is not judged" << std::endl;
    return recorded.empty() ? std::vector<float>() : recorded[0];
}

// Level of one tone in a 5 ms Hann window centred at `at` (0 outside the recording).
double toneAround (const std::vector<float>& y, size_t at, double hz)
{
    constexpr size_t half = 120;
    if (at < half || at + half > y.size())
        return 0.0;
    return toneAmplitude (y, at - half, at + half, hz);
}

// RMS over the millisecond starting at `at`.
double msRms (const std::vector<float>& y, size_t at)
{
    return at + 48 <= y.size() ? rms (y, at, at + 48) : 0.0;
}

struct TransitionFigures
{
    double fadeOutMs = 0.0;       // old tone from 80 % to 10 % of its level
    double newAtHalfMs = 0.0;     // from the old tone's first drop to the new one at −6 dB
    double fromCommandMs = 0.0;   // from the command to the new tone at −6 dB
    double longestDipMs = 0.0;    // longest run of milliseconds below −6 dB (broadband)
    double largestStep = 0.0;     // largest sample-to-sample step after the command
    size_t zeroRun = 0;           // longest run of exact zeros after the command
    std::vector<double> envelope; // millisecond RMS over the level at envelopeOffsetsMs from the drop
};

const std::vector<int> envelopeOffsetsMs { -2, -1, 0, 1, 2, 3, 4, 5, 10, 15, 20, 25, 30, 40, 60, 80, 100, 150 };

TransitionFigures measureTransition (const std::vector<float>& y, const Transition& t, double level)
{
    TransitionFigures f;
    const size_t ms = 48, from = t.commandSample, to = std::min (y.size(), from + 400 * ms);
    // The old tone's first drop: where its level falls below 80 % (or the new tone starts,
    // for a start from silence).
    size_t drop = from;
    for (size_t at = from; at < to; at += ms / 4)
    {
        const bool dropped = t.oldHz > 0.0 ? toneAround (y, at, t.oldHz) < 0.8 * level
                                           : toneAround (y, at, t.newHz) > 0.1 * level;
        if (dropped)
        {
            drop = at;
            break;
        }
    }
    if (t.oldHz > 0.0 && t.oldHz != t.newHz)
        for (size_t at = drop; at < to; at += ms / 4)
            if (toneAround (y, at, t.oldHz) < 0.1 * level)
            {
                f.fadeOutMs = (double) (at - drop) / ms;
                break;
            }
    f.newAtHalfMs = f.fromCommandMs = 400.0;
    for (size_t at = drop; at < to; at += ms / 4)
        if (toneAround (y, at, t.newHz) >= 0.5 * level)
        {
            f.newAtHalfMs = (double) (at - drop) / ms;
            f.fromCommandMs = (double) (at - from) / ms;
            break;
        }
    // A dip counts from the drop on (a start from silence: once the new tone is at −6 dB).
    const size_t dipFrom = t.oldHz > 0.0 ? drop : drop + (size_t) (f.newAtHalfMs * ms);
    double run = 0.0;
    for (size_t at = dipFrom; at + ms <= to; at += ms / 4)
    {
        run = msRms (y, at) < 0.5 * level / std::sqrt (2.0) ? run + 0.25 : 0.0;
        f.longestDipMs = std::max (f.longestDipMs, run);
    }
    size_t zeros = 0;
    for (size_t i = std::max<size_t> (t.oldHz > 0.0 ? from : dipFrom, 1); i < to; ++i)
    {
        zeros = y[i] == 0.0f ? zeros + 1 : 0;
        f.zeroRun = std::max (f.zeroRun, zeros);
        f.largestStep = std::max (f.largestStep, (double) std::abs (y[i] - y[i - 1]));
    }
    for (int offset : envelopeOffsetsMs)
    {
        const auto at = (long long) drop + (long long) offset * (long long) ms;
        f.envelope.push_back (at >= 0 ? msRms (y, (size_t) at) / (level / std::sqrt (2.0)) : 0.0);
    }
    return f;
}

// 500 Hz over the file's first half and 1300 Hz over its second, so that what is heard after a
// seek tells the old position from the new one; transposed by the pitch.
StereoSignal twoRegionTone()
{
    auto file = steadyTone (500.0, 30.0);
    const auto high = steadyTone (1300.0, 15.0);
    std::copy (high.left.begin(), high.left.end(), file.left.begin() + (long) (15.0 * deviceRate));
    std::copy (high.right.begin(), high.right.end(), file.right.begin() + (long) (15.0 * deviceRate));
    return file;
}

void reportEnvelope (const std::string& label, const std::vector<TransitionFigures>& figures)
{
    std::vector<double> mean (envelopeOffsetsMs.size(), 0.0);
    for (const auto& f : figures)
        for (size_t i = 0; i < mean.size(); ++i)
            mean[i] += f.envelope[i] / (double) figures.size();
    std::cout << "[ envelope ] " << label << " (ms from the drop: level)";
    for (size_t i = 0; i < mean.size(); ++i)
        std::cout << " " << envelopeOffsetsMs[i] << ":" << std::fixed << std::setprecision (2) << mean[i];
    std::cout << std::defaultfloat << std::setprecision (6) << std::endl;
}

// Seeks at every rate and pitch: the old position fades out within 5 ms, never in a step, and
// the new one is at −6 dB of its level within 20 ms; no run of zeros, no dip, no click; the
// seek answers with the exact position. Then starts from a pause and switches of the stretch
// path (pitch to and from 0, rate to and from 1) leave no hole either.
TEST (PlaybackEndToEnd, SeeksStartsAndPathSwitchesLeaveNoHole)
{
    EngineRig rig;
    ASSERT_TRUE (rig.ready());
    const auto file = twoRegionTone();
    rig.http.serve ("/regions.wav", { floatWav (file.left, file.right, 48000) });
    rig.send (rig.load ("seeks", rig.http.url ("/regions.wav")));
    ASSERT_TRUE (rig.next ("loaded").has_value());

    struct Setting { double rate, pitch; };
    const Setting settings[] = { { 1.0, 0.0 }, { 0.5, 0.0 }, { 0.75, 0.0 }, { 1.5, 0.0 }, { 1.0, -5.0 }, { 1.0, 3.0 } };
    constexpr int seeksPerSetting = 4;
    constexpr double spacing = 0.5;
    for (const auto& setting : settings)
    {
        const std::string label = "rate " + std::to_string (setting.rate).substr (0, 4) + " pitch "
                                + std::to_string ((int) setting.pitch);
        SCOPED_TRACE (label);
        const double shift = std::pow (2.0, setting.pitch / 12.0);
        rig.send (numberCommand ("rate", setting.rate));
        ASSERT_TRUE (rig.next ("ratechange").has_value());
        rig.send (numberCommand ("pitch", setting.pitch));
        ASSERT_TRUE (rig.next ("pitchchange").has_value());
        rig.send (numberCommand ("seek", 2.0));
        ASSERT_TRUE (rig.next ("seeked").has_value());
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());
        rig.collectUntilPast (2.0 + 0.6 * setting.rate);

        std::vector<Transition> steps;
        for (int i = 0; i < seeksPerSetting; ++i)
        {
            const bool intoHigh = i % 2 == 0;
            Transition t;
            t.seekTarget = intoHigh ? 17.0 + 2.1 * i : 3.0 + 1.7 * i;
            t.commands = { numberCommand ("seek", t.seekTarget) };
            t.atSeconds = 0.3 + spacing * i;
            t.oldHz = (intoHigh ? 500.0 : 1300.0) * shift;
            t.newHz = (intoHigh ? 1300.0 : 500.0) * shift;
            steps.push_back (t);
        }
        bool clean = true;
        const auto y = recordTransitions (rig, steps, 0.3 + spacing * seeksPerSetting, clean);
        ASSERT_FALSE (y.empty());
        rig.send (R"({"action":"pause"})");
        ASSERT_TRUE (rig.next ("pause").has_value());
        if (! clean)
            continue;

        const double level = toneAmplitude (y, 0, (size_t) (0.25 * deviceRate), 500.0 * shift);
        EXPECT_GT (level, 0.4);
        const double sineStep = 0.5 * 2.0 * std::sin (M_PI * 1300.0 * shift / deviceRate);
        std::vector<TransitionFigures> figures;
        for (const auto& t : steps)
        {
            const auto f = measureTransition (y, t, level);
            figures.push_back (f);
            std::cout << "[ seek     ] " << label << " to " << t.seekTarget << ": old fades over " << f.fadeOutMs
                      << " ms, new at -6 dB " << f.newAtHalfMs << " ms after the drop (" << f.fromCommandMs
                      << " ms after the command), longest dip " << f.longestDipMs << " ms, zero run " << f.zeroRun
                      << ", largest step " << f.largestStep << std::endl;
            EXPECT_LE (f.fadeOutMs, 5.0 + 2.5) << "the old position fades out within 5 ms (5 ms windows)";
            EXPECT_LE (f.newAtHalfMs, 20.0) << "the new position at -6 dB within 20 ms";
            EXPECT_LE (f.fromCommandMs, 40.0) << "20 ms after the first block after the command, with the command's way in";
            EXPECT_LE (f.longestDipMs, 5.0);
            EXPECT_LT (f.zeroRun, 4u);
            EXPECT_LE (f.largestStep, 1.2 * sineStep) << "a step, not a fade";
        }
        reportEnvelope (label, figures);
    }

    // Starts from a pause and switches of the stretch path, from rate 1 and pitch 0.
    const auto fromRateOneAtThreeSeconds = [&]
    {
        rig.send (numberCommand ("rate", 1.0));
        ASSERT_TRUE (rig.next ("ratechange").has_value());
        rig.send (numberCommand ("pitch", 0.0));
        ASSERT_TRUE (rig.next ("pitchchange").has_value());
        rig.send (numberCommand ("seek", 3.0));
        ASSERT_TRUE (rig.next ("seeked").has_value());
        rig.send (R"({"action":"play"})");
        ASSERT_TRUE (rig.next ("play").has_value());
        rig.collectUntilPast (3.3);
    };
    fromRateOneAtThreeSeconds();
    ASSERT_FALSE (HasFatalFailure());
    const auto command = [] (const char* action, double value, double at) {
        Transition t;
        t.commands = { numberCommand (action, value) };
        t.atSeconds = at;
        t.oldHz = t.newHz = 500.0;
        return t;
    };
    std::vector<Transition> steps { command ("rate", 0.75, 0.3), command ("rate", 1.0, 0.8), command ("pitch", 12.0, 1.3),
                                    command ("pitch", 0.0, 1.8), command ("rate", 0.75, 2.3) };
    steps[2].newHz = steps[3].oldHz = 1000.0;
    Transition pause;
    pause.commands = { R"({"action":"pause"})" };
    pause.atSeconds = 2.8;
    pause.measured = false;
    steps.push_back (pause);
    Transition start;
    start.commands = { R"({"action":"play"})" };
    start.atSeconds = 3.3;
    start.newHz = 500.0;
    steps.push_back (start);
    bool clean = true;
    const auto y = recordTransitions (rig, steps, 3.8, clean, fromRateOneAtThreeSeconds);
    ASSERT_FALSE (y.empty());
    if (! clean)
    {
        rig.quitCleanly();
        return;
    }
    const double level = toneAmplitude (y, 0, (size_t) (0.25 * deviceRate), 500.0);
    EXPECT_GT (level, 0.4);
    const std::string names[] = { "rate 1 -> 0.75", "rate 0.75 -> 1", "pitch 0 -> 12", "pitch 12 -> 0", "rate 1 -> 0.75",
                                  "pause", "play from the pause at rate 0.75" };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        if (! steps[i].measured)
            continue;
        SCOPED_TRACE (names[i]);
        const auto f = measureTransition (y, steps[i], level);
        std::cout << "[ switch   ] " << names[i] << ": new at -6 dB " << f.newAtHalfMs << " ms after the drop ("
                  << f.fromCommandMs << " ms after the command), longest dip " << f.longestDipMs << " ms, zero run "
                  << f.zeroRun << ", largest step " << f.largestStep << std::endl;
        reportEnvelope (names[i], { f });
        EXPECT_LE (f.newAtHalfMs, 20.0);
        // From the command: 20 ms, plus up to a device block until the first block after it,
        // plus the command's way through the pipe and the message thread.
        EXPECT_LE (f.fromCommandMs, 40.0) << "the track must be heard at once, not after the stretcher's latency";
        EXPECT_LE (f.longestDipMs, 5.0);
        EXPECT_LT (f.zeroRun, 4u);
        EXPECT_LE (f.largestStep, 1.2 * 0.5 * 2.0 * std::sin (M_PI * 1000.0 / deviceRate));
    }
    rig.quitCleanly();
}

} // namespace
} // namespace larkpin::test
