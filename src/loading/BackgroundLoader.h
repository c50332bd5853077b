#pragma once

#include "loading/RunningCommands.h"

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace larkpin
{

// Runs one job at a time on a thread of its own. Commands handed over while a job runs wait
// and then run in their order on that thread, right after the job; at other times they run
// at once on the caller's thread. Starting a job cancels and waits for the one before.
class BackgroundLoader
{
public:
    using Job = std::function<void (const CancelToken& cancel)>;
    using Command = std::function<void()>;

    BackgroundLoader() = default;
    ~BackgroundLoader();

    // The job runs with the token it is given; cancelling it here or elsewhere (a "cancel",
    // the engine stopping) makes the job give up.
    void start (Job job, RunningCommands::Ticket token);
    void runOrQueue (Command command);

    // Cancels the running job's token and waits until it and the commands queued behind
    // it are done. With `dropQueued` (shutdown) those commands are dropped instead.
    void cancelAndWait (bool dropQueued = false);

    BackgroundLoader (const BackgroundLoader&) = delete;
    BackgroundLoader& operator= (const BackgroundLoader&) = delete;

private:
    void run (const Job& job, const CancelToken& cancel);

    std::thread worker;
    RunningCommands::Ticket token;
    std::mutex mutex;
    std::deque<Command> queued;
    bool busy = false;
    bool dropping = false;
};

} // namespace larkpin
