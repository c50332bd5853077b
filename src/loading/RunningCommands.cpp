/*
 * Keeps cancel tokens of running commands as weak entries in a mutex-guarded list. Each token is
 * chained to the register's stopping token.
 */
#include "loading/RunningCommands.h"

#include <algorithm>

namespace larkpin
{

const CancelToken& CancelToken::never() noexcept
{
    static const CancelToken token;
    return token;
}

RunningCommands::Ticket RunningCommands::enter (const juce::String& id)
{
    // Made before the lock; its parent link lets stopAll reach it too.
    auto ticket = std::make_shared<CancelToken> (&stopping);
    std::lock_guard<std::mutex> lock (mutex);
    // Entries whose tickets are gone are pruned here, on each enter.
    running.erase (std::remove_if (running.begin(), running.end(), [] (const auto& entry) { return entry.second.expired(); }),
                   running.end());
    running.emplace_back (id, ticket);
    return ticket;
}

bool RunningCommands::cancel (const juce::String& id)
{
    std::lock_guard<std::mutex> lock (mutex);
    bool found = false;
    for (const auto& [entryId, weak] : running)
        if (entryId == id)
            if (const auto token = weak.lock())
            {
                token->cancel();
                found = true;
            }
    return found;
}

} // namespace larkpin
