// The register of running commands: a cancel reaches the commands under its id only, and only
// while they run; the engine's stop reaches every command, also those that start after it.

#include "loading/RunningCommands.h"

#include <gtest/gtest.h>

#include <thread>

namespace larkpin::test
{
namespace
{
TEST (RunningCommands, CancelReachesOnlyItsIdWhileItRuns)
{
    RunningCommands running;
    auto load = running.enter ("track-1");
    auto cabinet = running.enter ("r9");
    auto second = running.enter ("track-1");

    EXPECT_FALSE (running.cancel ("nobody"));
    EXPECT_FALSE (load->isCancelled());

    EXPECT_TRUE (running.cancel ("track-1"));
    EXPECT_TRUE (load->isCancelled());
    EXPECT_TRUE (second->isCancelled());
    EXPECT_FALSE (cabinet->isCancelled());

    cabinet.reset();
    EXPECT_FALSE (running.cancel ("r9")) << "a finished command is no longer running";
    EXPECT_FALSE (running.enter ("r9")->isCancelled()) << "an id used before starts afresh";
}

TEST (RunningCommands, TheStopReachesRunningAndLaterCommandsFromAnotherThread)
{
    RunningCommands running;
    const auto before = running.enter ("a");
    std::thread ([&running] { running.stopAll(); }).join();
    EXPECT_TRUE (running.isStopping());
    EXPECT_TRUE (before->isCancelled());
    EXPECT_TRUE (running.enter ("b")->isCancelled()) << "a command after the stop must not wait either";
    EXPECT_FALSE (CancelToken::never().isCancelled());
}
} // namespace
} // namespace larkpin::test
