// The device commands through the engine binary on real drivers: a JACK dummy server with two
// or four outputs, ALSA with no devices, and a JACK server that stops and comes back while the
// engine runs.

#include "support/ChildProcess.h"
#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/Retake.h"
#include "support/TestAudio.h"
#include "support/ToneMeasurement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto answerTimeout = 20s;

std::string quotedList (const std::string& prefix, int count)
{
    std::string text = "[";

    for (int i = 1; i <= count; ++i)
        text += (i > 1 ? ", \"" : "\"") + prefix + std::to_string (i) + "\"";

    return text + "]";
}

// Sends one command and gives the text of the event that answers its "requestId".
std::string ask (HostProcess& host, const std::string& command)
{
    const auto requestId = juce::JSON::parse (juce::String (command))["requestId"].toString();
    const auto before = host.events().size();
    EXPECT_TRUE (host.writeLine (command));
    const auto index = host.waitForEvent ([&] (const HostEvent& e) { return e.value["requestId"].toString() == requestId; },
                                          answerTimeout, before);
    EXPECT_TRUE (index.has_value()) << "no answer to " << command;
    return index ? host.events()[*index].text : std::string();
}

std::string requestError (const std::string& requestId, const std::string& message)
{
    return "{\"requestId\": \"" + requestId + "\", \"type\": \"request-error\", \"message\": \"" + message + "\"}";
}

const std::string outputUnavailable = "The selected audio output is unavailable.";
const std::string inputUnavailable = "The selected audio input is unavailable.";

std::string jackInputDevices (const std::string& requestId)
{
    return "{\"requestId\": \"" + requestId + "\", \"type\": \"input-devices\", \"deviceType\": \"JACK\", \"devices\": "
           "[{\"id\": \"JACK::system\", \"name\": \"system\", \"deviceType\": \"JACK\", \"isDefault\": true}]}";
}

std::string jackRouting (const std::string& requestId, int outputs)
{
    return "{\"requestId\": \"" + requestId + "\", \"type\": \"input-routing\", \"deviceId\": \"JACK::system\", "
           "\"deviceType\": \"JACK\", \"sharedInputsAndOutputs\": false, \"outputDeviceId\": \"JACK::system\", "
           "\"outputDeviceName\": \"system\", \"outputDevices\": [{\"id\": \"JACK::system\", \"name\": \"system\", "
           "\"isDefault\": true}], \"inputChannels\": " + quotedList ("capture_", 2)
           + ", \"outputChannels\": " + quotedList ("playback_", outputs) + "}";
}

std::string jackOutputSelected (const std::string& requestId, int outputs)
{
    return "{\"requestId\": \"" + requestId + "\", \"type\": \"output-device-selected\", \"deviceId\": \"JACK::system\", "
           "\"deviceName\": \"system\", \"outputChannels\": " + quotedList ("playback_", outputs) + "}";
}

// How many of the engine's output ports feed the device's playback ports, port i to port i.
int connectedEngineOutputs (const std::string& serverName, int deviceOutputs)
{
    JackTestClient probe (serverName, 0, 0, "larkpin-device-probe");

    if (! probe.isOpen())
        return -1;

    probe.waitForPorts ("LarkpinAudioHost", PortDirection::output, static_cast<size_t> (deviceOutputs), 5s);
    int connected = 0;

    for (int i = 1; i <= deviceOutputs; ++i)
    {
        const auto connections = probe.connectionsOf ("LarkpinAudioHost:out_" + std::to_string (i));

        if (connections == std::vector<std::string> { "system:playback_" + std::to_string (i) })
            ++connected;
    }

    return connected;
}

void expectCleanExit (HostProcess& host)
{
    const auto result = host.finish (30s);
    EXPECT_TRUE (result.exited);
    EXPECT_EQ (result.exitStatus, 0);
    EXPECT_EQ (result.stderrText, "");
}

