#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace larkpin
{

// A request to give up, which a long-running command (a download, a measurement) polls. A
// token with a parent also counts as cancelled once its parent is.
class CancelToken
{
public:
    explicit CancelToken (const CancelToken* parentToken = nullptr) noexcept : parent (parentToken) {}

    void cancel() noexcept { raised.store (true); }
    bool isCancelled() const noexcept { return raised.load() || (parent != nullptr && parent->isCancelled()); }

    // A token nobody cancels, for callers that have none.
    static const CancelToken& never() noexcept;

    CancelToken (const CancelToken&) = delete;
    CancelToken& operator= (const CancelToken&) = delete;

private:
    std::atomic<bool> raised { false };
    const CancelToken* const parent;
};

// The commands that are running now and may take long, each with its token, keyed by the id it
// was given (a request id or session id). Other threads reach them while the command thread is
// busy with one: the command reader and the signal thread to stop everything, or to cancel one.
class RunningCommands
{
public:
    // The running command's token; it leaves the register when the last copy goes.
    using Ticket = std::shared_ptr<CancelToken>;

    // Registers a command that starts now. Once the engine is stopping its token is born cancelled.
    Ticket enter (const juce::String& id);

    // Cancels every running command registered under the id; false when none runs.
    bool cancel (const juce::String& id);

    // The engine is stopping: cancels every running command and every one entered later.
    // Any thread; takes no lock.
    void stopAll() noexcept { stopping.cancel(); }
    bool isStopping() const noexcept { return stopping.isCancelled(); }

private:
    CancelToken stopping;
    std::mutex mutex;
    std::vector<std::pair<juce::String, std::weak_ptr<CancelToken>>> running;
};

} // namespace larkpin
