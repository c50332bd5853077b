/*
 * Ties "cancel" requests to commands by request id. The reader announces a cancellable command,
 * start turns its entry into a running one with a ticket from RunningCommands, cancel marks or
 * cancels it, and finish answers every "cancel" that reached it. One mutex guards the entry list,
 * and answers are written after the lock is released.
 */
#include "host/CancelRequests.h"

#include "host/EventWriter.h"

#include <algorithm>

namespace larkpin
{

CancelRequests::Entry* CancelRequests::find (const juce::String& requestId, bool started)
{
    for (auto& entry : entries)
        if (entry.requestId == requestId && entry.started == started)
            return &entry;
    return nullptr;
}

void CancelRequests::announce (const juce::String& requestId)
{
    std::lock_guard<std::mutex> lock (mutex);
    entries.push_back ({ requestId });
}

RunningCommands::Ticket CancelRequests::start (const juce::String& requestId)
{
    std::lock_guard<std::mutex> lock (mutex);
    auto ticket = running.enter (requestId);
    // A command with no id gets a ticket but no entry, so no "cancel" can name it.
    if (requestId.isEmpty())
        return ticket;
    // The announced entry is reused, so a "cancel" that arrived while the command waited stays
    // attached to it.
    auto* entry = find (requestId, false);
    if (entry == nullptr)
    {
        entries.push_back ({ requestId });
        entry = &entries.back();
    }
    entry->started = true;
    // A "cancel" that came before the start cancels the ticket at once, so the command gives up as
    // soon as it begins.
    if (entry->cancelledEarly)
        ticket->cancel();
    return ticket;
}

bool CancelRequests::cancel (const juce::String& target, const juce::String& cancelRequestId)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (target.isEmpty())
        return false;
    // When the same id both runs and waits, the running command is cancelled first.
    auto* entry = find (target, true);
    if (entry == nullptr)
        entry = find (target, false);
    if (entry == nullptr)
        return false;
    entry->cancelRequests.push_back (cancelRequestId);
    if (entry->started)
        running.cancel (target);
    else
        entry->cancelledEarly = true;
    return true;
}

void CancelRequests::finish (const juce::String& requestId, bool endedByCancel)
{
    std::vector<juce::String> requests;
    {
        std::lock_guard<std::mutex> lock (mutex);
        const auto at = std::find_if (entries.begin(), entries.end(), [&] (const Entry& e) { return e.requestId == requestId && e.started; });
        if (at == entries.end())
            return;
        requests = std::move (at->cancelRequests);
        entries.erase (at);
    }
    // Events are written outside the lock. If the command finished on its own, each "cancel" gets
    // "nothing-to-cancel"; otherwise each gets "cancelled" naming the target.
    for (const auto& request : requests)
    {
        if (! endedByCancel)
        {
            sendNothingToCancel (request, requestId);
            continue;
        }
        auto event = makeEvent ("requestId", request, "cancelled");
        event->setProperty ("target", requestId);
        emitEvent (juce::var (event.get()));
    }
}

void sendNothingToCancel (const juce::String& cancelRequestId, const juce::String& target)
{
    sendRequestError (cancelRequestId, "Nothing runs under the request id \"" + target + "\".", "nothing-to-cancel");
}

} // namespace larkpin
