/*
 * Runs one round-trip latency measurement on the calling thread: it arms the probe with a test
 * signal, then polls every 5 ms until the probe finishes, the cancel token is raised or a deadline
 * passes. It then searches the recording for the echo and emits an event with the measured round
 * trip, the latency the device reports and the match confidence. Every failure is answered with a
 * request error instead of an event.
 */
#include "input/LatencyTest.h"

#include "host/EventWriter.h"
#include "input/EchoSearch.h"
#include "input/InputSession.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace larkpin
{
namespace
{
const char* const notHeard = "The test signal was not heard.";
}

LatencyTest::LatencyTest (juce::AudioDeviceManager& manager, CaptureState& captureState, LatencyProbe& latencyProbe)
    : deviceManager (manager), capture (captureState), probe (latencyProbe)
{
}

bool LatencyTest::handle (const juce::String& requestId, const CancelToken* cancel)
{
    if (! capture.captureActive.load())
    {
        sendRequestError (requestId, "No input session is active.", "no-input-session");
        return false;
    }

    auto* device = deviceManager.getCurrentAudioDevice();
    const double rate = capture.deviceSampleRate.load();
    // The negated comparison also rejects a NaN rate.
    if (device == nullptr || ! (rate > 0.0))
    {
        sendRequestError (requestId, notHeard, "not-heard");
        return false;
    }

    const auto signal = makeRoundTripSignal (rate);
    const int listen = (int) std::lround (listenSeconds * rate);
    const int fade = (int) std::lround (fadeSeconds * rate);
    if (! probe.arm (signal, listen, fade))
    {
        sendRequestError (requestId, notHeard, "not-heard");
        return false;
    }

    // The callback needs the fades and the listening time; a stalled device gets two seconds more.
    const auto deadline = std::chrono::steady_clock::now()
                        + std::chrono::milliseconds ((int) std::ceil ((listen + 2 * fade) * 1000.0 / rate) + 2000);
    const auto cancelled = [cancel] { return cancel != nullptr && cancel->isCancelled(); };
    // At 48000 Hz the listening time is 57600 samples and each fade 240, so the deadline lies
    // ceil(58080 / 48) + 2000 = 3210 ms ahead.
    while (! probe.finished() && ! cancelled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    // A finished probe wins over a late cancel, so a completed measurement is still reported; this
    // is the only path that returns true.
    if (! probe.finished() && cancelled())
    {
        probe.abandon();
        sendRequestError (requestId, "The latency test was cancelled.", "cancelled");
        return true;
    }
    if (! probe.finished())
    {
        probe.abandon();
        sendRequestError (requestId, notHeard, "not-heard");
        return false;
    }

    const auto echo = findEcho (probe.recording(), signal, rate);
    if (! echo.found)
    {
        sendRequestError (requestId, notHeard, "not-heard");
        return false;
    }

    // One device buffer is added to the two reported latencies; 512 samples at 48000 Hz is about
    // 10.67 ms.
    const double bufferMs = device->getCurrentBufferSizeSamples() * 1000.0 / rate;
    auto event = makeEvent ("requestId", requestId, "latency-test");
    event->setProperty ("roundTripMs", echo.lagSamples * 1000.0 / rate);
    event->setProperty ("reportedMs", capture.inputLatencyMs.load() + outputLatencyMs (deviceManager) + bufferMs);
    event->setProperty ("confidence", echo.confidence);
    emitEvent (juce::var (event.get()));
    return false;
}

} // namespace larkpin
