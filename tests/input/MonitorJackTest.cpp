// The practice monitor through the engine binary on a private JACK dummy server (48000 Hz,
// 256-sample periods): the noise gate's figures on "guitar-lead" with fed signals, the user's
// cabinet served over loopback HTTP, and the round-trip measurement over a loop with known
// delays. A test JACK client plays into the
// engine's input port and records its outputs from the same cycle, so two takes of the same
// signal line up sample for sample; or it loops the engine's output back into its input.

#include "InstrumentData.h"

#include "support/HostProcess.h"
#include "support/JackServer.h"
#include "support/JackTestClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/Retake.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <limits>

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

std::vector<float> sine (double frequency, double amplitude, size_t length)
{
    std::vector<float> x (length);
    for (size_t n = 0; n < length; ++n)
        x[n] = (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) n / sampleRate));
    return x;
}

// The bytes of an audio file of the given format ("wav", "aiff", "flac") holding the channels.
std::string encodeAudio (const char* format, const std::vector<std::vector<float>>& channels, double rate, int bits)
{
    std::unique_ptr<juce::AudioFormat> audioFormat;
    if (std::string (format) == "aiff")
        audioFormat = std::make_unique<juce::AiffAudioFormat>();
    else if (std::string (format) == "flac")
        audioFormat = std::make_unique<juce::FlacAudioFormat>();
    else
        audioFormat = std::make_unique<juce::WavAudioFormat>();

    juce::MemoryBlock bytes;
    {
        std::unique_ptr<juce::AudioFormatWriter> writer (
            audioFormat->createWriterFor (new juce::MemoryOutputStream (bytes, false), rate, (unsigned) channels.size(), bits, {}, 0));
        if (writer == nullptr)
            return {};
        std::vector<const float*> pointers;
        for (const auto& c : channels)
            pointers.push_back (c.data());
        juce::AudioBuffer<float> buffer (const_cast<float**> (pointers.data()), (int) channels.size(), (int) channels[0].size());
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
    return bytes.toString().isEmpty() ? std::string() : std::string ((const char*) bytes.getData(), bytes.getSize());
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
        return host.nextEvent ([&] (const HostEvent& e) { return e.value["requestId"].toString().toStdString() == requestId; },
                               eventTimeout, position);
    }

    std::optional<HostEvent> latencyTest (const std::string& requestId)
    {
        return request (R"({"action": "latency-test", "requestId": ")" + requestId + "\"}", requestId);
    }

    // Starts session "s" and wires the client to the engine; gives the "input-started" answer,
    // or nothing with the reason in `failure`.
    std::optional<HostEvent> start (const std::string& options)
    {
        const auto answer = request (R"({"action": "input-start", "requestId": "start", "sessionId": "s", "options": )" + options + "}", "start");
        if (! answer || ! answer->is ("input-started"))
            failure = "input-start answered " + (answer ? answer->text : std::string ("nothing")) + "; stderr: " + host.stderrText();
        else if (! client.waitForPorts ("LarkpinAudioHost", PortDirection::input, 1, 10s))
            failure = "the engine's input ports did not appear";
        else if (! client.connect (client.outputPortName (0), engineIn1) || ! client.connect (engineOut1, client.inputPortName (0)))
            failure = "the client could not be wired to the engine";
        else
            return answer;
        return std::nullopt;
    }

    std::string failure;

    // Applies options and waits until the engine has handled them: commands run in order, so
    // once a stop for an unknown session is refused, the configure before it is in effect.
    bool configure (const std::string& options)
    {
        host.writeLine (R"({"action": "input-configure", "sessionId": "s", "options": )" + options + "}");
        const auto id = "barrier-" + std::to_string (++barriers);
        const auto answer = request (R"({"action": "input-stop", "requestId": ")" + id + R"(", "sessionId": "nobody"})", id);
        return answer && answer->is ("request-error");
    }

    // Plays the signal into the engine's input and records its first output from the same cycle,
    // again when the take ran across an overrun or a missed cycle.
    std::vector<float> take (const std::vector<float>& input, size_t length)
    {
        return retake (client, [&]() -> std::vector<float>
        {
            if (! client.preparePlayback ({ input }) || ! client.prepareRecording (length))
                return {};
            client.start();
            if (! client.waitForRecording (20s))
                return {};
            client.stop();
            return client.recording()[0];
        });
    }

    // Waits until the server has run `seconds` of cycles: what the engine does over a number of
    // blocks (a crossfade) is over then, however late the blocks came on a busy machine.
    bool waitForDeviceTime (double seconds)
    {
        const auto cycles = client.cycles() + (std::uint64_t) std::ceil (seconds * sampleRate / client.bufferSize());
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (client.cycles() < cycles)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (2ms);
        }
        return true;
    }
};

