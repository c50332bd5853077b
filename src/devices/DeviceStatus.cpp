/*
 * Keeps the open device's running, lost and restored state under one mutex and turns changes of it
 * into pending ids that report() writes as events. deviceStarted and deviceStopped record the
 * driver's notifications, checkBlocks compares the audio thread's block count with the last look
 * to find a stall, and markLost records a loss only once until the device runs again. report()
 * takes the pending ids under the lock and writes the events after releasing it.
 */
#include "devices/DeviceStatus.h"

#include "host/EventWriter.h"

namespace larkpin
{

void DeviceStatus::deviceStarted (const juce::String& deviceId)
{
    std::lock_guard<std::mutex> lock (mutex);
    runningId = deviceId;
    running = true;
    lastProgress = std::chrono::steady_clock::now();
    if (lost)
    {
        lost = lostByStall = false;
        restoredId = deviceId;
        restoredByItself = false;
    }
}

void DeviceStatus::deviceStopped()
{
    // A stop during an engine change (changesInProgress above zero) or after stopWatching only
    // clears running and reports nothing.
    const bool expected = changesInProgress.load() > 0 || ! watching.load();

    std::lock_guard<std::mutex> lock (mutex);
    running = false;
    if (expected)
        return;
    // A device that had stalled and now stops for good is gone: it will not go on by itself.
    lostByStall = false;
    markLost (false);
}

void DeviceStatus::markLost (bool byStall)
{
    // A second loss before the device runs again is ignored, and nothing can be lost before any
    // device has started.
    if (lost || runningId.isEmpty())
        return;
    lost = true;
    lostByStall = byStall;
    lostId = runningId;
    lostIdByStall = byStall;
    restoredId.clear();
}

void DeviceStatus::checkBlocks (std::chrono::steady_clock::time_point now)
{
    const auto count = blocks.load (std::memory_order_relaxed);

    std::lock_guard<std::mutex> lock (mutex);
    if (count != blocksSeen)
    {
        // Any new block counts as progress; a device lost by a stall that is still marked running
        // is restored here, as going on by itself.
        blocksSeen = count;
        lastProgress = now;
        if (lost && lostByStall && running)
        {
            lost = lostByStall = false;
            restoredId = runningId;
            restoredByItself = true;
        }
        return;
    }

    // Only a device that should be running can stall; a change under way may pause it.
    if (! running || lost || changesInProgress.load() > 0 || ! watching.load())
    {
        lastProgress = now;
        return;
    }
    // Example: the count last changed at 0 ms and is unchanged at a check at 2000 ms, so with
    // stallLimit of 2000 ms the device is marked lost by stall.
    if (now - lastProgress >= stallLimit)
        markLost (true);
}

void DeviceStatus::report (const std::function<void (bool)>& onLost, const std::function<void()>& onResumed)
{
    std::lock_guard<std::mutex> ordered (reportMutex);
    juce::String lostNow, restoredNow;
    bool stalled = false, resumed = false;
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Swapping leaves the pending id empty, so each loss is written once.
        std::swap (lostNow, lostId);
        stalled = lostIdByStall;
        // A device that a command is bringing back is reported after that command's answer.
        if (changesInProgress.load() == 0)
        {
            std::swap (restoredNow, restoredId);
            resumed = restoredByItself;
        }
    }

    const auto write = [] (const char* type, const juce::String& deviceId) {
        auto event = makeEvent ("requestId", {}, type);
        event->setProperty ("deviceId", deviceId);
        emitEvent (juce::var (event.get()));
    };

    if (lostNow.isNotEmpty())
    {
        write ("device-lost", lostNow);
        if (onLost)
            onLost (stalled);
    }
    if (restoredNow.isNotEmpty())
    {
        write ("device-restored", restoredNow);
        if (resumed && onResumed)
            onResumed();
    }
}

} // namespace larkpin
