#include "host/EventWriter.h"

#include "host/JsonText.h"

#include <atomic>

namespace larkpin
{

std::mutex outputMutex;

namespace
{
std::atomic<std::FILE*> eventStream { nullptr };
}

void setEventStream (std::FILE* stream)
{
    std::lock_guard<std::mutex> lock (outputMutex);
    eventStream.store (stream);
}

void emitEvent (const juce::var& event)
{
    std::lock_guard<std::mutex> lock (outputMutex);
    std::string line = toJsonText (event);
    line += '\n';
    auto* stream = eventStream.load();
    if (stream == nullptr)
        stream = stdout;
    std::fwrite (line.data(), 1, line.size(), stream);
    std::fflush (stream);
}

juce::DynamicObject::Ptr makeEvent (const juce::Identifier& idName, const juce::String& id, const juce::String& type)
{
    juce::DynamicObject::Ptr event (new juce::DynamicObject());
    event->setProperty (idName, id);
    event->setProperty ("type", type);
    return event;
}

void sendSessionError (const juce::String& sessionId, const juce::String& message)
{
    auto event = makeEvent ("sessionId", sessionId, "error");
    event->setProperty ("message", message);
    emitEvent (juce::var (event.get()));
}

void sendRequestError (const juce::String& requestId, const juce::String& message)
{
    auto event = makeEvent ("requestId", requestId, "request-error");
    event->setProperty ("message", message);
    emitEvent (juce::var (event.get()));
}

} // namespace larkpin