void finishCleanly (MonitorRig& rig)
{
    const auto result = rig.host.finish (eventTimeout);
    EXPECT_TRUE (result.exited);
    EXPECT_EQ (result.exitStatus, 0);
    EXPECT_EQ (result.stderrText, "");
}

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
    ASSERT_TRUE (rig.start (R"({"tonePreset": "off"})").has_value()) << rig.failure;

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

    finishCleanly (rig);
}

// The client loops the engine's first output back into its input with 0, 64 and 480 samples
// of extra delay: the measured round trip grows by exactly that much.
TEST (MonitorJack, LatencyTestMeasuresTheLoopsDelay)
{
    MonitorRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    const auto started = rig.start ("{}");
    ASSERT_TRUE (started.has_value()) << rig.failure;
    const double reported = (double) started->value["inputLatencyMs"] + (double) started->value["outputLatencyMs"]
                          + (int) started->value["bufferSize"] * 1000.0 / sampleRate;

    std::vector<double> offsets;
    for (size_t extra : { 0, 64, 480 })
    {
        SCOPED_TRACE (extra);
        int takes = 0;
        const auto answer = retake (rig.client, [&]() -> std::optional<HostEvent>
        {
            if (! rig.client.startLoopback (0, 0, extra))
                return std::nullopt;
            auto a = rig.latencyTest ("lt-" + std::to_string (extra) + "-" + std::to_string (++takes));
            rig.client.stopLoopback();
            return a;
        });
        ASSERT_TRUE (answer.has_value());
        ASSERT_TRUE (answer->is ("latency-test")) << answer->text;
        EXPECT_EQ (answer->memberNames(), (std::vector<std::string> { "requestId", "type", "roundTripMs", "reportedMs", "confidence" }));

        const double x = answer->value["roundTripMs"], y = answer->value["reportedMs"], c = answer->value["confidence"];
        const double loopMs = (double) extra * 1000.0 / sampleRate;
        std::cout << "[ figures  ] extra delay " << extra << " samples (" << loopMs << " ms): roundTripMs " << x
                  << ", reportedMs " << y << ", confidence " << c << ", x - extra " << x - loopMs << " ms: " << answer->text << "\n";
        EXPECT_NEAR (y, reported, 1e-9);
        EXPECT_GE (c, 0.9);
        EXPECT_LE (c, 1.0);
        offsets.push_back (x - loopMs);
    }
    const auto [low, high] = std::minmax_element (offsets.begin(), offsets.end());
    EXPECT_LE (*high - *low, 0.1) << "x minus the loop's extra delay is the same for every delay";
    EXPECT_GE (*low, 0.0);

    finishCleanly (rig);
}

