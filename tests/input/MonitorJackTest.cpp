// The practice monitor through the engine binary on a private JACK dummy server (48000 Hz,
// 256-sample periods): the noise gate's figures on "guitar-lead" with fed signals. A test JACK
// client plays into the engine's input port and records its outputs from the same cycle, so
// two takes of the same signal line up sample for sample.

#include "InstrumentData.h"

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto eventTimeout = 20s;
constexpr double sampleRate = 48000.0;
const std::string engineIn1 = "LarkpinAudioHost:in_1";
const std::string engineOut1 = "LarkpinAudioHost:out_1";

size_t samplesOf (double seconds)
{
    return (size_t) std::lround (seconds * sampleRate);
}

double rmsOf (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t n = from; n < to; ++n)
        sum += (double) x[n] * x[n];
    return to > from ? std::sqrt (sum / (double) (to - from)) : 0.0;
}

double largestStep (const std::vector<float>& x, size_t from, size_t to)
{
    double step = 0.0;
    for (size_t n = std::max<size_t> (from, 1); n < to; ++n)
        step = std::max (step, (double) std::abs (x[n] - x[n - 1]));
    return step;
}

double dB (double ratio)
{
    return 20.0 * std::log10 (ratio);
}

std::vector<float> gaussianNoise (size_t length, double rmsDbfs, unsigned seed)
{
    std::mt19937 generator (seed);
    std::normal_distribution<double> normal (0.0, std::pow (10.0, rmsDbfs / 20.0));
    std::vector<float> x (length);
    for (auto& s : x)
        s = (float) normal (generator);
    return x;
}

// The engine on a JACK dummy server with a test client of one output and two inputs, wired
// client out_1 -> engine in_1 and engine out_1 -> client in_1.
struct MonitorRig
{
    JackServer server;
    HostProcess host { { { "JACK_DEFAULT_SERVER", server.name() } } };
    JackTestClient client { server.name(), 1, 2 };
    size_t position = 0;
    int barriers = 0;

    bool ready() const { return server.isRunning() && host.started() && client.isOpen(); }

    // Sends a command and gives the event that answers its request id.
    std::optional<HostEvent> request (const std::string& line, const std::string& requestId)
    {
        if (! host.writeLine (line))
            return std::nullopt;
        const auto index = host.waitForEvent ([&] (const HostEvent& e) { return e.value["requestId"].toString().toStdString() == requestId; },
                                              eventTimeout, position);
        if (! index)
            return std::nullopt;
        position = *index + 1;
        return host.events()[*index];
    }

    bool start (const std::string& options)
    {
        const auto answer = request (R"({"action": "input-start", "requestId": "start", "sessionId": "s", "options": )" + options + "}", "start");
        return answer && answer->is ("input-started")
            && client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 10s)
            && client.connect (client.outputPortName (0), engineIn1)
            && client.connect (engineOut1, client.inputPortName (0));
    }

    // Applies options and waits until the engine has handled them: commands run in order, so
    // once a stop for an unknown session is refused, the configure before it is in effect.
    bool configure (const std::string& options)
    {
        host.writeLine (R"({"action": "input-configure", "sessionId": "s", "options": )" + options + "}");
        const auto id = "barrier-" + std::to_string (++barriers);
        const auto answer = request (R"({"action": "input-stop", "requestId": ")" + id + R"(", "sessionId": "nobody"})", id);
        return answer && answer->is ("request-error");
    }

    // Plays the signal into the engine's input and records its first output from the same cycle.
    std::vector<float> take (const std::vector<float>& input, size_t length)
    {
        if (! client.preparePlayback ({ input }) || ! client.prepareRecording (length))
            return {};
        client.start();
        if (! client.waitForRecording (20s))
            return {};
        client.stop();
        return client.recording()[0];
    }
};