TEST (DeviceCommandsJack, ReportAndSelectTheJackDeviceWithTwoAndFourOutputs)
{
    for (int outputs : { 2, 4 })
    {
        SCOPED_TRACE ("outputs " + std::to_string (outputs));
        JackServerOptions options;
        options.outputs = outputs;
        JackServer server (options);
        ASSERT_TRUE (server.isRunning()) << server.error();

        HostProcess host ({ { "JACK_DEFAULT_SERVER", server.name() } });
        ASSERT_TRUE (host.started()) << host.startError();

        EXPECT_EQ (ask (host, R"({"action":"input-devices","requestId":"d1"})"), jackInputDevices ("d1"));

        // A bare name comes back as the full id; an id of the other (empty) driver and a name
        // in other letter case are no device.
        EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"r1","options":{"deviceId":"system"}})"), jackRouting ("r1", outputs));
        EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"r2","options":{"deviceId":""}})"), jackRouting ("r2", outputs));
        EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"r3","options":{"deviceId":"ALSA::system"}})"), requestError ("r3", inputUnavailable));
        EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"r4","options":{"deviceId":"System"}})"), requestError ("r4", inputUnavailable));

        // Channel 0 keeps the two channels opened at start-up; a channel above 0 opens them all.
        EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"o1","options":{"deviceId":"JACK::system"}})"), jackOutputSelected ("o1", outputs));
        EXPECT_EQ (connectedEngineOutputs (server.name(), outputs), 2);
        EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"o2","options":{"deviceId":"system","outputChannel":"1"}})"), jackOutputSelected ("o2", outputs));
        EXPECT_EQ (connectedEngineOutputs (server.name(), outputs), outputs);

        EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"o3","options":{"deviceId":"ALSA::default"}})"), requestError ("o3", outputUnavailable));
        EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"o4","options":{"deviceId":"JACK::nothing"}})"), requestError ("o4", outputUnavailable));
        // The failed requests changed nothing.
        EXPECT_EQ (connectedEngineOutputs (server.name(), outputs), outputs);

        expectCleanExit (host);
    }
}

TEST (DeviceCommandsJack, AlsaWithoutDevicesAndNoJackServer)
{
    // HostProcess points JACK at a server that does not exist; the machine has no sound card.
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();

    EXPECT_EQ (ask (host, R"({"action":"input-devices","requestId":"n1"})"),
               R"({"requestId": "n1", "type": "input-devices", "deviceType": "ALSA", "devices": []})");
    EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"n2"})"), requestError ("n2", inputUnavailable));
    EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"n3","options":{"deviceId":"JACK::system"}})"), requestError ("n3", inputUnavailable));
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"n4"})"), requestError ("n4", outputUnavailable));
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"n5","options":{"deviceId":"JACK::system","outputChannel":3}})"), requestError ("n5", outputUnavailable));

    expectCleanExit (host);
}

// A jackd under a name that an earlier server used, as when a sound server is restarted.
class RestartedJackServer
{
public:
    RestartedJackServer (const std::string& name, int outputs)
    {
        const int devNull = ::open ("/dev/null", O_RDWR | O_CLOEXEC);
        pid = spawnChild ({ "jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256", "-C", "2", "-P", std::to_string (outputs) },
                          {}, devNull, devNull, devNull, error);
        ::close (devNull);

        for (int attempt = 0; pid > 0 && attempt < 500 && ! running; ++attempt)
        {
            JackTestClient client (name, 0, 0, "larkpin-restart-probe");
            running = client.isOpen();

            if (! running)
                std::this_thread::sleep_for (20ms);
        }
    }

    ~RestartedJackServer()
    {
        if (pid > 0)
            stopChild (pid, 5s);
    }

    bool running = false;
    std::string error;
    pid_t pid = -1;
};

TEST (DeviceCommandsJack, AStoppedServerLeavesTheEngineAnsweringAndARestartedOneIsReopened)
{
    constexpr int outputs = 4;
    JackServerOptions options;
    options.outputs = outputs;
    JackServer server (options);
    ASSERT_TRUE (server.isRunning()) << server.error();
    const auto name = server.name();

    HostProcess host ({ { "JACK_DEFAULT_SERVER", name } });
    ASSERT_TRUE (host.started()) << host.startError();
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"a","options":{"outputChannel":2}})"), jackOutputSelected ("a", outputs));

    server.stop();

    EXPECT_EQ (ask (host, R"({"action":"input-devices","requestId":"b"})"),
               R"({"requestId": "b", "type": "input-devices", "deviceType": "JACK", "devices": []})");
    EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"c"})"), requestError ("c", inputUnavailable));
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"d"})"), requestError ("d", outputUnavailable));

    RestartedJackServer restarted (name, outputs);
    ASSERT_TRUE (restarted.running) << restarted.error;

    // A loaded machine may need a moment before the new server lists its ports to a second
    // process; the engine must find them on a later request without being restarted.
    std::string devices;
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        devices = ask (host, R"({"action":"input-devices","requestId":"e"})");
        if (devices == jackInputDevices ("e"))
            break;
        std::this_thread::sleep_for (100ms);
    }
    EXPECT_EQ (devices, jackInputDevices ("e"));
    // The stored output channel 2 still asks for all outputs on the re-opened device.
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"f"})"), jackOutputSelected ("f", outputs));
    EXPECT_EQ (connectedEngineOutputs (name, outputs), outputs);
    EXPECT_EQ (ask (host, R"({"action":"input-routing","requestId":"g"})"), jackRouting ("g", outputs));

    expectCleanExit (host);
}

