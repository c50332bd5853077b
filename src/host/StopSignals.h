#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace larkpin
{

// SIGTERM and SIGINT as a request to stop in order. The constructor blocks both signals in
// the calling thread, and so in every thread started from it afterwards (construct it first
// in main); a thread of its own waits for them with sigwait and runs the stop action there,
// so no handler ever runs inside another thread's code.
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();   // ends the waiting thread

    // Starts waiting; the action runs once, on the first signal.
    void start (std::function<void()> onStop);

    StopSignals (const StopSignals&) = delete;
    StopSignals& operator= (const StopSignals&) = delete;

private:
    std::thread waiter;
    std::atomic<bool> ending { false };   // set before the destructor wakes the waiter
};

} // namespace larkpin
