#include "devices/DeviceStatus.h"

#include "host/EventWriter.h"

namespace larkpin
{

void DeviceStatus::deviceStarted (const juce::String& deviceId)
{
    std::lock_guard<std::mutex> lock (mutex);
    runningId = deviceId;
    if (lost)
    {
        lost = false;
        restoredId = deviceId;
    }
}

void DeviceStatus::deviceStopped()
{
    if (changesInProgress.load() > 0 || ! watching.load())
        return;

    std::lock_guard<std::mutex> lock (mutex);
    if (! lost && runningId.isNotEmpty())
    {
        lost = true;
        lostId = runningId;
        restoredId.clear();
    }
}

void DeviceStatus::report (const std::function<void()>& onLost)
{
    std::lock_guard<std::mutex> ordered (reportMutex);
    juce::String lostNow, restoredNow;
    {
        std::lock_guard<std::mutex> lock (mutex);
        std::swap (lostNow, lostId);
        // A device that a command is bringing back is reported after that command's answer.
        if (changesInProgress.load() == 0)
            std::swap (restoredNow, restoredId);
    }

    const auto write = [] (const char* type, const juce::String& deviceId) {
        auto event = makeEvent ("requestId", {}, type);
        event->setProperty ("deviceId", deviceId);
        emitEvent (juce::var (event.get()));
    };

    if (lostNow.isNotEmpty())
    {
        if (onLost)
            onLost();
        write ("device-lost", lostNow);
    }
    if (restoredNow.isNotEmpty())
        write ("device-restored", restoredNow);
}

} // namespace larkpin