std::vector<HostEvent> eventsOfType (const std::vector<HostEvent>& events, const char* type, size_t from = 0)
{
    std::vector<HostEvent> found;
    for (size_t i = from; i < events.size(); ++i)
        if (events[i].is (type))
            found.push_back (events[i]);
    return found;
}

double currentTimeOf (const HostEvent& e)
{
    return static_cast<double> (e.value["currentTime"]);
}

// The server goes away under a playing engine and comes back: "device-lost" once, the track
// paused at the position the audio stopped; "device-restored" once the next command reopens
// the device, and playback goes on from there. The engine's own device changes before that are
// never reported as a loss.
TEST (DeviceCommandsJack, AServerThatGoesAwayIsReportedLostAndRestoredOnceAroundAPlayingTrack)
{
    constexpr int outputs = 4;
    JackServerOptions options;
    options.outputs = outputs;
    JackServer server (options);
    ASSERT_TRUE (server.isRunning()) << server.error();
    const auto name = server.name();
    const std::string lost = R"({"requestId": "", "type": "device-lost", "deviceId": "JACK::system"})";
    const std::string restored = R"({"requestId": "", "type": "device-restored", "deviceId": "JACK::system"})";

    HostProcess host ({ { "JACK_DEFAULT_SERVER", name } });
    ASSERT_TRUE (host.started()) << host.startError();
    const auto track = juce::URL (juce::File (LARKPIN_DATA_DIR).getChildFile ("backing/backing_rock_E_100bpm.wav")).toString (false);
    ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":"track","url":")" + track.toStdString() + "\"}"));
    ASSERT_TRUE (host.waitForType ("loaded", answerTimeout).has_value());
    ASSERT_TRUE (host.writeLine (R"({"action":"play"})"));

    // Reopening with all outputs, opening and closing the input: the engine's own stops.
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"a","options":{"outputChannel":2}})"), jackOutputSelected ("a", outputs));
    const auto started = ask (host, R"({"action":"input-start","requestId":"b","sessionId":"s"})");
    EXPECT_NE (started.find ("\"input-started\""), std::string::npos) << started;
    EXPECT_EQ (ask (host, R"({"action":"input-stop","requestId":"c","sessionId":"s"})"), R"({"requestId": "c", "type": "input-stopped"})");
    ask (host, R"({"action":"hello","requestId":"d"})");
    EXPECT_TRUE (eventsOfType (host.events(), "device-lost").empty());
    ASSERT_TRUE (host.waitForEvent ([] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > 0.2; }, answerTimeout));

    const auto beforeStop = host.events().size();
    server.stop();
    const auto lostAt = host.waitForType ("device-lost", answerTimeout);
    ASSERT_TRUE (lostAt.has_value()) << host.events().size() - beforeStop << " events since the stop, the last: "
                                     << host.events().back().text << "\n" << host.stderrText();
    EXPECT_EQ (host.events()[*lostAt].text, lost);

    // Paused where the audio stopped, and "state" says so (the pause may hold the watcher for
    // up to a second, since no device block confirms it).
    size_t statesSeen = 0;
    ASSERT_TRUE (host.waitForEvent ([&] (const HostEvent& e) { return e.is ("state") && ++statesSeen == 3; }, answerTimeout, *lostAt));
    const auto whileLost = eventsOfType (host.events(), "state", *lostAt + 1);
    ASSERT_GE (whileLost.size(), 3u);
    const double frozenAt = currentTimeOf (whileLost.front());
    EXPECT_GT (frozenAt, 0.2);
    for (const auto& e : whileLost)
    {
        EXPECT_EQ (e.value["playing"], juce::var (false)) << e.text;
        EXPECT_EQ (currentTimeOf (e), frozenAt) << e.text;
    }
    // Commands are still answered while it is gone; nothing reopens it yet.
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"e"})"), requestError ("e", outputUnavailable));

    RestartedJackServer restarted (name, outputs);
    ASSERT_TRUE (restarted.running) << restarted.error;
    std::string devices;
    for (int attempt = 0; attempt < 50 && devices != jackInputDevices ("f"); ++attempt)
    {
        if (attempt > 0)
            std::this_thread::sleep_for (100ms);
        devices = ask (host, R"({"action":"input-devices","requestId":"f"})");
    }
    ASSERT_EQ (devices, jackInputDevices ("f"));

    // The command that reopens the device is answered first, then the device is reported back.
    const auto beforeReopen = host.events().size();
    EXPECT_EQ (ask (host, R"({"action":"output-device","requestId":"g"})"), jackOutputSelected ("g", outputs));
    ask (host, R"({"action":"hello","requestId":"h"})");
    std::vector<std::string> answers;
    std::string trace;
    const auto events = host.events();
    for (size_t i = beforeReopen; i < events.size(); ++i)
        if (! events[i].is ("state"))
        {
            answers.push_back (events[i].type().toStdString());
            trace += events[i].text + "\n";
        }
    EXPECT_EQ (answers, (std::vector<std::string> { "output-device-selected", "device-restored", "hello" })) << trace;
    EXPECT_EQ (eventsOfType (events, "device-restored").front().text, restored);

    // Still paused; "play" goes on from where the audio stopped.
    const auto playAt = host.events().size();
    ASSERT_TRUE (host.writeLine (R"({"action":"play"})"));
    EXPECT_TRUE (host.waitForEvent ([&] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > frozenAt + 0.2; },
                                    answerTimeout, playAt));
    const auto played = eventsOfType (host.events(), "play", playAt);
    ASSERT_EQ (played.size(), 1u);
    // The transport fades out the block it was playing once a device asks for audio again, so
    // the position may have moved on by that one block (256 device samples, a few more of the
    // 44.1 kHz file with the resampler's look-ahead): less than two blocks.
    EXPECT_GE (currentTimeOf (played.front()), frozenAt);
    EXPECT_LT (currentTimeOf (played.front()), frozenAt + 512.0 / 48000.0);

    const auto r = host.finish (30s);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (eventsOfType (r.events, "device-lost").size(), 1u);
    EXPECT_EQ (eventsOfType (r.events, "device-restored").size(), 1u);
}

