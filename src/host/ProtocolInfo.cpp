#include "host/ProtocolInfo.h"

#include "host/EventWriter.h"

namespace larkpin
{
juce::String engineVersion()
{
    return LARKPIN_VERSION;
}

const juce::StringArray& knownActions()
{
    static const juce::StringArray actions {
        "hello",
        "quit",
        "load", "play", "pause", "stop", "seek", "rate", "volume", "loop", "pitch", "stretch-mode",
        "input-devices", "input-routing", "output-device",
        "input-start", "input-configure", "input-stop",
        "latency-test", "cabinet-ir",
        "analyze", "normalize",
    };
    return actions;
}

const juce::StringArray& knownEvents()
{
    static const juce::StringArray events {
        "hello",
        "loaded", "loadprogress", "error",
        "play", "pause", "seeked", "ratechange", "volumechange", "state", "ended",
        "loopchange", "pitchchange", "stretchmodechange",
        "input-devices", "input-routing", "output-device-selected", "request-error",
        "input-started", "input-stopped", "input-analysis",
        "device-lost", "device-restored",
        "latency-test", "cabinet-ir",
        "analyzeprogress", "trackanalysis", "normalizechange",
    };
    return events;
}

juce::var makeHelloEvent (const juce::String& requestId, const juce::StringArray& tonePresets,
                          const juce::StringArray& formats)
{
    auto event = makeEvent ("requestId", requestId, "hello");
    event->setProperty ("engine", engineName);
    event->setProperty ("version", engineVersion());
    event->setProperty ("protocol", protocolVersion);
    event->setProperty ("actions", juce::var (knownActions()));
    event->setProperty ("events", juce::var (knownEvents()));
    event->setProperty ("tonePresets", juce::var (tonePresets));
    event->setProperty ("formats", juce::var (formats));
    return juce::var (event.get());
}

} // namespace larkpin
