// The real-time proof of the whole device callback: a real backing track playing through the
// transport, the stretching source and the player, capture into the ring and the monitor tone
// on a fed input, block after block at three rates, transposed and looping, with heap
// allocations counted on the thread that runs the callback.

#include "host/AudioHost.h"
#include "support/HostCallbackRig.h"
#include "support/CapturedEvents.h"
#include "host/EventWriter.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

// AllocationCounter sees operator new; JUCE's own buffers (HeapBlock) come from malloc. Outside
// the sanitizer build (whose allocator must stay in place) this file also counts the malloc
// family on the thread that opened a MallocCounter, forwarding every call to glibc.
#if ! defined(__SANITIZE_ADDRESS__)
#define LARKPIN_COUNT_MALLOC 1
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void* __libc_memalign (size_t, size_t);

namespace
{
thread_local int openMallocCounters = 0;
thread_local long long mallocCalls = 0;
inline void countMalloc() noexcept
{
    if (openMallocCounters > 0)
        ++mallocCalls;
}
} // namespace

extern "C" void* malloc (size_t size) { countMalloc(); return __libc_malloc (size); }
extern "C" void* calloc (size_t count, size_t size) { countMalloc(); return __libc_calloc (count, size); }
extern "C" void* realloc (void* p, size_t size) { countMalloc(); return __libc_realloc (p, size); }
extern "C" void* aligned_alloc (size_t alignment, size_t size) { countMalloc(); return __libc_memalign (alignment, size); }
extern "C" void* memalign (size_t alignment, size_t size) { countMalloc(); return __libc_memalign (alignment, size); }
extern "C" int posix_memalign (void** out, size_t alignment, size_t size)
{
    countMalloc();
    *out = __libc_memalign (alignment, size);
    return *out != nullptr ? 0 : 12 /* ENOMEM */;
}
#endif