// A 30 s stereo file of distinct non-zero samples, written by the test itself.
struct GeneratedTrack
{
    GeneratedTrack()
    {
        const auto signal = distinctSamples (48000 * 30);
        const auto bytes = floatWav (signal.left, signal.right, 48000);
        written = file.getFile().replaceWithData (bytes.data(), bytes.size());
    }

    std::string url() const { return juce::URL (file.getFile()).toString (false).toStdString(); }

    juce::TemporaryFile file { ".wav" };
    bool written = false;
};

// Patching is no loss: while a track plays, another client connects to and disconnects from
// every port of the engine ten times (also the unused outputs 3 and 4, also to the device's own
// playback port as a patchbay does), a third client comes and goes, and the server's period
// changes from 256 to 512 samples and back. The track never stops:
// no "device-lost", "state" says playing throughout, and the recording of outputs 1 and 2 holds
// the file sample for sample with no gap (the file has no zero sample, so any zero is a gap).
TEST (DeviceCommandsJack, PatchingTheEnginesPortsNeverStopsThePlayingTrack)
{
    constexpr int outputs = 4;
    JackServerOptions options;
    options.outputs = outputs;
    JackServer server (options);
    ASSERT_TRUE (server.isRunning()) << server.error();

    const auto signal = distinctSamples (48000 * 30);
    juce::TemporaryFile wav (".wav");
    const auto bytes = floatWav (signal.left, signal.right, 48000);
    ASSERT_TRUE (wav.getFile().replaceWithData (bytes.data(), bytes.size()));

    HostProcess host ({ { "JACK_DEFAULT_SERVER", server.name() } });
    ASSERT_TRUE (host.started()) << host.startError();
    const auto url = juce::URL (wav.getFile()).toString (false);
    ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":"track","url":")" + url.toStdString() + "\"}"));
    ASSERT_TRUE (host.waitForType ("loaded", answerTimeout).has_value());
    ASSERT_TRUE (host.writeLine (R"({"action":"play"})"));
    const auto playAt = host.waitForType ("play", answerTimeout);
    ASSERT_TRUE (playAt.has_value());
    ASSERT_TRUE (host.waitForEvent ([] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > 0.3; }, answerTimeout, *playAt));

    JackTestClient recorder (server.name(), 0, 2, "larkpin-recorder");
    JackTestClient patchbay (server.name(), 1, 1, "larkpin-patchbay");
    ASSERT_TRUE (recorder.isOpen() && patchbay.isOpen());
    const std::vector<std::string> enginePorts { "LarkpinAudioHost:in_1", "LarkpinAudioHost:in_2", "LarkpinAudioHost:out_1",
                                                 "LarkpinAudioHost:out_2", "LarkpinAudioHost:out_3", "LarkpinAudioHost:out_4" };
    ASSERT_TRUE (patchbay.waitForPorts ("LarkpinAudioHost", PortDirection::output, outputs, 5s));
    ASSERT_TRUE (patchbay.waitForPorts ("LarkpinAudioHost", PortDirection::input, 2, 5s));

    const auto patchEveryPort = [&] {
        for (int round = 0; round < 10; ++round)
        {
            // The server also changes its period twice on the way, as another client may ask.
            if (round == 3 || round == 7)
            {
                EXPECT_TRUE (patchbay.setServerBufferSize (round == 3 ? 512 : 256));
            }
            JackTestClient visitor (server.name(), 1, 1, "larkpin-visitor");
            for (const auto& port : enginePorts)
            {
                const bool engineInput = port.find (":in_") != std::string::npos;
                const auto from = engineInput ? patchbay.outputPortName (0) : port;
                const auto to = engineInput ? port : patchbay.inputPortName (0);
                EXPECT_TRUE (patchbay.connect (from, to)) << from << " -> " << to;
                std::this_thread::sleep_for (5ms);
                EXPECT_TRUE (patchbay.disconnect (from, to)) << from << " -> " << to;
            }
            EXPECT_TRUE (patchbay.connect ("LarkpinAudioHost:out_3", "system:playback_3"));
            std::this_thread::sleep_for (5ms);
            EXPECT_TRUE (patchbay.disconnect ("LarkpinAudioHost:out_3", "system:playback_3"));
        }
    };

    // A take that ran across an overrun of the JACK cycle may hold a gap that no engine
    // behaviour put there: take it again.
    std::vector<std::vector<float>> taken;
    for (int take = 1; take <= takesInAll; ++take)
    {
        if (take > 1)
        {
            // Each retake plays the track from its start again: on a loaded machine the takes
            // and the rests between them can outlast the file.
            const auto sent = host.events().size();
            ASSERT_TRUE (host.writeLine (R"({"action":"seek","value":0})"));
            const auto seeked = host.waitForType ("seeked", answerTimeout, sent);
            ASSERT_TRUE (seeked.has_value());
            // Past the seek's crossfade: from there on every sample is the file's.
            ASSERT_TRUE (host.waitForEvent ([] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > 0.3; }, answerTimeout, *seeked));
        }
        const auto disturbancesBefore = recorder.disturbances();
        ASSERT_TRUE (recorder.prepareRecording (48000 * 3));
        ASSERT_TRUE (recorder.connect ("LarkpinAudioHost:out_1", recorder.inputPortName (0)));
        ASSERT_TRUE (recorder.connect ("LarkpinAudioHost:out_2", recorder.inputPortName (1)));
        recorder.start();
        patchEveryPort();
        ASSERT_TRUE (recorder.waitForRecording (20s));
        recorder.stop();
        recorder.disconnect ("LarkpinAudioHost:out_1", recorder.inputPortName (0));
        recorder.disconnect ("LarkpinAudioHost:out_2", recorder.inputPortName (1));
        taken = recorder.recording();
        if (recorder.disturbances() == disturbancesBefore || take == takesInAll)
            break;
        std::cout << "[ note     ] take " << take << " ran across an overrun or a missed cycle of the JACK server; again" << std::endl;
        restBeforeRetake (take);
    }

    ASSERT_EQ (taken.size(), 2u);
    // A last take that was disturbed all the same is judged outside its disturbed cycles.
    const auto disturbed = recorder.disturbedMask (taken[0].size());
    for (size_t c = 0; c < 2; ++c)
    {
        const auto zeros = zerosOf (taken[c], disturbed);
        EXPECT_EQ (zeros.count, 0u) << "output " << c + 1 << ": longest run of zeros " << zeros.longestRun;
    }

    // The recording is the file itself, in order. A cycle the recorder missed leaves a jump in
    // what it recorded, so each stretch between disturbed cycles is found in the file on its own
    // and compared; the stretches must follow one another through the file.
    const auto& left = signal.left;
    size_t mismatches = 0, judged = 0, lastOffset = 0;
    for (size_t from = 0; from < taken[0].size();)
    {
        if (disturbed[from])
        {
            ++from;
            continue;
        }
        size_t to = from;
        while (to < taken[0].size() && ! disturbed[to])
            ++to;
        if (to - from >= 8)
        {
            const auto start = std::search (left.begin(), left.end(), taken[0].begin() + (std::ptrdiff_t) from, taken[0].begin() + (std::ptrdiff_t) from + 8);
            ASSERT_NE (start, left.end()) << "recorded samples " << from << " on are not the file's";
            const auto offset = static_cast<size_t> (start - left.begin());
            EXPECT_GE (offset, lastOffset) << "the file went back at recorded sample " << from;
            lastOffset = offset;
            for (size_t i = from; i < to && offset + (i - from) < left.size(); ++i)
                mismatches += (taken[0][i] != left[offset + (i - from)] || taken[1][i] != signal.right[offset + (i - from)]) ? 1 : 0;
            judged += to - from;
        }
        from = to;
    }
    EXPECT_EQ (mismatches, 0u);
    EXPECT_GE (judged, taken[0].size() / 2) << "most of the recording lay in disturbed cycles";

    // Outputs 3 and 4 and the inputs are still the engine's, and nothing the patchbay did stayed.
    EXPECT_EQ (patchbay.portsOf ("LarkpinAudioHost", PortDirection::output).size(), static_cast<size_t> (outputs));
    EXPECT_TRUE (patchbay.connectionsOf ("LarkpinAudioHost:out_3").empty());

    const auto events = host.events();
    EXPECT_TRUE (eventsOfType (events, "device-lost").empty());
    EXPECT_TRUE (eventsOfType (events, "device-restored").empty());
    for (const auto& e : eventsOfType (events, "state", *playAt))
        EXPECT_EQ (e.value["playing"], juce::var (true)) << e.text;
    expectCleanExit (host);
}

