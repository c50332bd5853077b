// The engine binary as the application runs it: commands through a pipe on standard input,
// events read from standard output, standard error and the exit status checked.

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto runTimeout = 30s;

// The "ratechange" event for {"action":"rate","value":0.5} with nothing loaded.
const std::string rateChangeHalf =
    "{\"sessionId\": \"\", \"type\": \"ratechange\", \"currentTime\": 0.0, \"duration\": 0.0, \"playing\": false, "
    "\"rate\": 0.5, \"stretchLatency\": 0.0, \"volume\": 1.0}";

const std::string rateHalf = R"({"action":"rate","value":0.5})";
const std::string rateThreeQuarters = R"({"action":"rate","value":0.75})";

std::vector<std::string> typesOf (const std::vector<HostEvent>& events)
{
    std::vector<std::string> types;
    for (const auto& e : events)
        types.push_back (e.type().toStdString());
    return types;
}

double rateOf (const HostEvent& e)
{
    return static_cast<double> (e.value.getProperty ("rate", -1.0));
}

void expectCleanExit (const HostRunResult& r)
{
    EXPECT_TRUE (r.exited) << "still running at the timeout";
    EXPECT_EQ (r.termSignal, 0);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (r.stderrText, "");
}

TEST (HostProcess, EmptyInputWritesNothingAndExitsWithZero)
{
    const auto r = runHost ("", runTimeout);
    expectCleanExit (r);
    EXPECT_EQ (r.stdoutText, "");
}

// "quit" ends the process by itself, even while the input stays open, and nothing after it runs.
TEST (HostProcess, QuitEndsTheProcessAndLaterLinesNeverRun)
{
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    ASSERT_TRUE (host.write (R"({"action":"quit"})" "\n" + rateHalf + "\n" + R"({"action":"volume","value":0.25})" "\n"));
    const auto r = host.finish (runTimeout, false);
    expectCleanExit (r);
    EXPECT_EQ (r.stdoutText, "");
}

TEST (HostProcess, LastLineWithoutLineFeedStillRuns)
{
    const auto r = runHost (rateHalf, runTimeout);
    expectCleanExit (r);
    EXPECT_EQ (r.stdoutText, rateChangeHalf + "\n");
}

// Each framing variant must run exactly the first command of its line.
TEST (HostProcess, LineFramingVariants)
{
    struct Case
    {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        { "line feed", rateHalf + "\n" },
        { "carriage return and line feed", rateHalf + "\r\n" },
        { "two objects on one line", rateHalf + R"({"action":"rate","value":2})" "\n" },
        { "trailing text", rateHalf + " and more\n" },
    };
    for (const auto& c : cases)
    {
        const auto r = runHost (c.input, runTimeout);
        expectCleanExit (r);
        EXPECT_EQ (r.stdoutText, rateChangeHalf + "\n") << c.name;
    }
}

// Lines that are not commands write nothing; the reader goes on with the next line.
TEST (HostProcess, IgnoredAndHostileLinesLeaveTheProcessRunning)
{
    const std::string input = std::string ("\n")
                            + "[" + rateHalf + "]\n"
                            + R"({"action":"Rate","value":0.5})" "\n"
                            + R"({"action":"rewind"})" "\n"
                            + "not json at all\n"
                            + std::string (100000, '[') + "\n"
                            + std::string (100000, '{') + "\n"
                            + "\xff\xfe\x80\xc0\n"
                            + "{\"action\":\"rate\",\"value\":\"0.5\xff\"}\n"
                            + rateThreeQuarters + "\n";
    const auto r = runHost (input, runTimeout);
    expectCleanExit (r);
    ASSERT_EQ (typesOf (r.events), (std::vector<std::string> { "ratechange", "ratechange" })) << r.stdoutText;
    EXPECT_EQ (rateOf (r.events[0]), 0.5);   // "0.5<invalid byte>" still starts with 0.5
    EXPECT_EQ (rateOf (r.events[1]), 0.75);
}

// Lines built to crash the parser or exhaust memory are ignored, and the line after each runs.
TEST (HostProcess, HostileLinesNeitherEndTheProcessNorSkipTheNextLine)
{
    const std::string bomb (200000, '[');
    const std::string overlong = R"({"action":"rate","value":0.5,"pad":")" + std::string (3 << 20, ' ') + "\"}";
    const std::vector<std::string> hostile {
        "{\"a\":'\"',\"b\":" + bomb,
        "{\"a\":'\\'\"',\"b\":" + bomb,
        "[-\" ," + bomb,
        "[-",
        overlong,
        std::string (3 << 20, '{'),
    };
    std::string input;
    for (size_t i = 0; i < hostile.size(); ++i)
        input += hostile[i] + "\n" + R"({"action":"volume","value":0.)" + std::to_string (i + 1) + "}\n";
    const auto r = runHost (input, runTimeout);
    expectCleanExit (r);
    ASSERT_EQ (r.events.size(), hostile.size()) << r.stdoutText.substr (0, 2000);
    for (size_t i = 0; i < hostile.size(); ++i)
    {
        EXPECT_TRUE (r.events[i].is ("volumechange")) << r.events[i].text;
        EXPECT_NEAR (static_cast<double> (r.events[i].value.getProperty ("volume", -1.0)), 0.1 * static_cast<double> (i + 1), 1.0e-6);
    }
}

