// The fade around a reopen of the running device: silence within the fade time, no step on
// the way down or up, unity and untouched samples once it is over.

#include "devices/ReopenFade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace larkpin
{
namespace
{
constexpr double rate = 48000.0;
constexpr int fadeSamples = 240;   // 5 ms at 48 kHz

// Runs `blocks` blocks of constant 0.5 through the fade and gives the output of channel 0.
std::vector<float> run (ReopenFade& fade, int blocks, int blockSize)
{
    std::vector<float> out;
    std::vector<float> left ((size_t) blockSize), right ((size_t) blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        std::fill (left.begin(), left.end(), 0.5f);
        std::fill (right.begin(), right.end(), 0.5f);
        float* channels[] = { left.data(), right.data() };
        fade.apply (channels, 2, blockSize);
        EXPECT_EQ (left, right);
        out.insert (out.end(), left.begin(), left.end());
    }
    return out;
}

float largestStep (const std::vector<float>& x)
{
    float largest = 0.0f;
    for (size_t i = 1; i < x.size(); ++i)
        largest = std::max (largest, std::abs (x[i] - x[i - 1]));
    return largest;
}

TEST (ReopenFade, PassesUntouchedUntilAskedThenFadesOutAndBackIn)
{
    for (int blockSize : { 64, 256, 1024 })
    {
        SCOPED_TRACE (blockSize);
        ReopenFade fade;
        fade.deviceStarting (rate);
        for (float x : run (fade, 4, blockSize))
            ASSERT_EQ (x, 0.5f);

        // The callback keeps running on its own thread while the message thread waits.
        std::atomic<bool> done { false };
        std::vector<float> down;
        std::thread callback ([&] {
            while (! done.load())
            {
                const auto block = run (fade, 1, blockSize);
                if (down.size() < 8192)
                    down.insert (down.end(), block.begin(), block.end());
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        });
        fade.fadeOut (1000);
        const bool silentWhenReturned = fade.isSilent();
        done.store (true);
        callback.join();

        EXPECT_TRUE (silentWhenReturned);
        // Untouched until the request (the callback may run a few blocks before it comes), then
        // down to silence within the fade time, without a step larger than the fade's.
        const auto start = (size_t) (std::find_if (down.begin(), down.end(), [] (float x) { return x != 0.5f; }) - down.begin());
        ASSERT_GE (down.size(), start + fadeSamples);
        EXPECT_EQ (down[start + fadeSamples - 1], 0.0f);
        EXPECT_LE (largestStep (down), 0.5f / fadeSamples * 1.01f);
        for (size_t i = start + fadeSamples; i < down.size(); ++i)
            ASSERT_EQ (down[i], 0.0f) << i;

        // The device starts again: back to unity within the fade time, then untouched.
        fade.deviceStarting (rate);
        const auto up = run (fade, (fadeSamples * 2) / blockSize + 2, blockSize);
        EXPECT_GT (up.front(), 0.0f);
        EXPECT_LT (up.front(), 0.01f);
        EXPECT_LE (largestStep (up), 0.5f / fadeSamples * 1.01f);
        EXPECT_EQ (up[fadeSamples - 1], 0.5f);
        for (size_t i = fadeSamples; i < up.size(); ++i)
            ASSERT_EQ (up[i], 0.5f) << i;
    }
}

// A device that does not call back is not waited for beyond the limit, and a release without a
// restart (nothing was reopened) fades back in all the same.
TEST (ReopenFade, ASilentDeviceIsNotWaitedForAndAReleaseFadesBackIn)
{
    ReopenFade fade;
    fade.deviceStarting (rate);
    const auto before = std::chrono::steady_clock::now();
    fade.fadeOut (30);
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::milliseconds (500));
    fade.release();
    const auto out = run (fade, 4, 256);
    for (float x : out)
        ASSERT_EQ (x, 0.5f) << "nothing faded yet, nothing to fade in";

    // Half way down, then released: up again from where it was, no step.
    fade.release();
    std::atomic<bool> stop { false };
    std::thread waiter ([&] { fade.fadeOut (1000); stop.store (true); });
    std::vector<float> half;
    size_t fadingSince = 0;
    while ((fadingSince == 0 || half.size() < fadingSince + 120) && ! stop.load())
    {
        const auto block = run (fade, 1, 8);
        half.insert (half.end(), block.begin(), block.end());
        if (fadingSince == 0 && half.back() < 0.5f)
            fadingSince = half.size();
    }
    ASSERT_FALSE (stop.load());
    EXPECT_GT (half.back(), 0.0f);
    fade.release();
    waiter.join();
    auto rest = run (fade, 4, 256);
    half.insert (half.end(), rest.begin(), rest.end());
    EXPECT_LE (largestStep (half), 0.5f / fadeSamples * 1.01f);
    EXPECT_EQ (half.back(), 0.5f);
}
} // namespace
} // namespace larkpin
