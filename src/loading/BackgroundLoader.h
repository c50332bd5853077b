#pragma once

#include <atomic>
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
    using Job = std::function<void (const std::atomic<bool>& cancel)>;
    using Command = std::function<void()>;

    BackgroundLoader() = default;
    ~BackgroundLoader();

    void start (Job job);
    void runOrQueue (Command command);

    // Raises the running job's cancel flag and waits until it and the commands queued behind
    // it are done. With `dropQueued` (shutdown) those commands are dropped instead.
    void cancelAndWait (bool dropQueued = false);

    BackgroundLoader (const BackgroundLoader&) = delete;
    BackgroundLoader& operator= (const BackgroundLoader&) = delete;

private:
    void run (const Job& job);

    std::thread worker;
    std::atomic<bool> cancel { false };
    std::mutex mutex;
    std::deque<Command> queued;
    bool busy = false;
    bool dropping = false;
};

} // namespace larkpin