TEST (MonitorJack, LatencyTestErrors)
{
    MonitorRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    const std::string noSession = R"(", "type": "request-error", "message": "No input session is active."})";

    const auto before = rig.latencyTest ("before");
    ASSERT_TRUE (before.has_value());
    EXPECT_EQ (before->text, R"({"requestId": "before)" + noSession);

    // A session whose input hears nothing but the dummy driver's silence.
    ASSERT_TRUE (rig.start ("{}").has_value()) << rig.failure;
    const auto silent = rig.latencyTest ("silent");
    ASSERT_TRUE (silent.has_value());
    EXPECT_EQ (silent->text, R"({"requestId": "silent", "type": "request-error", "message": "The test signal was not heard."})");

    const auto stopped = rig.request (R"({"action": "input-stop", "requestId": "stop", "sessionId": "s"})", "stop");
    ASSERT_TRUE (stopped && stopped->is ("input-stopped"));
    const auto after = rig.latencyTest ("after");
    ASSERT_TRUE (after.has_value());
    EXPECT_EQ (after->text, R"({"requestId": "after)" + noSession);

    finishCleanly (rig);
}

// While a 440 Hz backing track plays and a 1 kHz input is monitored through "direct", the test
// mutes both, plays its -12 dBFS signal alone, and then both come back as they were. Nothing
// loops back here, so the answer is that the signal was not heard.
TEST (MonitorJack, LatencyTestMutesBackingAndMonitorThenResumes)
{
    MonitorRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError();
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();

    const auto backing = sine (440.0, 0.3, samplesOf (20.0));
    http.serve ("/backing.wav", { encodeAudio ("wav", { backing, backing }, sampleRate, 16) });
    rig.host.writeLine (R"({"action": "load", "sessionId": "b", "url": ")" + http.url ("/backing.wav") + "\"}");
    ASSERT_TRUE (rig.host.waitForType ("loaded", eventTimeout).has_value());

    ASSERT_TRUE (rig.start (R"({"tonePreset": "direct", "monitorLevel": 100})").has_value()) << rig.failure;
    int takes = 0;
    std::optional<HostEvent> answer;
    const auto out = retake (rig.client, [&]() -> std::vector<float>
    {
        // Each take plays the backing from its start: on a loaded machine the takes and the rests
        // between them can outlast the file.
        const size_t sent = rig.host.events().size();
        rig.host.writeLine (R"({"action": "seek", "value": 0})");
        rig.host.writeLine (R"({"action": "play"})");
        if (! rig.host.waitForType ("play", eventTimeout, sent).has_value())
            return {};
        if (! rig.client.preparePlayback ({ sine (1000.0, 0.25, samplesOf (1.0)) }, true)
            || ! rig.client.prepareRecording (samplesOf (3.0)))
            return {};
        rig.client.start();
        std::this_thread::sleep_for (500ms);
        answer = rig.latencyTest ("muted-" + std::to_string (++takes));
        const bool full = rig.client.waitForRecording (20s);
        rig.client.stop();
        return full ? rig.client.recording()[0] : std::vector<float> {};
    });
    ASSERT_FALSE (out.empty());
    ASSERT_TRUE (answer.has_value());
    EXPECT_EQ (answer->text, R"({"requestId": "muted-)" + std::to_string (takes)
                                 + R"(", "type": "request-error", "message": "The test signal was not heard."})");

    // 10 ms windows: silent ones are the listening time after the test signal.
    const size_t window = samplesOf (0.01);
    std::vector<size_t> silentWindows;
    for (size_t w = 0; w + window <= out.size(); w += window)
        if (rmsOf (out, w, w + window) < 1e-6)
            silentWindows.push_back (w);
    ASSERT_FALSE (silentWindows.empty());
    const size_t silenceStart = silentWindows.front(), silenceEnd = silentWindows.back() + window;
    const double silentSeconds = (double) silentWindows.size() * (double) window / sampleRate;
    EXPECT_EQ (silenceEnd - silenceStart, silentWindows.size() * window) << "one stretch of silence";
    EXPECT_GT (silentSeconds, 1.0);

    // Before it the test signal alone, peaking at -12 dBFS; the whole mute lasts under 1.5 s.
    const auto chirpFrom = out.begin() + (long) (silenceStart - samplesOf (0.1));
    const float chirpPeak = std::abs (*std::max_element (chirpFrom, out.begin() + (long) silenceStart,
                                                         [] (float a, float b) { return std::abs (a) < std::abs (b); }));
    EXPECT_NEAR (dB (chirpPeak), -12.0, 0.05);
    EXPECT_LT ((double) (silenceEnd - silenceStart) / sampleRate + 0.1 + 2 * 0.005, 1.5);

    // Backing and monitor as before, once faded back in.
    const double before = rmsOf (out, silenceStart - samplesOf (0.4), silenceStart - samplesOf (0.15));
    const double after = rmsOf (out, silenceEnd + samplesOf (0.05), std::min (out.size(), silenceEnd + samplesOf (0.5)));
    const double expected = std::hypot (0.3, 0.25 * 0.72 * 0.8) / std::sqrt (2.0);
    std::cout << "[ figures  ] muted " << (double) (silenceEnd - silenceStart) / sampleRate << " s of silence after the test signal (peak "
              << dB (chirpPeak) << " dBFS); output RMS before " << before << ", after " << after << "\n";
    EXPECT_NEAR (before, expected, 0.03 * expected);
    EXPECT_NEAR (after, expected, 0.03 * expected);

    finishCleanly (rig);
}

