#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace larkpin
{

// Tells an unexpected stop of the open audio device (its driver or sound server went away)
// from the engine's own device changes, and reports it: "device-lost" once, then
// "device-restored" when a device runs again.
//
// A driver may say that its device stopped (deviceStopped), or may just stop calling back (a
// driver thread that ended on a read or write error): a running device whose blocks stop
// coming for stallLimit also counts as lost, and is restored when its blocks come again.
//
// deviceStarted and deviceStopped come from the device's notifications (any thread, never the
// audio callback); blockProcessed from the audio callback; checkBlocks from the watcher;
// report() writes what is pending and runs on the message or watcher thread.
class DeviceStatus
{
public:
    // Marks a change the engine makes itself (opening, closing, switching), during which a
    // stop is expected. Held on the message thread for the length of the change.
    class Change
    {
    public:
        explicit Change (DeviceStatus& s) : status (s) { ++status.changesInProgress; }
        ~Change() { --status.changesInProgress; }
        Change (const Change&) = delete;
        Change& operator= (const Change&) = delete;

    private:
        DeviceStatus& status;
    };

    static constexpr std::chrono::milliseconds stallLimit { 2000 };

    void deviceStarted (const juce::String& deviceId);
    void deviceStopped();

    // Audio thread, once per device block: an atomic count, nothing else.
    void blockProcessed() noexcept { blocks.fetch_add (1, std::memory_order_relaxed); }

    // Watcher: compares the block count with the last look.
    void checkBlocks (std::chrono::steady_clock::time_point now);

    // From now on every stop is the engine's own (it is shutting down).
    void stopWatching() { watching.store (false); }

    // Writes "device-lost" and then "device-restored" when they are pending; a restoration
    // waits while a change is in progress. onLost runs once per loss, after its event, and is
    // told whether the device only stalled; onResumed runs after "device-restored" when that
    // same device went on by itself.
    void report (const std::function<void (bool byStall)>& onLost, const std::function<void()>& onResumed = {});

private:
    void markLost (bool byStall);

    std::atomic<int> changesInProgress { 0 };
    std::atomic<bool> watching { true };
    std::atomic<std::uint64_t> blocks { 0 };

    std::mutex mutex;            // the state below; never held while writing
    juce::String runningId;      // the device that started last
    bool running = false;        // started and not stopped since
    bool lost = false;           // stopped unexpectedly and not yet running again
    bool lostByStall = false;    // ... because its blocks stopped coming (it may resume by itself)
    std::uint64_t blocksSeen = 0;
    std::chrono::steady_clock::time_point lastProgress;
    juce::String lostId, restoredId;   // pending reports (empty: none)
    bool lostIdByStall = false;        // the pending loss is a stall
    bool restoredByItself = false;     // the pending restoration is a stalled device going on

    std::mutex reportMutex;      // keeps a loss and its restoration in order across threads
};

} // namespace larkpin
