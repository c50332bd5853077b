#pragma once

#include <juce_core/juce_core.h>

namespace larkpin
{

// What "hello" tells an application about this engine. A change to the protocol (a new
// action, event or member) adds its names here and raises protocolVersion by one, so an
// application can tell an older engine from a newer one.
constexpr int protocolVersion = 7;

constexpr const char* engineName = "LarkpinAudioHost";

// The project version the engine was built as.
juce::String engineVersion();

// Every action the engine takes and every event type it writes.
const juce::StringArray& knownActions();
const juce::StringArray& knownEvents();

// The "hello" answer: identity, protocol generation, the names above, the monitor tone
// presets and the file extensions (with their dot) that loads decode.
juce::var makeHelloEvent (const juce::String& requestId, const juce::StringArray& tonePresets,
                          const juce::StringArray& formats);

// The strict protocol's "hello" answer: the above, then the name the JACK server gave the
// engine's client ("" without JACK) and the application's own description, echoed.
juce::var makeStrictHelloEvent (const juce::String& requestId, const juce::StringArray& tonePresets,
                                const juce::StringArray& formats, const juce::String& jackClientName,
                                const juce::String& client);

// Every "code" a "request-error" may carry.
const juce::StringArray& requestErrorCodes();

} // namespace larkpin
