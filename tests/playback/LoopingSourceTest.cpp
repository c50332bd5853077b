// LoopingSource over a file in memory with a real read-ahead thread: what comes out sample for
// sample, and the position it reports, while a loop is set, wraps, moves, is turned off, and
// while seeks come in.

#include "playback/LoopingSource.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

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

// Distinct, never-zero samples, different per channel: any shift, repeat, gap or swap shows.
juce::AudioBuffer<float> distinctFile (int length)
{
    juce::AudioBuffer<float> file (2, length);
    std::uint32_t state = 777u;
    for (int n = 0; n < length; ++n)
        for (int c = 0; c < 2; ++c)
        {
            state = state * 1664525u + 1013904223u;
            file.setSample (c, n, ((state & 1u) != 0 ? 1.0f : -1.0f) * (0.01f + 0.49f * static_cast<float> (state >> 8) / 16777216.0f));
        }
    return file;
}

struct LoopRig
{
    explicit LoopRig (int length) : file (distinctFile (length)), memory (file, false)
    {
        thread.startThread();
        source = std::make_unique<LoopingSource> (&memory, thread, 32768, 2, fileRate);
        source->prepareToPlay (block, fileRate);
        source->setNextReadPosition (0);
    }

    ~LoopRig()
    {
        source->releaseResources();
        source.reset();
        thread.stopThread (2000);
    }

    float at (int channel, juce::int64 n) const
    {
        return n < file.getNumSamples() ? file.getSample (channel, static_cast<int> (n)) : 0.0f;
    }

    void setLoop (juce::int64 start, juce::int64 end)
    {
        juce::AudioBuffer<float> samples (2, static_cast<int> (end - start) + source->tailSamples());
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples.getNumSamples(); ++i)
                samples.setSample (c, i, at (c, start + i));
        source->setLoop (start, end, std::move (samples));
    }

    // Plays `blocks` blocks; appends both channels and the position reported after each block.
    void play (int blocks, std::chrono::milliseconds pause = std::chrono::milliseconds (0))
    {
        juce::AudioBuffer<float> buffer (2, block);
        for (int b = 0; b < blocks; ++b)
        {
            ASSERT_TRUE (source->waitForStream (block, 5000)) << "the read-ahead did not fill";
            buffer.clear();
            {
                test::AllocationCounter counter;
                source->getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, block));
                allocations += counter.count();
            }
            for (int i = 0; i < block; ++i)
            {
                left.push_back (buffer.getSample (0, i));
                right.push_back (buffer.getSample (1, i));
            }
            positions.push_back (source->getNextReadPosition());
            if (pause.count() > 0)
                std::this_thread::sleep_for (pause);
        }
    }

    // Checks output samples [from, from + count) against the file from fileStart on.
    ::testing::AssertionResult plays (size_t from, juce::int64 fileStart, size_t count) const
    {
        for (size_t i = 0; i < count; ++i)
        {
            const auto n = fileStart + static_cast<juce::int64> (i);
            if (left[from + i] != at (0, n) || right[from + i] != at (1, n))
                return ::testing::AssertionFailure() << "output " << from + i << " is not file sample " << n;
        }
        return ::testing::AssertionSuccess();
    }

    juce::AudioBuffer<float> file;
    juce::MemoryAudioSource memory;
    juce::TimeSliceThread thread { "test read-ahead" };
    std::unique_ptr<LoopingSource> source;
    std::vector<float> left, right;
    std::vector<juce::int64> positions;
    long long allocations = 0;
};

TEST (LoopingSource, WithoutALoopItPassesTheFileThrough)
{
    LoopRig rig (20000);
    rig.play (100);
    EXPECT_TRUE (rig.plays (0, 0, 20000));
    EXPECT_TRUE (rig.plays (20000, 20000, 100 * block - 20000)) << "zeros past the end";
    EXPECT_EQ (rig.positions[9], 10 * block);
    EXPECT_GT (rig.positions.back(), 20000 + 1) << "the position runs past the end, as the transport expects";
}

// At the end the loop starts over with a crossfade of 10 ms of output (file samples: 480 × rate)
// from the audio past the end into the audio at the start; then the start plays on exactly.
// The reported position wraps with the audio, and nothing is allocated.
TEST (LoopingSource, ReachingTheEndContinuesAtTheStartWithACrossfade)
{
    const juce::int64 start = 10000, end = 20011;
    for (double rate : { 0.5, 1.0, 2.0 })
    {
        SCOPED_TRACE ("rate " + std::to_string (rate));
        LoopRig rig (60000);
        rig.source->setRate (rate);
        rig.setLoop (start, end);
        const int fade = LoopingSource::crossfadeSamples (fileRate, rate);
        EXPECT_EQ (fade, static_cast<int> (480 * rate));

        rig.play (200);
        EXPECT_EQ (rig.allocations, 0);

        const auto length = static_cast<size_t> (end - start);
        ASSERT_TRUE (rig.plays (0, 0, static_cast<size_t> (end)));
        for (size_t wrap = static_cast<size_t> (end); wrap + length < rig.left.size(); wrap += length)
        {
            SCOPED_TRACE ("wrap at output " + std::to_string (wrap));
            for (int k = 0; k < fade; ++k)
            {
                const float w = static_cast<float> (k + 1) / static_cast<float> (fade + 1);
                EXPECT_NEAR (rig.left[wrap + static_cast<size_t> (k)], rig.at (0, start + k) * w + rig.at (0, end + k) * (1.0f - w), 1.0e-6f);
                EXPECT_NEAR (rig.right[wrap + static_cast<size_t> (k)], rig.at (1, start + k) * w + rig.at (1, end + k) * (1.0f - w), 1.0e-6f);
            }
            EXPECT_TRUE (rig.plays (wrap + static_cast<size_t> (fade), start + fade, length - static_cast<size_t> (fade)));
        }

        for (size_t b = 0; b < rig.positions.size(); ++b)
        {
            const auto played = static_cast<juce::int64> ((b + 1) * block);
            const auto expected = played <= end ? played : start + (played - end) % (end - start);
            ASSERT_EQ (rig.positions[b], expected) << "after block " << b;
        }
    }
}

