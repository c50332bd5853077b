#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>
#include <mutex>

namespace larkpin
{

// Serialises whole event lines; always the last lock any thread takes.
extern std::mutex outputMutex;

// Writes one event object as one line on the event stream (standard output unless a test
// redirected it) and flushes. The write is not checked: a closed output loses the event.
void emitEvent (const juce::var& event);

// The "error" event of a playback session.
void sendSessionError (const juce::String& sessionId, const juce::String& message);

// The "request-error" event of a request that carried a "requestId".
void sendRequestError (const juce::String& requestId, const juce::String& message);

// Builds an event object whose first member is the identifying member and second "type".
juce::DynamicObject::Ptr makeEvent (const juce::Identifier& idName, const juce::String& id, const juce::String& type);

// Redirects event lines (for tests); nullptr restores standard output.
void setEventStream (std::FILE* stream);

} // namespace larkpin
