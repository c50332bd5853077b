/*
 * Describes the engine to an application: its version, the action names taken from actionTable,
 * and the fixed lists of event types and request-error codes. These are assembled into "hello"
 * events. Each list is built once, on first use, as a function-local static. The strict hello
 * reuses the plain one and then appends two members.
 */
#include "host/ProtocolInfo.h"

#include "host/CommandDispatcher.h"
#include "host/EventWriter.h"

namespace larkpin
{
juce::String engineVersion()
{
    return LARKPIN_VERSION;
}

const juce::StringArray& knownActions()
{
    // Copies the names from actionTable on the first call, so the order follows that table.
    static const juce::StringArray actions = [] {
        juce::StringArray names;
        for (const auto& spec : actionTable())
            names.add (spec.name);
        return names;
    }();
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
        "preloaded", "cancelled", "pong", "state-options",
    };
    return events;
}

juce::var makeHelloEvent (const juce::String& requestId, const juce::StringArray& tonePresets,
                          const juce::StringArray& formats)
{
    auto event = makeEvent ("requestId", requestId, "hello");
    // Members are set in this order, and toJsonText writes them in insertion order.
    event->setProperty ("engine", engineName);
    event->setProperty ("version", engineVersion());
    event->setProperty ("protocol", protocolVersion);
    event->setProperty ("actions", juce::var (knownActions()));
    event->setProperty ("events", juce::var (knownEvents()));
    event->setProperty ("tonePresets", juce::var (tonePresets));
    event->setProperty ("formats", juce::var (formats));
    return juce::var (event.get());
}

juce::var makeStrictHelloEvent (const juce::String& requestId, const juce::StringArray& tonePresets,
                                const juce::StringArray& formats, const juce::String& jackClientName,
                                const juce::String& client)
{
    auto event = makeHelloEvent (requestId, tonePresets, formats);
    // These two are set after every member of the plain hello, so they come last on the wire.
    event.getDynamicObject()->setProperty ("jackClientName", jackClientName);
    event.getDynamicObject()->setProperty ("client", client);
    return event;
}

const juce::StringArray& requestErrorCodes()
{
    static const juce::StringArray codes {
        "invalid-json", "unknown-action", "invalid-value", "unknown-session", "no-file", "no-input-session",
        "busy", "cancelled", "nothing-to-cancel", "download-failed", "decode-failed", "device-unavailable", "not-heard",
    };
    return codes;
}

} // namespace larkpin