// ---------------------------------------------------------------------------------------------
// The user's cabinet

// A response of `length` samples at `rate`: the given taps (position, value), zeros elsewhere.
std::vector<float> taps (size_t length, std::initializer_list<std::pair<size_t, float>> values)
{
    std::vector<float> h (length, 0.0f);
    for (const auto& [position, value] : values)
        h[position] = value;
    return h;
}

// The engine's output for a small click into "guitar-clean" (the drive stays nearly linear at
// this level): the whole chain's impulse response with the cabinet in use.
std::vector<float> clickResponse (MonitorRig& rig)
{
    std::vector<float> click (samplesOf (0.15), 0.0f);
    click[1000] = 0.02f;
    // Any crossfade is over and the previous click has rung out, in device time and in wall time.
    std::this_thread::sleep_for (100ms);
    if (! rig.waitForDeviceTime (0.1))
        return {};
    return rig.take (click, samplesOf (0.15));
}

// Least-squares weights of out ~ sum over i of w[i] * reference[n - lags[i]], and the share of
// the output's energy the fit leaves.
std::pair<std::vector<double>, double> fitDelayedCopies (const std::vector<float>& out, const std::vector<float>& reference,
                                                         const std::vector<size_t>& lags)
{
    const size_t k = lags.size();
    const auto shifted = [&] (size_t i, size_t n) { return n >= lags[i] ? (double) reference[n - lags[i]] : 0.0; };
    std::vector<std::vector<double>> a (k, std::vector<double> (k + 1, 0.0));
    for (size_t n = 0; n < out.size(); ++n)
        for (size_t i = 0; i < k; ++i)
        {
            for (size_t j = 0; j < k; ++j)
                a[i][j] += shifted (i, n) * shifted (j, n);
            a[i][k] += shifted (i, n) * out[n];
        }
    for (size_t i = 0; i < k; ++i)   // Gauss-Jordan; the system is small and well conditioned
        for (size_t r = 0; r < k; ++r)
            if (r != i)
            {
                const double f = a[r][i] / a[i][i];
                for (size_t c = i; c <= k; ++c)
                    a[r][c] -= f * a[i][c];
            }
    std::vector<double> w (k);
    for (size_t i = 0; i < k; ++i)
        w[i] = a[i][k] / a[i][i];

    double residual = 0.0, total = 0.0;
    for (size_t n = 0; n < out.size(); ++n)
    {
        double fit = 0.0;
        for (size_t i = 0; i < k; ++i)
            fit += w[i] * shifted (i, n);
        residual += (out[n] - fit) * (out[n] - fit);
        total += (double) out[n] * out[n];
    }
    return { w, residual / total };
}

