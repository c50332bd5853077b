#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>

namespace larkpin
{

// Serialises whole event lines; always the last lock any thread takes.
extern std::mutex outputMutex;

// Most bytes of event lines held back while the application does not read; lines beyond it
// are dropped whole.
constexpr size_t maxHeldEventBytes = 16 << 20;

// Writes one event object as one line on the event stream (standard output unless a test
// redirected it). While the application keeps up, the line is written before this returns.
// When the stream is a pipe without room for the whole line, the line is held and written,
// in order, by a writer thread once there is room: no engine thread ever waits for the
// application, and a line is written whole or not at all. A closed output loses the event.
void emitEvent (const juce::var& event);

// At exit: gives held lines until the grace period ends to reach the stream, then drops the
// rest and stops the writer thread. Emitting afterwards works as before.
void finishEventOutput (std::chrono::milliseconds grace);

// The "error" event of a playback session.
void sendSessionError (const juce::String& sessionId, const juce::String& message);

// The "request-error" event of a request; in the strict protocol it adds the code, one of
// requestErrorCodes (ProtocolInfo.h).
void sendRequestError (const juce::String& requestId, const juce::String& message, const char* code);

// Builds an event object whose first member is the identifying member and second "type".
juce::DynamicObject::Ptr makeEvent (const juce::Identifier& idName, const juce::String& id, const juce::String& type);

// Redirects event lines (for tests); nullptr restores standard output.
void setEventStream (std::FILE* stream);

} // namespace larkpin