// A position beyond the loop (a loop set behind it, or a seek past its end) plays on; a
// position before the start plays into the loop.
TEST (LoopingSource, APositionOutsideTheRegionPlaysOnUntilItReachesTheEnd)
{
    LoopRig rig (60000);
    rig.source->setNextReadPosition (30000);
    rig.setLoop (10000, 20000);
    rig.play (40);
    EXPECT_TRUE (rig.plays (0, 30000, 40 * block)) << "a loop behind the position";

    rig.source->setNextReadPosition (5000);
    rig.play (80);
    const size_t from = 40 * block;
    EXPECT_TRUE (rig.plays (from, 5000, 15000)) << "from before the start up to the end";
    EXPECT_TRUE (rig.plays (from + 15000 + 480, 10000 + 480, 80 * block - 15000 - 480)) << "then from the start";

    rig.source->setNextReadPosition (25000);
    rig.play (20);
    EXPECT_TRUE (rig.plays (120 * block, 25000, 20 * block)) << "a seek past the end while looping";
    EXPECT_EQ (rig.positions.back(), 25000 + 20 * block);
}

// Turned off while it repeats from memory, the loop plays up to its end and on from the
// stream parked there, without a gap.
TEST (LoopingSource, TurnedOffWhileRepeatingItPlaysOnPastTheEnd)
{
    LoopRig rig (60000);
    rig.setLoop (10000, 20000);
    rig.play (100);  // 25600 samples: wrapped once, now at 15600
    ASSERT_EQ (rig.positions.back(), 15600);
    rig.source->clearLoop();
    rig.play (100);
    EXPECT_TRUE (rig.plays (25600, 15600, 4400));
    EXPECT_TRUE (rig.plays (30000, 20000, 200 * block - 30000));
    EXPECT_EQ (rig.positions.back(), 20000 + 200 * block - 30000);
}

// A loop moved while the old one repeats: the new end is reached inside the old region, the new
// loop repeats, and once it is turned off playback goes on past the new end from the stream,
// which the read-ahead thread moved there meanwhile.
TEST (LoopingSource, MovedWhileRepeatingTheNewLoopTakesOverAndLeavesWithoutAGap)
{
    LoopRig rig (80000);
    rig.setLoop (10000, 40000);
    rig.play (160);  // 40960: wrapped once, at 10960
    ASSERT_EQ (rig.positions.back(), 10960);

    rig.setLoop (12000, 18000);
    rig.play (60, std::chrono::milliseconds (2));  // 15360 more: wraps at 18000, twice
    const size_t firstWrap = 160 * block + (18000 - 10960);
    EXPECT_TRUE (rig.plays (160 * block, 10960, 18000 - 10960));
    EXPECT_TRUE (rig.plays (firstWrap + 480, 12480, 6000 - 480));
    EXPECT_TRUE (rig.plays (firstWrap + 6000 + 480, 12480, 1000));

    rig.source->clearLoop();
    const auto position = rig.positions.back();
    rig.play (60);
    const size_t from = 220 * block;
    EXPECT_TRUE (rig.plays (from, position, static_cast<size_t> (18000 - position)));
    EXPECT_TRUE (rig.plays (from + static_cast<size_t> (18000 - position), 18000, 3000)) << "on past the new end";
}

// A seek while the loop repeats from memory reads the stream at the target; the loop stays.
TEST (LoopingSource, ASeekWhileRepeatingReadsTheStreamAtTheTarget)
{
    LoopRig rig (60000);
    rig.setLoop (10000, 20000);
    rig.play (100);
    rig.source->setNextReadPosition (12345);
    EXPECT_EQ (rig.source->getNextReadPosition(), 12345);
    rig.play (40);
    EXPECT_TRUE (rig.plays (100 * block, 12345, 20000 - 12345));
    EXPECT_TRUE (rig.plays (100 * block + (20000 - 12345) + 480, 10480, 1000)) << "and wraps again";
}

// A loop ending at the file's end wraps there: the position never runs past the end (so the
// transport never sees the file finish), and the crossfade fades out of silence.
TEST (LoopingSource, ALoopToTheFileEndNeverFinishesTheFile)
{
    LoopRig rig (30000);
    rig.setLoop (25000, 30000);
    rig.play (200);
    for (auto p : rig.positions)
        ASSERT_LE (p, 30000);
    EXPECT_TRUE (rig.plays (0, 0, 30000));
    EXPECT_NEAR (rig.left[30000], rig.at (0, 25000) / 481.0f, 1.0e-6f);
    EXPECT_TRUE (rig.plays (30000 + 480, 25480, 4520));
}

} // namespace
} // namespace larkpin