// The engine's answer to a lone impulse through "direct" (no latency of its own) gives the
// delay from the client's playback to its recording.
std::optional<size_t> loopDelay (MonitorRig& rig)
{
    if (! rig.configure (R"({"tonePreset": "direct", "monitorLevel": 100})"))
        return std::nullopt;
    std::vector<float> impulse (samplesOf (0.1), 0.0f);
    impulse[1000] = 0.5f;
    const auto recorded = rig.take (impulse, samplesOf (0.2));
    if (recorded.empty())
        return std::nullopt;
    const auto peak = std::max_element (recorded.begin(), recorded.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
    if (std::abs (*peak) < 0.1f)
        return std::nullopt;
    return (size_t) (peak - recorded.begin()) - 1000;
}

// A real guitar note (clean electric A2) at -20 dBFS peak, its leading silence removed.
std::vector<float> guitarNote (size_t length)
{
    auto x = decodeInstrumentFile ("note_052_gtr_p27_A2.flac");
    if (x.empty())
        return {};
    const float peak = std::abs (*std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    const auto onset = std::find_if (x.begin(), x.end(), [peak] (float s) { return std::abs (s) > 0.01f * peak; });
    std::vector<float> note (onset, onset + (long) std::min (length, (size_t) (x.end() - onset)));
    for (auto& s : note)
        s *= 0.1f / peak;
    // A 5 ms fade at the cut, so the note ends as a muted string does.
    const size_t fade = samplesOf (0.005);
    for (size_t n = 0; n < fade && n < note.size(); ++n)
        note[note.size() - 1 - n] *= (float) n / (float) fade;
    return note;
}

// -60 dBFS hiss throughout; a -20 dBFS note from 0.5 s to 1.0 s. Ungated and gated at -50 dBFS
// on "guitar-lead" at level 100.
TEST (MonitorJack, GateFiguresOnGuitarLead)
{
    MonitorRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    ASSERT_TRUE (rig.start (R"({"tonePreset": "off"})"));

    const auto delay = loopDelay (rig);
    ASSERT_TRUE (delay.has_value());

    const size_t noteStart = samplesOf (0.5), noteEnd = samplesOf (1.0), length = samplesOf (2.0);
    auto input = gaussianNoise (length, -60.0, 7);
    const auto note = guitarNote (noteEnd - noteStart);
    ASSERT_EQ (note.size(), noteEnd - noteStart);
    for (size_t n = 0; n < note.size(); ++n)
        input[noteStart + n] += note[n];

    std::vector<float> outputs[2];
    const char* settings[] = { R"({"tonePreset": "guitar-lead", "gateThresholdDb": -96})",
                               R"({"tonePreset": "guitar-lead", "gateThresholdDb": -50})" };
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE (rig.configure (settings[i]));
        // Silence in between: the gate (when on) has closed, the chain rings out.
        std::this_thread::sleep_for (300ms);
        auto recorded = rig.take (input, length + *delay + samplesOf (0.05));
        ASSERT_FALSE (recorded.empty());
        outputs[i].assign (recorded.begin() + (long) *delay, recorded.begin() + (long) (*delay + length));
    }
    const auto& ungated = outputs[0];
    const auto& gated = outputs[1];

    // Hiss alone: before the note, and after the gate has held (50 ms) and closed (80 ms).
    const size_t afterClose = noteEnd + samplesOf (0.05 + 0.08 + 0.05);
    const double hissUngated = std::hypot (rmsOf (ungated, samplesOf (0.1), noteStart), rmsOf (ungated, afterClose, length));
    const double hissGated = std::hypot (rmsOf (gated, samplesOf (0.1), noteStart), rmsOf (gated, afterClose, length));
    const double hissDb = hissGated > 0.0 ? dB (hissGated / hissUngated) : -1000.0;

    // The note from 5 ms after its start.
    const double noteDb = dB (rmsOf (gated, noteStart + samplesOf (0.005), noteStart + samplesOf (0.015))
                              / rmsOf (ungated, noteStart + samplesOf (0.005), noteStart + samplesOf (0.015)));
    const double noteLaterDb = dB (rmsOf (gated, noteStart + samplesOf (0.015), noteEnd) / rmsOf (ungated, noteStart + samplesOf (0.015), noteEnd));

    // Steps at the edges against the note's own largest step.
    const double ownStep = largestStep (ungated, noteStart, noteEnd);
    const double openingStep = largestStep (gated, noteStart - samplesOf (0.01), noteStart + samplesOf (0.01));
    const double closingStep = largestStep (gated, noteEnd, afterClose);

    std::cout << "[ figures  ] loop delay " << *delay << " samples; hiss ungated " << dB (hissUngated) << " dBFS RMS, gated "
              << (hissGated > 0.0 ? dB (hissGated) : -1000.0) << " dBFS RMS (" << hissDb << " dB); note 5-15 ms after its start "
              << noteDb << " dB against ungated, 15-500 ms " << noteLaterDb << " dB; largest step opening " << openingStep
              << ", closing " << closingStep << ", the note's own " << ownStep << "\n";

    EXPECT_GT (dB (hissUngated), -40.0) << "ungated, the drive raises the hiss";
    EXPECT_LE (hissDb, -40.0);
    EXPECT_NEAR (noteDb, 0.0, 0.5);
    EXPECT_NEAR (noteLaterDb, 0.0, 0.5);
    EXPECT_LT (openingStep, ownStep);
    EXPECT_LT (closingStep, ownStep);

    const auto result = rig.host.finish (eventTimeout);
    EXPECT_EQ (result.exitStatus, 0);
    EXPECT_EQ (result.stderrText, "");
}

} // namespace
} // namespace larkpin::test