// A change that must reopen the running device (here: the output widened to all four channels
// and the pair moved to outputs 3 and 4 while a sine plays) fades the output out before and in
// after: a gap, never a click. Output 1 fades out, output 3 fades in, and the largest step
// between samples on either stays near the sine's own.
TEST (DeviceCommandsJack, AReopenWhilePlayingFadesOutAndIn)
{
    constexpr double amplitude = 0.5, frequency = 440.0;
    std::vector<float> tone (48000 * 30);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) i / 48000.0));
    juce::TemporaryFile wav (".wav");
    const auto bytes = floatWav (tone, tone, 48000);
    ASSERT_TRUE (wav.getFile().replaceWithData (bytes.data(), bytes.size()));
    const double sineStep = amplitude * 2.0 * juce::MathConstants<double>::pi * frequency / 48000.0;
    const double fadeStep = amplitude / 240.0;

    for (int take = 1; take <= takesInAll; ++take)
    {
        JackServerOptions options;
        options.outputs = 4;
        JackServer server (options);
        ASSERT_TRUE (server.isRunning()) << server.error();
        HostProcess host ({ { "JACK_DEFAULT_SERVER", server.name() } });
        ASSERT_TRUE (host.started()) << host.startError();
        ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":"tone","url":")" + juce::URL (wav.getFile()).toString (false).toStdString() + "\"}"));
        ASSERT_TRUE (host.waitForType ("loaded", answerTimeout).has_value());
        ASSERT_TRUE (host.writeLine (R"({"action":"play"})"));
        ASSERT_TRUE (host.waitForEvent ([] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > 0.3; }, answerTimeout));

        JackTestClient recorder (server.name(), 0, 2, "larkpin-recorder");
        ASSERT_TRUE (recorder.isOpen());
        const auto disturbancesBefore = recorder.disturbances();
        ASSERT_TRUE (recorder.prepareRecording (48000));
        ASSERT_TRUE (recorder.connect ("LarkpinAudioHost:out_1", recorder.inputPortName (0)));
        ASSERT_TRUE (recorder.connect ("LarkpinAudioHost:out_3", recorder.inputPortName (1)));
        recorder.start();
        std::this_thread::sleep_for (200ms);
        const auto answer = ask (host, R"({"action":"output-device","requestId":"w","options":{"outputChannel":2}})");
        EXPECT_NE (answer.find ("output-device-selected"), std::string::npos) << answer;
        ASSERT_TRUE (recorder.waitForRecording (20s));
        recorder.stop();
        expectCleanExit (host);
        if (recorder.disturbances() != disturbancesBefore && take < takesInAll)
        {
            std::cout << "[ note     ] take " << take << " ran across an overrun or a missed cycle of the JACK server; again" << std::endl;
            restBeforeRetake (take);
            continue;
        }

        const auto& first = recorder.recording()[0];
        const auto& third = recorder.recording()[1];
        const auto largestStep = [] (const std::vector<float>& x) {
            double largest = 0.0;
            for (size_t i = 1; i < x.size(); ++i)
                largest = std::max (largest, (double) std::abs (x[i] - x[i - 1]));
            return largest;
        };
        const auto lastSound = std::find_if (first.rbegin(), first.rend(), [] (float x) { return x != 0.0f; });
        const auto firstSound = std::find_if (third.begin(), third.end(), [] (float x) { return x != 0.0f; });
        ASSERT_NE (lastSound, first.rend()) << "output 1 never played";
        ASSERT_NE (firstSound, third.end()) << "output 3 never played";
        const auto gap = (firstSound - third.begin()) - (first.rend() - lastSound);
        std::cout << "[ figures  ] reopen while playing: largest step out of " << largestStep (first) << ", into "
                  << largestStep (third) << " (the sine's own " << sineStep << "), gap " << gap << " samples" << std::endl;
        EXPECT_LT (largestStep (first), (sineStep + fadeStep) * 1.1);
        EXPECT_LT (largestStep (third), (sineStep + fadeStep) * 1.1);
        break;
    }
}

