// One device block (256 samples, 48 kHz, stereo) through the whole AudioHost callback: a real
// backing track through transport, resampler, stretching source and player, and, when the
// monitor is on, capture into the ring plus the "guitar-lead" tone chain on a fed input.
//
// Reported per block: the callback thread's CPU time as a share of the 5.33 ms block period,
// median, 99th percentile and worst case; page faults taken in the blocks; and the blocks
// during which the machine's vCPUs had time stolen by the hypervisor. On a virtual machine that
// stolen time is charged to the running thread's CPU clock, so "worst_unstolen_%" is the worst
// block the engine itself can be blamed for. Blocks are paced (one per millisecond) so the
// read-ahead thread keeps the transport fed with real audio, as a device would.
//
// The control case runs a fixed arithmetic loop of about the callback's median cost under the
// same pacing and measurement: whatever long blocks it shows come from the machine.

#include "host/EventWriter.h"
#include "support/HostCallbackRig.h"

#include <benchmark/benchmark.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace larkpin
{
namespace
{
using namespace std::chrono_literals;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;
constexpr double blockPeriodMs = 1000.0 * blockSize / sampleRate;
constexpr int blocks = 3000;

double threadCpuMs()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
}

// Page faults of the calling thread so far (first touch of memory, or pages taken back).
long threadPageFaults()
{
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Time stolen from all vCPUs so far, in the kernel's ticks (the "steal" column of /proc/stat).
long long stolenTicks()
{
    std::FILE* stat = std::fopen ("/proc/stat", "r");
    if (stat == nullptr)
        return 0;
    char line[512];
    long long steal = 0;
    if (std::fgets (line, sizeof line, stat) != nullptr && std::strncmp (line, "cpu ", 4) == 0)
    {
        long long v[8] = {};
        std::sscanf (line + 4, "%lld %lld %lld %lld %lld %lld %lld %lld", v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7);
        steal = v[7];
    }
    std::fclose (stat);
    return steal;
}

double percentile (std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    return v[std::min (v.size() - 1, (size_t) (p * (double) (v.size() - 1) + 0.5))];
}

// Runs `block` once per millisecond: `warmUp` times unmeasured, then once per benchmark
// iteration with its thread CPU time, page faults and stolen time recorded.
void measurePacedBlocks (benchmark::State& state, int warmUp, const std::function<void()>& block)
{
    auto next = std::chrono::steady_clock::now();
    const auto paced = [&] {
        std::this_thread::sleep_until (next);
        next += 1ms;
    };
    for (int i = 0; i < warmUp; ++i)
    {
        paced();
        block();
    }

    std::vector<double> cpuMs, unstolenMs;
    long faults = 0, faultingBlocks = 0, stolenBlocks = 0;
    for (auto _ : state)
    {
        paced();
        const long long steal0 = stolenTicks();
        const long faults0 = threadPageFaults();
        const double t0 = threadCpuMs();
        block();
        const double ms = threadCpuMs() - t0;
        const long blockFaults = threadPageFaults() - faults0;
        const bool stolen = stolenTicks() != steal0;

        cpuMs.push_back (ms);
        if (! stolen)
            unstolenMs.push_back (ms);
        faults += blockFaults;
        faultingBlocks += blockFaults > 0 ? 1 : 0;
        stolenBlocks += stolen ? 1 : 0;
        state.SetIterationTime (ms / 1000.0);
    }

    state.counters["median_%"] = 100.0 * percentile (cpuMs, 0.5) / blockPeriodMs;
    state.counters["p99_%"] = 100.0 * percentile (cpuMs, 0.99) / blockPeriodMs;
    state.counters["worst_%"] = 100.0 * percentile (cpuMs, 1.0) / blockPeriodMs;
    state.counters["worst_unstolen_%"] = 100.0 * percentile (unstolenMs, 1.0) / blockPeriodMs;
    state.counters["stolen_blocks"] = (double) stolenBlocks;
    state.counters["faults"] = (double) faults;
    state.counters["faulting_blocks"] = (double) faultingBlocks;
}

// With `analysing`, levelling is on and a track analysis of the same file runs beside the
// blocks the whole time, on the engine's own low-priority worker (restarted every 0.4 s, so
// both its loudness and its rhythm and harmony stages are under way at some point).
void deviceCallback (benchmark::State& state, double rate, bool monitor, bool analysing = false)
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
        std::atomic<bool> measuring { true };
        std::thread analyses;
        if (analysing)
        {
            host.normalize (-16.0);
            analyses = std::thread ([&] {
                for (int n = 0; measuring.load(); ++n)
                {
                    host.analyze ("bench-" + juce::String (n));
                    for (int i = 0; i < 40 && measuring.load(); ++i)
                        std::this_thread::sleep_for (10ms);
                }
            });
        }

        std::vector<float> in0 ((size_t) blockSize), in1 ((size_t) blockSize), out0 ((size_t) blockSize), out1 ((size_t) blockSize);
        const float* inputs[] = { in0.data(), in1.data() };
        float* outputs[] = { out0.data(), out1.data() };
        long long position = 0;
        const auto runBlock = [&] {
            for (int i = 0; i < blockSize; ++i, ++position)
            {
                const double phase = 2.0 * juce::MathConstants<double>::pi * 110.0 * (double) position / sampleRate;
                in0[(size_t) i] = 0.4f * (float) std::sin (phase);
                in1[(size_t) i] = in0[(size_t) i];
            }
            rig.runBlock (inputs, outputs, blockSize);
        };

        // Past the stretch engine's start-up and the first cabinet loads.
        measurePacedBlocks (state, 100, runBlock);
        measuring.store (false);
        if (analyses.joinable())
            analyses.join();

        rig.stopWithBlocksRunning (inputs, outputs, blockSize);
    }

    setEventStream (nullptr);
    std::fclose (events);
}

