// One device block (256 samples, 48 kHz, stereo) through the whole AudioHost callback: a real
// backing track through transport, resampler, stretching source and player, and, when the
// monitor is on, capture into the ring plus the "guitar-lead" tone chain on a fed input.
//
// Reported per block: the callback thread's CPU time as a share of the 5.33 ms block period,
// median, 99th percentile and worst case. Blocks are paced (one per millisecond) so the
// read-ahead thread keeps the transport fed with real audio, as a device would.

#include "host/AudioHost.h"
#include "support/HostCallbackRig.h"
#include "host/EventWriter.h"

#include <benchmark/benchmark.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

namespace larkpin
{
namespace
{
using namespace std::chrono_literals;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double blockPeriodMs = 1000.0 * blockSize / sampleRate;


double threadCpuMs()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
}

double percentile (std::vector<double> v, double p)
{
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) (p * (double) (v.size() - 1) + 0.5))];
}

void deviceCallback (benchmark::State& state, double rate, bool monitor)
{
    static juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const juce::File track (juce::String (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.wav");
    if (! track.existsAsFile())
    {
        state.SkipWithError ("backing track not found");
        return;
    }

    std::FILE* events = std::tmpfile();
    setEventStream (events);

    {
        test::HostCallbackRig rig { sampleRate, blockSize };
        auto& host = rig.host;
        host.loadFromUrl ("bench", juce::URL (track));
        host.setPlaybackRate (rate);
        if (monitor)
            rig.monitorOn ("guitar-lead", 60.0);
        host.play();

        std::vector<float> in0 ((size_t) blockSize), in1 ((size_t) blockSize), out0 ((size_t) blockSize), out1 ((size_t) blockSize);
        const float* inputs[] = { in0.data(), in1.data() };
        float* outputs[] = { out0.data(), out1.data() };
        long long position = 0;
        auto next = std::chrono::steady_clock::now();
        const auto runBlock = [&] {
            for (int i = 0; i < blockSize; ++i, ++position)
            {
                const double phase = 2.0 * juce::MathConstants<double>::pi * 110.0 * (double) position / sampleRate;
                in0[(size_t) i] = 0.4f * (float) std::sin (phase);
                in1[(size_t) i] = in0[(size_t) i];
            }
            std::this_thread::sleep_until (next);
            next += 1ms;
            const double t0 = threadCpuMs();
            rig.runBlock (inputs, outputs, blockSize);
            return threadCpuMs() - t0;
        };

        for (int i = 0; i < 100; ++i)   // past the stretch engine's start-up and the first cabinet loads
            runBlock();

        std::vector<double> cpuMs;
        for (auto _ : state)
        {
            const double ms = runBlock();
            cpuMs.push_back (ms);
            state.SetIterationTime (ms / 1000.0);
        }

        state.counters["median_%"] = 100.0 * percentile (cpuMs, 0.5) / blockPeriodMs;
        state.counters["p99_%"] = 100.0 * percentile (cpuMs, 0.99) / blockPeriodMs;
        state.counters["worst_%"] = 100.0 * percentile (cpuMs, 1.0) / blockPeriodMs;

        rig.stopWithBlocksRunning (inputs, outputs, blockSize);
    }

    setEventStream (nullptr);
    std::fclose (events);
}

constexpr int blocks = 3000;

BENCHMARK_CAPTURE (deviceCallback, stretch075_guitarLead, 0.75, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, stretch075_noMonitor, 0.75, false)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, rate1_guitarLead, 1.0, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, rate1_noMonitor, 1.0, false)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);

} // namespace
} // namespace larkpin

BENCHMARK_MAIN();