// Commands run strictly in input order, each with its own event.
TEST (HostProcess, CommandsRunInOrderWithTheirClampedValues)
{
    const auto r = runHost (R"({"action":"rate","value":5})" "\n"
                            R"({"action":"rate"})" "\n"
                            R"({"action":"rate","value":null})" "\n"
                            R"({"action":"rate","value":"0.5"})" "\n",
                            runTimeout);
    expectCleanExit (r);
    ASSERT_EQ (r.events.size(), 4u) << r.stdoutText;
    EXPECT_EQ (rateOf (r.events[0]), 2.0);
    EXPECT_EQ (rateOf (r.events[1]), 1.0);
    EXPECT_EQ (rateOf (r.events[2]), 0.25);
    EXPECT_EQ (rateOf (r.events[3]), 0.5);
}

// Non-finite values count as 0 before the clamp: the events carry the clamped numbers, never null.
TEST (HostProcess, NonFiniteValuesCountAsZeroAndNoEventCarriesNull)
{
    struct Case
    {
        const char* line;
        const char* member;
        double expected;
    };
    const Case cases[] {
        { R"({"action":"rate","value":"nan"})", "rate", 0.25 },
        { R"({"action":"rate","value":"-Infinity"})", "rate", 0.25 },
        { R"({"action":"rate","value":1e400})", "rate", 0.25 },
        { R"({"action":"volume","value":"inf"})", "volume", 0.0 },
        { R"({"action":"volume","value":'NaN'})", "volume", 0.0 },
        { R"({"action":"volume","value":-1e400})", "volume", 0.0 },
    };
    std::string input;
    for (const auto& c : cases)
        input += std::string (c.line) + "\n";
    const auto r = runHost (input, runTimeout);
    expectCleanExit (r);
    EXPECT_EQ (r.stdoutText.find ("null"), std::string::npos) << r.stdoutText;
    ASSERT_EQ (r.events.size(), std::size (cases)) << r.stdoutText;
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto value = r.events[i].value.getProperty (cases[i].member, {});
        EXPECT_TRUE (value.isDouble()) << cases[i].line;
        EXPECT_EQ (static_cast<double> (value), cases[i].expected) << cases[i].line;
    }
}

TEST (HostProcess, NumericRequestIdIsEchoedAsAString)
{
    const auto r = runHost (R"({"action":"input-devices","requestId":7})" "\n", runTimeout);
    expectCleanExit (r);
    ASSERT_EQ (r.events.size(), 1u) << r.stdoutText;
    const auto& e = r.events[0];
    EXPECT_EQ (e.text.rfind (R"({"requestId": "7", "type": "input-devices")", 0), 0u) << e.text;
    const auto names = e.memberNames();
    ASSERT_GE (names.size(), 2u);
    EXPECT_EQ (names[0], "requestId");
    EXPECT_EQ (names[1], "type");
    EXPECT_TRUE (e.value.getProperty ("requestId", {}).isString());
}

// An id given as an object or array comes back as its JSON text, never as a memory address.
TEST (HostProcess, ObjectAndArrayIdsAreEchoedAsTheirJsonText)
{
    const std::pair<const char*, const char*> cases[] {
        { R"({"action":"input-stop","sessionId":"none","requestId":{"a":1}})", R"({"a": 1})" },
        { R"({"action":"input-stop","sessionId":"none","requestId":[1,"x",null]})", R"([1, "x", null])" },
        { R"({"action":"input-stop","sessionId":"none","requestId":{"a":{"b":[true,2.5]}}})", R"({"a": {"b": [true, 2.5]}})" },
    };
    std::string input;
    for (const auto& [line, id] : cases)
        input += std::string (line) + "\n";
    const auto r = runHost (input, runTimeout);
    expectCleanExit (r);
    ASSERT_EQ (r.events.size(), std::size (cases)) << r.stdoutText;
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        EXPECT_TRUE (r.events[i].is ("request-error")) << r.events[i].text;
        const auto id = r.events[i].value.getProperty ("requestId", {});
        EXPECT_TRUE (id.isString()) << r.events[i].text;
        EXPECT_EQ (id.toString().toStdString(), cases[i].second) << r.events[i].text;
    }
}

// The application may stop reading events; the engine must neither die of the broken pipe
// nor stop taking commands, and ends normally when its input ends.
TEST (HostProcess, ClosedStandardOutputDoesNotEndTheProcess)
{
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    ASSERT_TRUE (host.writeLine (rateHalf));
    ASSERT_TRUE (host.waitForType ("ratechange", runTimeout).has_value());

    host.closeOutput();
    ASSERT_TRUE (host.writeLine (rateThreeQuarters));               // its event meets a closed pipe
    ASSERT_TRUE (host.writeLine (R"({"action":"volume","value":0.25})"));
    std::this_thread::sleep_for (300ms);
    ASSERT_TRUE (host.writeLine (R"({"action":"input-devices","requestId":"x"})"));
    const auto r = host.finish (runTimeout);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.termSignal, 0) << "ended by signal " << r.termSignal;
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (r.stderrText, "");
}

