// LoopingSource when its read-ahead thread is not run for a while, as on a loaded machine: a
// client on the same thread holds it, so nothing else on it runs until the test lets go; or the
// thread is held inside a decode of the file, as when it is preempted there.

#include "playback/LoopingSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace larkpin
{
namespace
{
constexpr double fileRate = 48000.0;
constexpr int block = 256;
constexpr int readAhead = 131072;  // the engine's

// Holds the thread it is called on until released.
class ThreadStall : public juce::TimeSliceClient
{
public:
    int useTimeSlice() override
    {
        if (! holding.load())
            return 1000;
        entered.signal();
        released.wait (10000);
        return 1000;
    }

    void hold (juce::TimeSliceThread& thread)
    {
        holding.store (true);
        thread.addTimeSliceClient (this);
        ASSERT_TRUE (entered.wait (5000)) << "the stall never got the thread";
    }

    void release()
    {
        holding.store (false);
        released.signal();
    }

private:
    std::atomic<bool> holding { false };
    juce::WaitableEvent entered, released;
};

// The file as the read-ahead decodes it; a read from a given range on is held inside the decode
// until released.
class LatchedSource : public juce::PositionableAudioSource
{
public:
    explicit LatchedSource (juce::PositionableAudioSource& f) : file (f) {}

    void holdReadsFrom (juce::int64 start, juce::int64 end)
    {
        holdStart = start;
        holdEnd = end;
        holding.store (true);
    }

    bool heldInADecode (int timeoutMs) { return entered.wait (timeoutMs); }

    void release()
    {
        holding.store (false);
        released.signal();
    }

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        const auto at = file.getNextReadPosition();
        if (holding.load() && at >= holdStart && at < holdEnd)
        {
            entered.signal();
            released.wait (-1);
        }
        file.getNextAudioBlock (info);
    }

    void prepareToPlay (int samplesPerBlock, double rate) override { file.prepareToPlay (samplesPerBlock, rate); }
    void releaseResources() override { file.releaseResources(); }
    void setNextReadPosition (juce::int64 position) override { file.setNextReadPosition (position); }
    juce::int64 getNextReadPosition() const override { return file.getNextReadPosition(); }
    juce::int64 getTotalLength() const override { return file.getTotalLength(); }
    bool isLooping() const override { return false; }

private:
    juce::PositionableAudioSource& file;
    std::atomic<bool> holding { false };
    juce::int64 holdStart = 0, holdEnd = 0;
    juce::WaitableEvent entered, released;
};

struct StallRig
{
    explicit StallRig (int length) : file (2, length)
    {
        for (int n = 0; n < length; ++n)
        {
            // Never zero, and different at every sample: any gap or shift shows.
            file.setSample (0, n, 0.1f + 0.8f * static_cast<float> (n) / static_cast<float> (length));
            file.setSample (1, n, -0.1f - 0.8f * static_cast<float> (n) / static_cast<float> (length));
        }
        thread.startThread();
        source = std::make_unique<LoopingSource> (&latched, thread, readAhead, 2, fileRate);
        source->prepareToPlay (block, fileRate);
        source->setNextReadPosition (0);
    }

    ~StallRig()
    {
        latched.release();
        stall.release();
        thread.removeTimeSliceClient (&stall);
        source->releaseResources();
        source.reset();
        thread.stopThread (2000);
    }

    void setLoop (juce::int64 start, juce::int64 end)
    {
        juce::AudioBuffer<float> samples (2, static_cast<int> (end - start) + source->tailSamples());
        samples.clear();
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples.getNumSamples() && start + i < file.getNumSamples(); ++i)
                samples.setSample (c, i, file.getSample (c, static_cast<int> (start + i)));
        source->setLoop (start, end, std::move (samples));
    }

    // As the device callback does, never waiting for the read-ahead; or, faster than real time,
    // waiting until it holds each block.
    void play (int blocks, std::chrono::milliseconds pause = std::chrono::milliseconds (0), bool waitForEachBlock = false)
    {
        juce::AudioBuffer<float> buffer (2, block);
        for (int b = 0; b < blocks; ++b)
        {
            if (waitForEachBlock)
            {
                ASSERT_TRUE (source->waitForStream (block, 5000));
            }
            buffer.clear();
            source->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
            for (int i = 0; i < block; ++i)
            {
                left.push_back (buffer.getSample (0, i));
                right.push_back (buffer.getSample (1, i));
            }
            if (pause.count() > 0)
                std::this_thread::sleep_for (pause);
        }
    }

    ::testing::AssertionResult plays (size_t from, juce::int64 fileStart, size_t count) const
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto n = static_cast<int> (fileStart + static_cast<juce::int64> (i));
            if (left[from + i] != file.getSample (0, n) || right[from + i] != file.getSample (1, n))
                return ::testing::AssertionFailure() << "output " << from + i << " is " << left[from + i]
                                                     << ", not file sample " << n << " (" << file.getSample (0, n) << ")";
        }
        return ::testing::AssertionSuccess();
    }

    juce::AudioBuffer<float> file;
    juce::MemoryAudioSource memory { file, false };
    LatchedSource latched { memory };
    juce::TimeSliceThread thread { "test read-ahead" };
    ThreadStall stall;
    std::unique_ptr<LoopingSource> source;
    std::vector<float> left, right;
};