// A fixed amount of arithmetic per block (a dependent chain, so it cannot be optimised away
// or vectorised), about 0.1 ms here. With `analysing`, an engine beside it analyses the
// backing track the whole time as in the callback's analysing cases (no blocks of its own):
// what the analysis costs a thread that shares nothing with it but the machine.
void controlFixedWorkBeside (benchmark::State& state, bool analysing)
{
    static juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::FILE* events = std::tmpfile();
    setEventStream (events);
    std::unique_ptr<test::HostCallbackRig> rig;
    std::atomic<bool> measuring { true };
    std::thread analyses;
    if (analysing)
    {
        rig = std::make_unique<test::HostCallbackRig> (sampleRate, blockSize);
        rig->host.loadFromUrl ("bench", juce::URL (juce::File (juce::String (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.wav")));
        analyses = std::thread ([&] {
            for (int n = 0; measuring.load(); ++n)
            {
                rig->host.analyze ("bench-" + juce::String (n));
                for (int i = 0; i < 40 && measuring.load(); ++i)
                    std::this_thread::sleep_for (10ms);
            }
        });
    }

    volatile float seed = 1.0f, sink = 0.0f;
    measurePacedBlocks (state, 100, [&] {
        float x = seed;
        for (int i = 0; i < 40000; ++i)
            x = x * 0.999999f + 1.0e-6f;
        sink = x;
    });

    measuring.store (false);
    if (analyses.joinable())
        analyses.join();
    rig.reset();
    setEventStream (nullptr);
    std::fclose (events);
}

void controlFixedWork (benchmark::State& state) { controlFixedWorkBeside (state, false); }

BENCHMARK_CAPTURE (deviceCallback, stretch075_guitarLead, 0.75, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, stretch075_noMonitor, 0.75, false)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, rate1_guitarLead, 1.0, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, rate1_noMonitor, 1.0, false)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, stretch075_guitarLead_analysing, 0.75, true, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (deviceCallback, rate1_noMonitor_analysing, 1.0, false, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK (controlFixedWork)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);
BENCHMARK_CAPTURE (controlFixedWorkBeside, analysing, true)->UseManualTime()->Iterations (blocks)->Unit (benchmark::kMicrosecond);

} // namespace
} // namespace larkpin

BENCHMARK_MAIN();
