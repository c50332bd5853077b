/*
 * Tracks two things: the protocol generation the application asked for, held in one atomic for all
 * threads, and the request each thread is answering. AnsweringRequest installs a request id on
 * construction and restores the previous one on destruction, so scopes can nest.
 * answeringCurrentRequest carries the id to work run elsewhere. markAnswer reads both to append
 * "requestId".
 */
#include "host/ProtocolMode.h"

#include <atomic>

namespace larkpin
{
namespace
{
std::atomic<int> requestedProtocol { 0 };
// thread_local, so each thread sees only the request it is answering itself.
thread_local std::optional<juce::String> answeredRequest;

// Written by the engine itself whenever they come, whatever command ran just then.
bool isUnsolicited (const juce::String& type)
{
    return type == "ended" || type == "input-analysis" || type == "device-lost" || type == "device-restored";
}
} // namespace

void setRequestedProtocol (int generation) noexcept { requestedProtocol.store (generation); }
bool speaksStrictProtocol() noexcept { return requestedProtocol.load() >= firstStrictProtocol; }

AnsweringRequest::AnsweringRequest (const juce::String& requestId)
    : AnsweringRequest (std::optional<juce::String> (requestId))
{
}

AnsweringRequest::AnsweringRequest (std::optional<juce::String> requestId)
    : previous (std::move (answeredRequest))
{
    answeredRequest = std::move (requestId);
}

AnsweringRequest::~AnsweringRequest()
{
    answeredRequest = std::move (previous);
}

std::optional<juce::String> currentRequestId()
{
    return answeredRequest;
}

std::function<void()> answeringCurrentRequest (std::function<void()> work)
{
    // Captures the id when the work is wrapped, not when it runs, so later changes on this thread
    // do not affect it.
    return [requestId = answeredRequest, work = std::move (work)]
    {
        const AnsweringRequest answering (requestId);
        work();
    };
}

void markAnswer (juce::DynamicObject& event)
{
    if (! speaksStrictProtocol() || ! answeredRequest.has_value())
        return;
    const auto& members = event.getProperties();
    // An event whose first member is already "requestId" is left as it is.
    if (members.size() > 0 && members.getName (0) == juce::Identifier ("requestId"))
        return;
    if (isUnsolicited (event.getProperty ("type").toString()))
        return;
    event.setProperty ("requestId", *answeredRequest);
}

} // namespace larkpin