namespace larkpin
{
namespace
{
using namespace std::chrono_literals;

// malloc-family calls on this thread while alive (always 0 in the sanitizer build).
class MallocCounter
{
public:
#if LARKPIN_COUNT_MALLOC
    MallocCounter() : start (mallocCalls) { ++openMallocCounters; }
    ~MallocCounter() { --openMallocCounters; }
    long long count() const { return mallocCalls - start; }
private:
    long long start;
#else
    long long count() const { return 0; }
#endif
};

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

// The counting itself: both kinds of allocation are seen, so a zero below means something.
TEST (CallbackRealTime, CountersSeeOperatorNewAndJuceBuffers)
{
    test::AllocationCounter counter;
    [[maybe_unused]] MallocCounter mallocs;
    std::vector<float> fromNew (64);
    juce::AudioBuffer<float> fromHeapBlock (2, 4096);
    EXPECT_GE (counter.count(), 1);
#if LARKPIN_COUNT_MALLOC
    EXPECT_GE (mallocs.count(), 1);
#endif
}

TEST (CallbackRealTime, PlaybackStretchCaptureAndMonitorAllocateNothing)
{
    static juce::ScopedJuceInitialiser_GUI juceInitialiser;
    test::CapturedEvents events;
    test::HostCallbackRig rig { sampleRate, blockSize };
    auto& host = rig.host;

    // A real 44.1 kHz track, so the transport resamples as well.
    const juce::File track (juce::String (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.wav");
    ASSERT_TRUE (track.existsAsFile()) << track.getFullPathName();
    host.loadFromUrl ("allocation", juce::URL (track));

    rig.monitorOn ("guitar-lead", 60.0, 1.5);
    host.play();

    // A steady open-A string on both inputs (phase continuous across blocks).
    std::vector<float> in0 ((size_t) blockSize), in1 ((size_t) blockSize), out0 ((size_t) blockSize), out1 ((size_t) blockSize);
    const float* inputs[] = { in0.data(), in1.data() };
    float* outputs[] = { out0.data(), out1.data() };
    long long inputPosition = 0;
    const auto feedInput = [&] {
        for (int i = 0; i < blockSize; ++i, ++inputPosition)
        {
            const double phase = 2.0 * juce::MathConstants<double>::pi * 110.0 * (double) inputPosition / sampleRate;
            in0[(size_t) i] = 0.4f * (float) std::sin (phase);
            in1[(size_t) i] = 0.2f * (float) std::sin (phase * 2.0);
        }
    };

    // Blocks paced at twice real time, so the read-ahead thread keeps the transport fed with
    // real audio (an underrun would only render silence and hide work from the count).
    const auto blockPeriod = std::chrono::microseconds (2667);
    auto nextBlock = std::chrono::steady_clock::now();
    constexpr int blocksPerRate = 300;

    // One paced block with fresh input; the allocations made while the engine rendered it.
    const auto countedBlock = [&]() -> std::int64_t {
        feedInput();
        std::this_thread::sleep_until (nextBlock);
        nextBlock += blockPeriod;
        test::AllocationCounter counter;
        MallocCounter mallocs;
        rig.runBlock (inputs, outputs, blockSize);
        return counter.count() + mallocs.count();
    };

    // The last segments transpose and loop: the loop (0.6 s of file ahead of the position, then
    // 1.2 s long) wraps within them, at two rates, and is moved and turned off while it repeats.
    // Seeks, starts and switches of the stretch path while playing hold the input, keep a tail,
    // and prime the stretcher inside the callback: those commands come from another thread while
    // the blocks run, as they do from the message thread.
    // The crisp segments take the drums' attacks out of the stretch and put them back.
    struct Segment { double rate; double seekTo; double pitch = 0.0; double loopStart = -1.0, loopEnd = -1.0; bool restart = false;
                     const char* mode = "smooth"; };
    const Segment segments[] = { { 1.0, -1.0 }, { 0.75, -1.0 }, { 1.5, -1.0 }, { 0.75, 6.0 }, { 1.0, 12.0 },
                                 { 1.0, 20.0, 7.0, 19.4, 20.6 }, { 0.75, -1.0, -5.0 }, { 1.25, -1.0, 0.5, 19.6, 20.2 },
                                 { 1.0, -1.0, -0.25, 0.0, 0.0 }, { 0.5, 8.0, 3.0, -1.0, -1.0, true }, { 1.0, 4.0 },
                                 { 0.5, 2.0, 0.0, -1.0, -1.0, false, "crisp" }, { 0.75, -1.0, 3.0, -1.0, -1.0, false, "crisp" },
                                 { 0.5, -1.0, 0.0, -1.0, -1.0, false, "smooth" } };
    for (const auto& segment : segments)
    {
        SCOPED_TRACE ("rate " + std::to_string (segment.rate) + (segment.seekTo >= 0.0 ? " after a seek" : "")
                      + ", pitch " + std::to_string (segment.pitch) + ", " + segment.mode);
        // Message-thread side, outside the counted calls.
        auto commands = std::async (std::launch::async, [&] {
            host.setStretchMode (segment.mode);
            host.setPlaybackRate (segment.rate);
            host.setPitch (segment.pitch);
            if (segment.seekTo >= 0.0)
                host.seek (segment.seekTo);
            if (segment.loopStart >= 0.0)
                host.setLoop (segment.loopStart, segment.loopEnd);
            if (segment.restart)
            {
                host.pause();
                host.play();
            }
        });

        std::int64_t firstBlocks = 0, laterBlocks = 0;
        double energy = 0.0, sideEnergy = 0.0;
        for (int b = 0; b < blocksPerRate; ++b)
        {
            (b < 4 ? firstBlocks : laterBlocks) += countedBlock();
            for (int i = 0; i < blockSize; ++i)
            {
                energy += (double) out0[(size_t) i] * out0[(size_t) i] + (double) out1[(size_t) i] * out1[(size_t) i];
                const double side = (double) out0[(size_t) i] - out1[(size_t) i];
                sideEnergy += side * side;
            }
        }

        commands.wait();
        EXPECT_EQ (firstBlocks, 0) << "allocations in the 4 blocks after the rate switch";
        EXPECT_EQ (laterBlocks, 0) << "allocations in the " << (blocksPerRate - 4) << " blocks after those";
        EXPECT_GT (energy / (2.0 * blocksPerRate * blockSize), 1.0e-4) << "the callback must have rendered real audio";
        // The monitor is equal on both sides; only the stereo track makes them differ.
        EXPECT_GT (sideEnergy / (blocksPerRate * blockSize), 1.0e-5) << "the backing track must have been playing";
    }

    // The noise gate, a user's cabinet taking over (crossfade, catch-up, retiring the old one)
    // and a round-trip measurement muting the pair, all inside the callback.
    {
        host.getInputSession().applyInputOptions (juce::JSON::parse (R"({"gateThresholdDb": -50})"));
        const juce::File cabinet (juce::String (LARKPIN_DATA_DIR) + "/instruments/note_052_gtr_p27_A2.flac");
        host.handleCabinetIr ("cabinet", juce::URL (cabinet).toString (false));
        auto measured = std::async (std::launch::async, [&] { host.handleLatencyTest ("latency"); });

        std::int64_t allocations = 0;
        for (int b = 0; b < 600; ++b)
        {
            allocations += countedBlock();
        }
        measured.wait();
        EXPECT_EQ (allocations, 0) << "allocations with the gate, a new cabinet and a latency test";
        const auto written = events.text();
        EXPECT_NE (written.find (R"({"requestId": "cabinet", "type": "cabinet-ir", "name": "note_052_gtr_p27_A2.flac")"), std::string::npos) << written;
        EXPECT_NE (written.find (R"({"requestId": "latency", "type": "request-error", "message": "The test signal was not heard."})"),
                   std::string::npos) << "nothing loops back here";
    }

    // Levelling: the track's loudness measured beside the blocks, then its gain ramped in the
    // callback; a track analysis running beside them meanwhile.
    // The loudness is measured at the lowest priority: on a loaded machine that can take far
    // longer than the track plays, so a region repeats meanwhile and the blocks go on until the
    // gain is known.
    {
        host.setLoop (2.0, 12.0);
        host.normalize (-30.0);
        host.analyze ("beside");
        std::int64_t allocations = 0;
        int blocksAfterGain = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (180);
        while (blocksAfterGain < 100 && std::chrono::steady_clock::now() < deadline)
        {
            allocations += countedBlock();
            if (blocksAfterGain > 0 || events.text().find (R"("targetLufs": -30.0, "gainDb": -)") != std::string::npos)
                ++blocksAfterGain;
        }
        EXPECT_EQ (blocksAfterGain, 100) << "the levelling gain was not known within 180 s";
        EXPECT_EQ (allocations, 0) << "allocations while levelling ramps and an analysis runs";
    }

    // Stop while blocks keep coming, as a device would deliver them.
    rig.stopWithBlocksRunning (inputs, outputs, blockSize);
}

} // namespace
} // namespace larkpin