size_t bestLag (const std::vector<float>& out, const std::vector<float>& reference, size_t maxLag)
{
    size_t best = 0;
    double bestValue = 0.0;
    for (size_t lag = 0; lag <= maxLag; ++lag)
    {
        double c = 0.0;
        for (size_t n = lag; n < out.size(); ++n)
            c += (double) out[n] * reference[n - lag];
        if (std::abs (c) > bestValue)
            bestValue = std::abs (c), best = lag;
    }
    return best;
}

struct CabinetRig : MonitorRig
{
    LoopbackHttpServer http;
    int requests = 0;

    bool ready() const { return MonitorRig::ready() && http.isRunning(); }

    std::optional<HostEvent> cabinet (const std::string& url)
    {
        const auto id = "cab-" + std::to_string (++requests);
        const auto urlMember = url.empty() ? std::string() : R"(, "url": ")" + url + "\"";
        return request (R"({"action": "cabinet-ir", "requestId": ")" + id + "\"" + urlMember + "}", id);
    }
};

// A unit impulse as the cabinet gives the chain's response; a cabinet of two taps (1 at 10 ms,
// -0.5 at 12 ms) then shows up at the output as two copies of it with those delays, in the
// ratio 1 : -0.5, scaled to the synthesised cabinets' loudness; a 44.1 kHz file of an impulse at
// 10 ms runs at the device's 48 kHz with its delay kept.
TEST (MonitorJack, UserCabinetShowsItsDelayAndShapeAtTheOutput)
{
    CabinetRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError() << rig.http.error();
    ASSERT_TRUE (rig.start (R"({"tonePreset": "guitar-clean", "monitorLevel": 100})").has_value()) << rig.failure;

    rig.http.serve ("/unit.wav", { encodeAudio ("wav", { taps (4800, { { 0, 1.0f } }) }, sampleRate, 32) });
    const auto twoTaps = taps (4800, { { 480, 0.8f }, { 576, -0.4f } });
    rig.http.serve ("/two%20taps.flac", { encodeAudio ("flac", { twoTaps, twoTaps }, sampleRate, 24) });
    rig.http.serve ("/late.aiff", { encodeAudio ("aiff", { taps (4410, { { 441, 0.5f } }) }, 44100.0, 24) });

    const auto unit = rig.cabinet (rig.http.url ("/unit.wav"));
    ASSERT_TRUE (unit.has_value());
    EXPECT_EQ (unit->text, R"({"requestId": "cab-1", "type": "cabinet-ir", "name": "unit.wav", "samples": 4800, "sampleRate": 48000.0})");
    const auto reference = clickResponse (rig);
    ASSERT_FALSE (reference.empty());

    const auto two = rig.cabinet (rig.http.url ("/two%20taps.flac"));
    ASSERT_TRUE (two.has_value());
    EXPECT_EQ (two->text, R"({"requestId": "cab-2", "type": "cabinet-ir", "name": "two taps.flac", "samples": 4800, "sampleRate": 48000.0})");
    const auto twoOut = clickResponse (rig);
    const auto [weights, residual] = fitDelayedCopies (twoOut, reference, { 480, 576 });
    std::cout << "[ figures  ] two-tap cabinet (0.8 at 480, -0.4 at 576 samples): output = " << weights[0] << " x unit(n - 480) + "
              << weights[1] << " x unit(n - 576), residual " << residual << " of its energy; best single lag "
              << bestLag (twoOut, reference, 1000) << "\n";
    // Brought to the same energy as the unit impulse: 1 / sqrt (1 + 0.25) and half of that, negative.
    EXPECT_NEAR (weights[0], 1.0 / std::sqrt (1.25), 0.01);
    EXPECT_NEAR (weights[1], -0.5 / std::sqrt (1.25), 0.01);
    EXPECT_LT (residual, 1e-3);
    EXPECT_EQ (bestLag (twoOut, reference, 1000), 480u);

    const auto late = rig.cabinet (rig.http.url ("/late.aiff"));
    ASSERT_TRUE (late.has_value());
    EXPECT_EQ (late->text, R"({"requestId": "cab-3", "type": "cabinet-ir", "name": "late.aiff", "samples": 4800, "sampleRate": 48000.0})");
    const auto lateOut = clickResponse (rig);
    const auto [lateWeights, lateResidual] = fitDelayedCopies (lateOut, reference, { 480 });
    std::cout << "[ figures  ] 44.1 kHz impulse at 441 samples on the 48 kHz device: output = " << lateWeights[0]
              << " x unit(n - 480), residual " << lateResidual << "; best lag " << bestLag (lateOut, reference, 1000) << "\n";
    EXPECT_EQ (bestLag (lateOut, reference, 1000), 480u);
    // Resampling removes the band above 0.45 of 44.1 kHz, 17 % of a unit impulse's energy, and
    // the loudness normalisation gives it back to what remains: about 1 / sqrt (0.83).
    EXPECT_GT (lateWeights[0], 1.0);
    EXPECT_LT (lateWeights[0], 1.15);
    EXPECT_LT (lateResidual, 1e-3);

    finishCleanly (rig);
}