// The transport resumes once the read-ahead holds the next few blocks after a seek. If its
// thread then does not run for half a second, the half second after the seek still plays.
TEST (ReadAheadStall, AStallRightAfterASeekDoesNotRunTheStreamDry)
{
    StallRig rig (480000);
    for (juce::int64 target : { 200000, 50000, 300000 })
    {
        SCOPED_TRACE ("seek to " + std::to_string (target));
        const auto from = rig.left.size();
        rig.source->setNextReadPosition (target);
        // What the transport waits for before it resumes (the priming aside): 16 384 samples.
        ASSERT_TRUE (rig.source->waitForStream (16384, 5000));
        rig.stall.hold (rig.thread);
        rig.play (94);  // 24064 samples, half a second
        EXPECT_TRUE (rig.plays (from, target, 94 * block));
        rig.stall.release();
        rig.thread.removeTimeSliceClient (&rig.stall);
    }
}

// A loop moved inside the one repeating from memory, then turned off, while the thread that
// parks the stream at the new loop's end is held: playback runs on from memory past the end
// and continues from the stream once the thread runs again, without a gap.
TEST (ReadAheadStall, ALoopTurnedOffBeforeTheStreamIsParkedAtItsEndPlaysOnWithoutAGap)
{
    StallRig rig (480000);
    const auto untilTheStreamHoldsIt = std::chrono::milliseconds (0);
    rig.setLoop (10000, 100000);
    rig.play (400, untilTheStreamHoldsIt, true);  // 102400: wrapped once, at 12400, from memory
    ASSERT_TRUE (rig.plays (0, 0, 100000));
    rig.stall.hold (rig.thread);
    rig.setLoop (20000, 30000);
    rig.play (100);  // reaches 30000 inside the old loop, wraps to 20000; at 28000
    const size_t from = rig.left.size();
    rig.source->clearLoop();
    rig.play (40);  // past the end while the stream is not parked there
    rig.stall.release();
    rig.play (200, std::chrono::milliseconds (3), true);
    EXPECT_TRUE (rig.plays (from, 28000, 240 * block));
}

// The read-ahead thread held inside a decode (preempted there on a loaded machine) must not hold
// up the audio thread: its blocks come at once, with the audio read before the decode began.
TEST (ReadAheadStall, AnAudioBlockNeverWaitsForADecodeInProgress)
{
    StallRig rig (480000);
    ASSERT_TRUE (rig.source->waitForStream (16384, 5000));
    // Far past what the fill from the start reaches; four chunks after the seek are read first.
    constexpr juce::int64 target = 300000;
    rig.latched.holdReadsFrom (target + 8192, target + readAhead);
    rig.source->setNextReadPosition (target);
    ASSERT_TRUE (rig.latched.heldInADecode (5000)) << "the read-ahead never reached the held read";

    juce::WaitableEvent played;
    std::thread audio ([&rig, &played] {
        rig.play (10);
        played.signal();
    });
    const bool playedWhileHeld = played.wait (2000);
    rig.latched.release();
    audio.join();
    EXPECT_TRUE (playedWhileHeld) << "the audio thread waited for the decode";
    EXPECT_TRUE (rig.plays (0, target, 10 * block));
}

} // namespace
} // namespace larkpin
