#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace larkpin
{

// Tells an unexpected stop of the open audio device (its driver or sound server went away)
// from the engine's own device changes, and reports it: "device-lost" once, then
// "device-restored" when a device runs again.
//
// deviceStarted and deviceStopped come from the device's notifications (any thread, never the
// audio callback); report() writes what is pending and runs on the message or watcher thread.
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

    void deviceStarted (const juce::String& deviceId);
    void deviceStopped();

    // From now on every stop is the engine's own (it is shutting down).
    void stopWatching() { watching.store (false); }

    // Writes "device-lost" and then "device-restored" when they are pending; a restoration
    // waits while a change is in progress. onLost runs once per loss, before its event is written.
    void report (const std::function<void()>& onLost);

private:
    std::atomic<int> changesInProgress { 0 };
    std::atomic<bool> watching { true };

    std::mutex mutex;            // the state below; never held while writing
    juce::String runningId;      // the device that started last
    bool lost = false;           // stopped unexpectedly and not yet running again
    juce::String lostId, restoredId;   // pending reports (empty: none)

    std::mutex reportMutex;      // keeps a loss and its restoration in order across threads
};

} // namespace larkpin