// Every bad file or URL is answered with its message, and the cabinet in use stays: the output
// is the same as before the bad requests. The engine keeps answering throughout.
TEST (MonitorJack, BadCabinetFilesAndUrlsKeepTheCabinetInUse)
{
    CabinetRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError() << rig.http.error();
    ASSERT_TRUE (rig.start (R"({"tonePreset": "guitar-clean", "monitorLevel": 100})").has_value()) << rig.failure;

    rig.http.serve ("/good.wav", { encodeAudio ("wav", { taps (4800, { { 240, 1.0f } }) }, sampleRate, 16) });
    ASSERT_TRUE (rig.cabinet (rig.http.url ("/good.wav")).has_value());
    const auto before = clickResponse (rig);

    const auto wav = encodeAudio ("wav", { taps (4800, { { 10, 1.0f } }) }, sampleRate, 16);
    std::vector<float> notFinite (4800, 0.0f);
    notFinite[5] = std::numeric_limits<float>::quiet_NaN();
    juce::MemoryBlock ogg;
    {
        juce::OggVorbisAudioFormat format;
        const auto tone = sine (440.0, 0.5, 48000);
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::MemoryOutputStream (ogg, false), sampleRate, 1, 16, {}, 4));
        ASSERT_NE (writer, nullptr);
        const float* channels[] = { tone.data() };
        writer->writeFromFloatArrays (channels, 1, (int) tone.size());
    }
    std::string large (wav);
    large.resize ((size_t) (4 << 20) + 1, '\0');

    const auto served = [] (std::string body, int status = 200, long long announcedLength = HttpResource::announceBodySize)
    {
        HttpResource resource;
        resource.body = std::move (body);
        resource.status = status;
        resource.announcedLength = announcedLength;
        return resource;
    };
    const std::string downloaded = "The cabinet file could not be downloaded.";
    const std::string read = "The cabinet file could not be read.";
    struct Case
    {
        const char* name;
        std::string path;
        HttpResource resource;
        std::string message;
    };
    const Case cases[] {
        { "not found", "/missing.wav", served ("", 404), downloaded },
        { "server error", "/error.wav", served (wav, 500), downloaded },
        { "truncated transfer", "/cut.wav", served (wav, 200, (long long) wav.size() + 1000), downloaded },
        { "over 4 MiB", "/large.wav", served (large), downloaded },
        { "empty", "/empty.wav", served (""), read },
        { "text", "/notes.wav", served ("these are not samples\n"), read },
        { "cut header", "/header.wav", served (wav.substr (0, 30)), read },
        { "silence", "/silent.wav", served (encodeAudio ("wav", { std::vector<float> (4800, 0.0f) }, sampleRate, 16)), read },
        { "not a number", "/nan.wav", served (encodeAudio ("wav", { notFinite }, sampleRate, 32)), read },
        { "another format", "/tone.ogg", served (std::string ((const char*) ogg.getData(), ogg.getSize())), read },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rig.http.serve (c.path, c.resource);
        const auto answer = rig.cabinet (rig.http.url (c.path));
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (answer->text, R"({"requestId": "cab-)" + std::to_string (rig.requests)
                                     + R"(", "type": "request-error", "message": ")" + c.message + "\"}");
    }
    for (const std::string& url : { "http://127.0.0.1:" + std::to_string (LoopbackHttpServer::closedPort()) + "/c.wav",
                                   std::string ("file:///no/such/cabinet.wav"), std::string ("not a url") })
    {
        const auto answer = rig.cabinet (url);
        ASSERT_TRUE (answer.has_value());
        EXPECT_TRUE (answer->is ("request-error")) << url;
        EXPECT_EQ (answer->value["message"].toString().toStdString(), downloaded) << url;
    }

    const auto after = clickResponse (rig);
    ASSERT_EQ (after.size(), before.size());
    double largestDifference = 0.0, peak = 0.0;
    for (size_t n = 0; n < after.size(); ++n)
    {
        ASSERT_TRUE (std::isfinite (after[n]));
        largestDifference = std::max (largestDifference, (double) std::abs (after[n] - before[n]));
        peak = std::max (peak, (double) std::abs (before[n]));
    }
    EXPECT_GT (peak, 1e-3);
    EXPECT_LT (largestDifference, 1e-4 * peak) << "the cabinet in use was kept";

    finishCleanly (rig);
}