// Every event line is flushed as it is written: the application sees it while the engine
// still runs, without closing the input.
TEST (HostProcess, EventsArriveWhileTheInputStaysOpen)
{
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    for (const auto* line : { R"({"action":"rate","value":0.5})", R"({"action":"volume","value":0.5})" })
    {
        const auto before = host.events().size();
        ASSERT_TRUE (host.writeLine (line));
        EXPECT_TRUE (host.waitForEvent ([] (const HostEvent&) { return true; }, runTimeout, before).has_value()) << line;
    }
    expectCleanExit (host.finish (runTimeout));
}

// With a JACK server, start-up opens its default output with two channels: the engine's
// client registers one port per device output and connects exactly the first two.
TEST (HostProcess, StartUpOpensTheDefaultJackOutputWithTwoChannels)
{
    for (int deviceOutputs : { 2, 4 })
    {
        JackServerOptions options;
        options.outputs = deviceOutputs;
        JackServer server (options);
        ASSERT_TRUE (server.isRunning()) << server.error();

        HostProcess host ({ { "JACK_DEFAULT_SERVER", server.name() } });
        ASSERT_TRUE (host.started()) << host.startError();
        // Start-up is over once the first command has been answered.
        ASSERT_TRUE (host.writeLine (rateHalf));
        ASSERT_TRUE (host.waitForType ("ratechange", runTimeout).has_value());

        JackTestClient probe (server.name(), 0, 2);
        ASSERT_TRUE (probe.isOpen());
        ASSERT_TRUE (probe.waitForPorts ("LarkpinAudioHost", PortDirection::output, static_cast<size_t> (deviceOutputs), 5s));
        const auto outputs = probe.portsOf ("LarkpinAudioHost", PortDirection::output);
        ASSERT_EQ (outputs.size(), static_cast<size_t> (deviceOutputs));
        for (int i = 0; i < deviceOutputs; ++i)
        {
            const auto port = "LarkpinAudioHost:out_" + std::to_string (i + 1);
            const auto connections = probe.connectionsOf (port);
            if (i < 2)
                EXPECT_EQ (connections, (std::vector<std::string> { "system:playback_" + std::to_string (i + 1) })) << port;
            else
                EXPECT_TRUE (connections.empty()) << port;
        }
        // No input was asked for: nothing feeds the engine.
        for (const auto& port : probe.portsOf ("LarkpinAudioHost", PortDirection::input))
            EXPECT_TRUE (probe.connectionsOf (port).empty()) << port;

        // The device callback runs and writes silence while nothing plays.
        const auto recorded = probe.recordSeconds ({ "LarkpinAudioHost:out_1", "LarkpinAudioHost:out_2" }, 0.25, 10s);
        ASSERT_EQ (recorded.size(), 2u);
        for (const auto& channel : recorded)
        {
            ASSERT_EQ (channel.size(), 12000u);
            for (float sample : channel)
                ASSERT_EQ (sample, 0.0f);
        }

        const auto r = host.finish (runTimeout);
        expectCleanExit (r);
    }
}

// A device that the driver lists but cannot open: the device manager's error ends start-up.
// The ALSA configuration in $HOME/.asoundrc names an output on a sound card that does not
// exist; with no JACK server it is the only device, JUCE chooses it and its open fails.
TEST (HostProcess, DeviceErrorAtStartUpGoesToStandardErrorWithStatusOne)
{
    char homeTemplate[] = "/tmp/larkpin-alsa-home-XXXXXX";
    ASSERT_NE (::mkdtemp (homeTemplate), nullptr);
    const std::string home = homeTemplate;
    {
        std::ofstream rc (home + "/.asoundrc");
        rc << "pcm.larkpin_unavailable {\n"
              "    type plug\n"
              "    slave.pcm \"hw:99,0\"\n"
              "    hint {\n"
              "        show on\n"
              "        description \"Unavailable test output\"\n"
              "    }\n"
              "}\n";
    }

    const auto r = runHost (rateHalf + "\n", runTimeout, { { "HOME", home }, { "XDG_CONFIG_HOME", std::nullopt } });
    std::remove ((home + "/.asoundrc").c_str());
    ::rmdir (home.c_str());

    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.termSignal, 0);
    EXPECT_EQ (r.exitStatus, 1);
    EXPECT_EQ (r.stdoutText, "") << "no event may be written";
    // JUCE 7.0.5's ALSA device, unable to probe the device's channels, fails its open with this text.
    EXPECT_EQ (r.stderrText, "no channels\n");
}

} // namespace
} // namespace larkpin::test
