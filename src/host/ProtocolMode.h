#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace larkpin
{

// The first generation an application may ask for in "hello" to get answers it can match and
// refusals it can read: every answer ends with its request's "requestId", every refusal is a
// "request-error" with a "code". Below it, every line stays as earlier generations wrote it.
constexpr int firstStrictProtocol = 6;

// The generation the application asked for on this channel (0 until it asks).
void setRequestedProtocol (int generation) noexcept;
bool speaksStrictProtocol() noexcept;

// While one exists on a thread, the events written there answer the request it names.
class AnsweringRequest
{
public:
    explicit AnsweringRequest (const juce::String& requestId);
    explicit AnsweringRequest (std::optional<juce::String> requestId);
    ~AnsweringRequest();

    AnsweringRequest (const AnsweringRequest&) = delete;
    AnsweringRequest& operator= (const AnsweringRequest&) = delete;

private:
    std::optional<juce::String> previous;
};

// The request the calling thread answers, if any.
std::optional<juce::String> currentRequestId();

// Wraps work handed to another thread (or run later) so that its events answer the request
// that handed it over.
std::function<void()> answeringCurrentRequest (std::function<void()> work);

// Adds the answered request's id as the last member of an event written while answering one,
// when the application speaks the strict protocol. Events the engine writes on its own, and
// events that already begin with "requestId", are left as they are.
void markAnswer (juce::DynamicObject& event);

} // namespace larkpin