// The user's cabinet survives the device's restart (a new input session opens the device again)
// and stays until a "cabinet-ir" without a URL, which brings the synthesised cabinet back.
TEST (MonitorJack, UserCabinetLastsUntilResetAcrossDeviceRestarts)
{
    CabinetRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError() << rig.http.error();
    const std::string options = R"({"tonePreset": "guitar-clean", "monitorLevel": 100})";
    ASSERT_TRUE (rig.start (options).has_value()) << rig.failure;
    const auto synthesised = clickResponse (rig);

    rig.http.serve ("/cab.wav", { encodeAudio ("wav", { taps (2400, { { 120, 1.0f }, { 360, 0.5f } }) }, sampleRate, 24) });
    ASSERT_TRUE (rig.cabinet (rig.http.url ("/cab.wav")).has_value());
    const auto user = clickResponse (rig);

    const auto stopped = rig.request (R"({"action": "input-stop", "requestId": "stop", "sessionId": "s"})", "stop");
    ASSERT_TRUE (stopped && stopped->is ("input-stopped"));
    ASSERT_TRUE (rig.start (options).has_value()) << rig.failure;
    const auto restarted = clickResponse (rig);

    const auto reset = rig.cabinet ("");
    ASSERT_TRUE (reset.has_value());
    EXPECT_EQ (reset->text, R"({"requestId": "cab-2", "type": "cabinet-ir", "name": "", "samples": 0, "sampleRate": 0.0})");
    const auto back = clickResponse (rig);

    const auto largestDifference = [] (const std::vector<float>& a, const std::vector<float>& b)
    {
        double d = 0.0;
        for (size_t n = 0; n < std::min (a.size(), b.size()); ++n)
            d = std::max (d, (double) std::abs (a[n] - b[n]));
        return d;
    };
    double peak = 0.0;
    for (float v : synthesised)
        peak = std::max (peak, (double) std::abs (v));
    ASSERT_GT (peak, 1e-3);
    EXPECT_GT (largestDifference (user, synthesised), 0.1 * peak) << "the user's cabinet sounds different";
    EXPECT_LT (largestDifference (restarted, user), 1e-4 * peak) << "kept across the restart";
    EXPECT_LT (largestDifference (back, synthesised), 1e-4 * peak) << "the synthesised cabinet is back";

    finishCleanly (rig);
}