// A track playing on its own server, whose process the test can suspend: a server that stops
// calling back without going away, as a busy machine may hold it.
struct StallRig
{
    JackServer server;
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    const GeneratedTrack track;

    // Never leaves the server suspended, whatever assertion ended the test.
    ~StallRig() { goOn(); }

    // Loads the track and plays it until it is 0.2 s in.
    ::testing::AssertionResult playing()
    {
        if (! server.isRunning())
            return ::testing::AssertionFailure() << server.error();
        if (! host.started())
            return ::testing::AssertionFailure() << host.startError();
        if (! track.written)
            return ::testing::AssertionFailure() << "the track was not written";
        if (! host.writeLine (R"({"action":"load","sessionId":"track","url":")" + track.url() + "\"}")
            || ! host.waitForType ("loaded", answerTimeout).has_value())
            return ::testing::AssertionFailure() << "the track did not load";
        if (! host.writeLine (R"({"action":"play"})")
            || ! host.waitForEvent ([] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > 0.2; }, answerTimeout))
            return ::testing::AssertionFailure() << "the track did not play";
        return ::testing::AssertionSuccess();
    }

    // Suspends the server; the index of the "device-lost" that follows.
    std::optional<size_t> stall()
    {
        if (server.pid() <= 0 || ::kill (server.pid(), SIGSTOP) != 0)
            return std::nullopt;
        return host.waitForType ("device-lost", answerTimeout);
    }

    bool goOn() { return server.pid() > 0 && ::kill (server.pid(), SIGCONT) == 0; }
};

