#pragma once

#include "support/JackTestClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>
#include <type_traits>

namespace larkpin::test
{

// What spoils a take: for audio, an overrun of the server's cycle or a cycle the measuring client
// missed (a gap in what was played or recorded); for timing against the clock, also a cycle that
// came late (the server behind the clock, then catching up in a burst).
enum class Measures
{
    audio,
    timing
};

// How many takes a measurement through JACK gets in all. A burst of load on a shared machine
// (another build, another test's server, a slow sanitizer build) lasts seconds, so the takes
// are spread out: before each new one the test rests, twice as long as before each time.
constexpr int takesInAll = 8;

inline void restBeforeRetake (int takesSoFar)
{
    using namespace std::chrono_literals;
    std::this_thread::sleep_for (std::min<std::chrono::milliseconds> (4000ms, 250ms * (1 << std::clamp (takesSoFar - 1, 0, 4))));
}

// A measurement through JACK that ran across such a disturbance may show what no engine
// behaviour put there. retake() runs `take` again, up to `attempts` times in all, while one
// happened during it, and gives the last take's result. A take should only gather (record,
// collect events) and leave the checks to the caller, so a disturbed take's figures never
// reach an assertion; a fatal failure inside a take ends the retakes.
template <typename Take>
auto retake (const JackTestClient& client, Take&& take, Measures measures = Measures::audio, int attempts = takesInAll)
{
    const auto disturbances = [&]
    {
        return client.disturbances() + (measures == Measures::timing ? client.lateCycles() : 0);
    };
    for (int attempt = 1;; ++attempt)
    {
        const auto before = disturbances();
        const auto clean = [&] { return disturbances() == before; };
        const auto last = [&] { return clean() || attempt >= attempts || ::testing::Test::HasFatalFailure(); };
        const auto note = [&]
        {
            std::cout << "[ note     ] take " << attempt << " ran across an overrun, a missed or a late cycle of the JACK server; again"
                      << std::endl;
            restBeforeRetake (attempt);
        };
        if constexpr (std::is_void_v<decltype (take())>)
        {
            take();
            if (last())
                return;
            note();
        }
        else
        {
            auto result = take();
            if (last())
                return result;
            note();
        }
    }
}

} // namespace larkpin::test