// A stretch of at least 64 exact zeros: a cycle in which the engine's output did not reach the
// recording (the dummy driver on a loaded machine), never part of the sine's monitor.
bool hasDropout (const std::vector<float>& x, size_t from, size_t to)
{
    size_t run = 0;
    for (size_t n = from; n < std::min (to, x.size()); ++n)
        if ((run = x[n] == 0.0f ? run + 1 : 0) >= 64)
            return true;
    return false;
}

// Swapping cabinets while a note sounds crossfades: around each swap no sample step is larger
// than the note's own with either cabinet. A take in which the machine's load made the server
// drop a cycle near a swap says nothing about the swap; it is taken again.
TEST (MonitorJack, CabinetSwapDoesNotClick)
{
    CabinetRig rig;
    ASSERT_TRUE (rig.ready()) << rig.server.error() << rig.host.startError() << rig.http.error();
    ASSERT_TRUE (rig.start (R"({"tonePreset": "guitar-clean", "monitorLevel": 100})").has_value()) << rig.failure;
    rig.http.serve ("/far.wav", { encodeAudio ("wav", { taps (4800, { { 0, 1.0f }, { 1100, -1.0f } }) }, sampleRate, 16) });
    ASSERT_TRUE (rig.client.preparePlayback ({ sine (220.0, 0.05, samplesOf (1.0)) }, true));

    for (int take = 1;; ++take)
    {
        const auto disturbancesBefore = rig.client.disturbances();
        rig.client.prepareRecording (samplesOf (2.5));
        rig.client.start();
        std::this_thread::sleep_for (700ms);
        const auto toUser = rig.cabinet (rig.http.url ("/far.wav"));
        const size_t userAt = rig.client.recordedSamples();
        std::this_thread::sleep_for (700ms);
        const auto toSynthesised = rig.cabinet ("");
        const size_t synthesisedAt = rig.client.recordedSamples();
        ASSERT_TRUE (rig.client.waitForRecording (20s));
        rig.client.stop();
        ASSERT_TRUE (toUser && toUser->is ("cabinet-ir"));
        ASSERT_TRUE (toSynthesised && toSynthesised->is ("cabinet-ir"));
        ASSERT_GT (synthesisedAt, userAt + samplesOf (0.5));
        ASSERT_LT (synthesisedAt + samplesOf (0.4), samplesOf (2.5));

        // The swap happens just before the answer; the recording position is read just after it.
        const auto& out = rig.client.recording()[0];
        if ((hasDropout (out, samplesOf (0.3), out.size()) || rig.client.disturbances() != disturbancesBefore) && take < takesInAll)
        {
            std::cout << "[ note     ] take " << take << " had a dropped cycle; again\n";
            restBeforeRetake (take);
            continue;
        }
        const double synthesisedStep = largestStep (out, samplesOf (0.3), userAt - samplesOf (0.1));
        const double userStep = largestStep (out, userAt + samplesOf (0.1), synthesisedAt - samplesOf (0.1));
        const double ownStep = std::max (synthesisedStep, userStep);
        const double atFirstSwap = largestStep (out, userAt - samplesOf (0.1), userAt + samplesOf (0.1));
        const double atSecondSwap = largestStep (out, synthesisedAt - samplesOf (0.1), synthesisedAt + samplesOf (0.1));
        std::cout << "[ figures  ] largest step: synthesised cabinet " << synthesisedStep << ", user's " << userStep
                  << "; around the swap to the user's " << atFirstSwap << ", back " << atSecondSwap << "\n";
        EXPECT_GT (ownStep, 1e-3);
        EXPECT_LE (atFirstSwap, 1.05 * ownStep);
        EXPECT_LE (atSecondSwap, 1.05 * ownStep);
        break;
    }

    rig.client.stop();
    finishCleanly (rig);
}

} // namespace
} // namespace larkpin::test