// A server that stops calling back without going away (here: suspended, as a busy machine
// may hold it) counts as lost once its blocks have stopped for two seconds, and as restored as
// soon as they come again, with no command needed. The track pauses meanwhile and plays on
// from where it stopped when the same device goes on by itself; no "play" is needed or written.
TEST (DeviceCommandsJack, AServerThatStallsIsReportedLostAndRestoredAndTheTrackPlaysOn)
{
    StallRig rig;
    ASSERT_TRUE (rig.playing());
    auto& host = rig.host;
    const auto lostAt = rig.stall();
    ASSERT_TRUE (lostAt.has_value());
    EXPECT_EQ (host.events()[*lostAt].text, R"({"requestId": "", "type": "device-lost", "deviceId": "JACK::system"})");
    // Let "state" show the pause before the server goes on.
    size_t statesSeen = 0;
    ASSERT_TRUE (host.waitForEvent ([&] (const HostEvent& e) { return e.is ("state") && ++statesSeen == 2; }, answerTimeout, *lostAt));
    ASSERT_TRUE (rig.goOn());

    const auto restoredAt = host.waitForType ("device-restored", answerTimeout, *lostAt);
    ASSERT_TRUE (restoredAt.has_value());
    EXPECT_EQ (host.events()[*restoredAt].text, R"({"requestId": "", "type": "device-restored", "deviceId": "JACK::system"})");

    // Paused while the device was gone...
    const auto events = host.events();
    std::vector<HostEvent> whileLost;
    for (size_t i = *lostAt + 1; i < *restoredAt; ++i)
        if (events[i].is ("state"))
            whileLost.push_back (events[i]);
    ASSERT_FALSE (whileLost.empty());
    const double frozenAt = currentTimeOf (whileLost.front());
    for (const auto& e : whileLost)
    {
        EXPECT_EQ (e.value["playing"], juce::var (false)) << e.text;
        EXPECT_EQ (currentTimeOf (e), frozenAt) << e.text;
    }

    // ... and playing on from there once it went on, without a command.
    ASSERT_TRUE (host.waitForEvent ([&] (const HostEvent& e) { return e.is ("state") && currentTimeOf (e) > frozenAt + 0.2; },
                                    answerTimeout, *restoredAt));
    const auto resumed = eventsOfType (host.events(), "state", *restoredAt + 1);
    ASSERT_FALSE (resumed.empty());
    EXPECT_LT (currentTimeOf (resumed.front()), frozenAt + 0.2) << "resumed from elsewhere: " << resumed.front().text;
    EXPECT_EQ (resumed.back().value["playing"], juce::var (true)) << resumed.back().text;

    const auto r = host.finish (30s);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (eventsOfType (r.events, "device-lost").size(), 1u);
    EXPECT_EQ (eventsOfType (r.events, "device-restored").size(), 1u);
    EXPECT_TRUE (eventsOfType (r.events, "play", *lostAt).empty());
}

