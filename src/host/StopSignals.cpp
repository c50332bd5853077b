/*
 * Blocks SIGTERM and SIGINT in the constructing thread, and threads created afterwards inherit the
 * mask. A waiter thread takes the signals with sigwait and runs onStop once. The destructor sets
 * ending and wakes the waiter, which exits without calling onStop.
 */
#include "host/StopSignals.h"

#include <csignal>
#include <pthread.h>

namespace larkpin
{
namespace
{
sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset (&set);
    sigaddset (&set, SIGTERM);
    sigaddset (&set, SIGINT);
    return set;
}
} // namespace

StopSignals::StopSignals()
{
    const auto set = stopSignalSet();
    pthread_sigmask (SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals()
{
    if (! waiter.joinable())
        return;
    ending.store (true);
    pthread_kill (waiter.native_handle(), SIGTERM);
    waiter.join();
}

void StopSignals::start (std::function<void()> onStop)
{
    waiter = std::thread ([this, onStop = std::move (onStop)]
    {
        const auto set = stopSignalSet();
        int signal = 0;
        // Retries while sigwait returns an error, so only a delivered signal ends the wait.
        while (sigwait (&set, &signal) != 0)
            ;
        if (! ending.load())
            onStop();
    });
}

} // namespace larkpin
