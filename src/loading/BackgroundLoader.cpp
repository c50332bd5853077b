/*
 * Keeps at most one worker thread. The mutex guards busy, dropping and the command queue. After
 * its job the worker drains the queue until it is empty or dropping is set, then clears busy under
 * the same lock, so no command is left queued without a thread to run it.
 */
#include "loading/BackgroundLoader.h"

namespace larkpin
{

BackgroundLoader::~BackgroundLoader()
{
    cancelAndWait (true);
}

void BackgroundLoader::start (Job job, RunningCommands::Ticket jobToken)
{
    cancelAndWait();
    token = std::move (jobToken);
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Set before the thread exists, so commands from here on are queued behind the job.
        busy = true;
    }
    worker = std::thread ([this, job = std::move (job), running = token] { run (job, *running); });
}

void BackgroundLoader::runOrQueue (Command command)
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        if (busy)
        {
            queued.push_back (std::move (command));
            return;
        }
    }
    command();
}

void BackgroundLoader::cancelAndWait (bool dropQueued)
{
    if (! worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock (mutex);
        dropping = dropQueued;
    }
    token->cancel();
    worker.join();
    token.reset();
    std::lock_guard<std::mutex> lock (mutex);
    dropping = false;
}

void BackgroundLoader::run (const Job& job, const CancelToken& cancel)
{
    job (cancel);
    for (;;)
    {
        Command next;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (queued.empty() || dropping)
            {
                queued.clear();
                busy = false;
                return;
            }
            next = std::move (queued.front());
            queued.pop_front();
        }
        next();
    }
}

} // namespace larkpin
