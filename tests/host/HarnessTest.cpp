// The shared test harness itself: other tests rely on it to see faults, so it must report a
// child's death by signal, pass the environment, and move samples through JACK unchanged.

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <thread>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// A child killed by a write to a closed pipe is reported as such (so a test of the engine's
// behaviour on a closed standard output can fail).
TEST (Harness, ReportsAChildEndedBySigpipe)
{
    // `yes` writes "y" lines without end, so waiting for one "y" proves the child is running and
    // writing before its output is closed.
    HostProcess writer ({}, "yes");
    ASSERT_TRUE (writer.started()) << writer.startError();
    ASSERT_TRUE (writer.waitForEvent ([] (const HostEvent& e) { return e.text == "y"; }, 10s).has_value());
    // With the reading side gone, the child's next write to its standard output raises SIGPIPE.
    writer.closeOutput();
    const auto r = writer.finish (10s);
    // `exited` is true even though a signal ended the child, so it only says the process is gone;
    // how it ended is read from `termSignal`.
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.termSignal, SIGPIPE);
}

TEST (Harness, PassesEnvironmentOverridesAndAvoidsForeignJackServers)
{
    ::setenv ("LARKPIN_HARNESS_REMOVED", "present", 1);
    // The variable is set in this process first, so the `nullopt` entry must remove an inherited
    // value; "a b=c" checks that a space and a second equals sign reach the child unchanged.
    HostProcess child ({ { "LARKPIN_HARNESS_SET", "a b=c" }, { "LARKPIN_HARNESS_REMOVED", std::nullopt } }, "printenv");
    ASSERT_TRUE (child.started()) << child.startError();
    const auto r = child.finish (10s);
    ::unsetenv ("LARKPIN_HARNESS_REMOVED");

    EXPECT_EQ (r.exitStatus, 0);
    const auto lines = r.lines();
    auto has = [&] (const std::string& prefix) {
        // `rfind` from position 0 is a starts-with test, since `printenv` prints each variable as
        // NAME=value.
        return std::any_of (lines.begin(), lines.end(), [&] (const std::string& l) { return l.rfind (prefix, 0) == 0; });
    };
    EXPECT_TRUE (has ("LARKPIN_HARNESS_SET=a b=c"));
    EXPECT_FALSE (has ("LARKPIN_HARNESS_REMOVED="));
    // No JACK server was asked for here, yet the harness still sets one whose name starts with
    // this prefix, so the child cannot reach a JACK server that is already running on the machine.
    EXPECT_TRUE (has ("JACK_DEFAULT_SERVER=larkpin-no-jack-"));
}

TEST (Harness, ReportsExitStatusAndStartFailures)
{
    // `false` always exits with status 1.
    HostProcess child ({}, "false");
    ASSERT_TRUE (child.started());
    EXPECT_EQ (child.finish (10s).exitStatus, 1);

    // A path that does not exist gives `started()` false, and the system's error text appears in
    // `startError()`.
    HostProcess missing ({}, "/nonexistent/larkpin-binary");
    EXPECT_FALSE (missing.started());
    EXPECT_NE (missing.startError().find ("No such file"), std::string::npos) << missing.startError();
}

