#pragma once

#include "loading/RunningCommands.h"

#include <juce_core/juce_core.h>

#include <mutex>
#include <vector>

namespace larkpin
{

// "cancel" by request id, over the register of running commands: a command the reader has
// read but not yet started can be cancelled too (it then gives up as it starts), and every
// "cancel" is answered after the command it reached has written its own answer. Any thread.
class CancelRequests
{
public:
    explicit CancelRequests (RunningCommands& runningCommands) : running (runningCommands) {}

    // The reader has read a command that "cancel" may reach; it waits its turn.
    void announce (const juce::String& requestId);

    // The command starts: its token, already cancelled when a "cancel" came first.
    RunningCommands::Ticket start (const juce::String& requestId);

    // "cancel": false when nothing runs or waits under that id.
    bool cancel (const juce::String& target, const juce::String& cancelRequestId);

    // The command has written its answer: every "cancel" that reached it is answered, with
    // "cancelled" when the command ended by it, with "nothing-to-cancel" when it finished first.
    void finish (const juce::String& requestId, bool endedByCancel);

private:
    struct Entry
    {
        juce::String requestId;
        bool started = false;
        bool cancelledEarly = false;
        std::vector<juce::String> cancelRequests;
    };

    Entry* find (const juce::String& requestId, bool started);

    RunningCommands& running;
    std::mutex mutex;
    std::vector<Entry> entries;
};

// The answer to a "cancel" that found nothing to cancel.
void sendNothingToCancel (const juce::String& cancelRequestId, const juce::String& target);

} // namespace larkpin