// A stall the application answered with "pause" stays paused when the device goes on.
TEST (DeviceCommandsJack, APauseSentDuringAStallHoldsWhenTheDeviceGoesOn)
{
    StallRig rig;
    ASSERT_TRUE (rig.playing());
    auto& host = rig.host;
    const auto lostAt = rig.stall();
    ASSERT_TRUE (lostAt.has_value());
    ASSERT_TRUE (host.writeLine (R"({"action":"pause"})"));
    ASSERT_TRUE (host.waitForType ("pause", answerTimeout, *lostAt).has_value());
    ASSERT_TRUE (rig.goOn());

    const auto restoredAt = host.waitForType ("device-restored", answerTimeout, *lostAt);
    ASSERT_TRUE (restoredAt.has_value());
    size_t statesSeen = 0;
    ASSERT_TRUE (host.waitForEvent ([&] (const HostEvent& e) { return e.is ("state") && ++statesSeen == 6; }, answerTimeout, *restoredAt));
    const auto after = eventsOfType (host.events(), "state", *restoredAt + 1);
    ASSERT_FALSE (after.empty());
    for (const auto& e : after)
    {
        EXPECT_EQ (e.value["playing"], juce::var (false)) << e.text;
        EXPECT_EQ (currentTimeOf (e), currentTimeOf (after.front())) << e.text;
    }
    expectCleanExit (host);
}

} // namespace
} // namespace larkpin::test