// One test client plays two distinct signals, another records them: every sample arrives
// unchanged, on its own channel, with the same delay on both.
TEST (Harness, JackClientsPlayAndRecordSamplesExactly)
{
    JackServer server;
    ASSERT_TRUE (server.isRunning()) << server.error();
    EXPECT_EQ (server.options().outputs, 2);

    // The player has two outputs and no inputs; the recorder has the reverse, matching the
    // output-to-input connections below.
    JackTestClient player (server.name(), 2, 0, "larkpin-player");
    JackTestClient recorder (server.name(), 0, 2, "larkpin-recorder");
    ASSERT_TRUE (player.isOpen() && recorder.isOpen());
    EXPECT_EQ (player.sampleRate(), 48000.0);
    EXPECT_EQ (player.bufferSize(), 256);

    // 4800 samples is 0.1 s at 48 kHz.
    constexpr size_t length = 4800;
    std::vector<std::vector<float>> signal (2, std::vector<float> (length));
    for (size_t i = 0; i < length; ++i)
    {
        // Neither channel is ever exactly zero: channel 0 stays within -0.25..0.75, and channel 1
        // falls from -0.125 to about -1.125. So the first nonzero recorded sample marks where
        // playback began.
        signal[0][i] = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * 441.0 * static_cast<double> (i) / 48000.0)) + 0.25f;
        signal[1][i] = -0.125f - static_cast<float> (i) / static_cast<float> (length);
    }

    ASSERT_TRUE (player.connect (player.outputPortName (0), recorder.inputPortName (0)));
    ASSERT_TRUE (player.connect (player.outputPortName (1), recorder.inputPortName (1)));
    EXPECT_EQ (recorder.connectionsOf (recorder.inputPortName (0)), (std::vector<std::string> { "larkpin-player:out_1" }));
    EXPECT_EQ (player.portsOf ("larkpin-recorder", PortDirection::input),
               (std::vector<std::string> { "larkpin-recorder:in_1", "larkpin-recorder:in_2" }));

    // The recording is 48000 frames (1 s), started 50 ms before playback, so silence must lead the
    // signal.
    ASSERT_TRUE (recorder.prepareRecording (48000));
    recorder.start();
    std::this_thread::sleep_for (50ms);
    ASSERT_TRUE (player.preparePlayback (signal));
    player.start();
    ASSERT_TRUE (player.waitForPlayback (5s));
    ASSERT_TRUE (recorder.waitForRecording (5s));

    const auto& recorded = recorder.recording();
    ASSERT_EQ (recorded.size(), 2u);
    // The onset is found on channel 1 and then reused for channel 0, which checks that both
    // channels have the same delay.
    size_t onset = 0;
    while (onset < recorded[1].size() && recorded[1][onset] == 0.0f)
        ++onset;
    ASSERT_LE (onset + length, recorded[1].size());
    for (int channel = 0; channel < 2; ++channel)
    {
        for (size_t i = 0; i < onset; ++i)
            ASSERT_EQ (recorded[static_cast<size_t> (channel)][i], 0.0f) << "channel " << channel << " sample " << i;
        for (size_t i = 0; i < length; ++i)
            ASSERT_EQ (recorded[static_cast<size_t> (channel)][onset + i], signal[static_cast<size_t> (channel)][i])
                << "channel " << channel << " sample " << i;
        // Every sample after the signal's end must be silence, up to the recording's length.
        for (size_t i = onset + length; i < recorded[static_cast<size_t> (channel)].size(); ++i)
            ASSERT_EQ (recorded[static_cast<size_t> (channel)][i], 0.0f) << "after the end, channel " << channel;
    }
}

TEST (Harness, JackServersAreUniqueAndStopByProcessId)
{
    JackServerOptions four;
    four.outputs = 4;
    JackServer a;
    JackServer b (four);
    ASSERT_TRUE (a.isRunning() && b.isRunning()) << a.error() << b.error();
    EXPECT_NE (a.name(), b.name());

    JackTestClient probe (b.name(), 0, 0);
    ASSERT_TRUE (probe.isOpen());
    // The `outputs` option sets the number of system playback ports, while capture stays at two.
    EXPECT_EQ (probe.portsOf ("system", PortDirection::input).size(), 4u);   // playback_1..4
    EXPECT_EQ (probe.portsOf ("system", PortDirection::output).size(), 2u);  // capture_1..2

    // The pid is read before `stop()`. `kill` with signal 0 only checks whether the process
    // exists, so a nonzero result means it is gone.
    const pid_t pid = a.pid();
    a.stop();
    EXPECT_FALSE (a.isRunning());
    EXPECT_NE (::kill (pid, 0), 0) << "jackd still exists after stop()";
}

} // namespace
} // namespace larkpin::test
