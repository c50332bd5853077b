/*
 * Lines are split here and carried through a look-ahead thread and a bounded queue. The look-ahead
 * thread reads each line, shows it to the LineWatch and pushes it. The calling thread pops lines
 * and posts each one to the message thread, waiting for its result before posting the next.
 * endOfInput wakes the consumer, close wakes a producer waiting for room, and stop() on a
 * CommandInput wakes a read in progress.
 */
#include "host/CommandReader.h"

#include "host/CommandInput.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace larkpin
{

LineRead readCommandLine (std::istream& input, std::string& line)
{
    line.clear();
    auto* in = input.rdbuf();
    if (in == nullptr)
        return LineRead::endOfInput;

    bool readAny = false, tooLong = false;
    for (;;)
    {
        const auto c = in->sbumpc();
        if (c == std::char_traits<char>::eof())
        {
            // A line cut by a stop request is not run; a last line without a line feed is.
            const auto* source = dynamic_cast<const CommandInput*> (in);
            if (! readAny || (source != nullptr && source->wasStopped()))
                return LineRead::endOfInput;
            break;
        }
        readAny = true;
        if (c == '\n')
            break;
        // Characters past maxCommandLineBytes are still consumed, so the next line starts after
        // this line's feed.
        if (line.size() < maxCommandLineBytes)
            line.push_back (static_cast<char> (c));
        else
            tooLong = true;
    }

    if (! tooLong)
        return LineRead::line;
    line.clear();
    // This releases the capacity grown toward maxCommandLineBytes, so a tooLong result leaves an
    // empty line.
    line.shrink_to_fit();
    return LineRead::tooLong;
}

namespace
{
// Lines read ahead of the one running. Bounded, so that a flood behind a long command cannot
// take the engine's memory: the look-ahead then waits for room.
constexpr size_t maxQueuedBytes = size_t { 16 } << 20;

class LineQueue
{
public:
    // False once the consumer has gone.
    bool push (std::string line)
    {
        std::unique_lock<std::mutex> lock (mutex);
        roomOrClosed.wait (lock, [&] { return closed || queuedBytes < maxQueuedBytes; });
        if (closed)
            return false;
        // Each line counts one extra byte for its removed line feed, and pop subtracts the same
        // amount. A line is admitted whenever the total is below the limit, so the total can pass
        // maxQueuedBytes by one line.
        queuedBytes += line.size() + 1;
        lines.push_back (std::move (line));
        available.notify_one();
        return true;
    }

    void endOfInput (bool dropQueued)
    {
        std::lock_guard<std::mutex> lock (mutex);
        ended = true;
        // dropQueued is true when the input was stopped or the look-ahead threw, so pop returns
        // nothing at once instead of running the rest.
        if (dropQueued)
        {
            lines.clear();
            queuedBytes = 0;
        }
        available.notify_one();
    }

    // The next line; nothing once the input has ended and the queue is empty.
    std::optional<std::string> pop()
    {
        std::unique_lock<std::mutex> lock (mutex);
        // Lines already queued when the input ends are still returned; only an empty, ended queue
        // yields nullopt.
        available.wait (lock, [&] { return ended || ! lines.empty(); });
        if (lines.empty())
            return std::nullopt;
        auto line = std::move (lines.front());
        lines.pop_front();
        queuedBytes -= line.size() + 1;
        roomOrClosed.notify_one();
        return line;
    }

    void close()
    {
        std::lock_guard<std::mutex> lock (mutex);
        closed = true;
        roomOrClosed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable available, roomOrClosed;
    std::deque<std::string> lines;
    size_t queuedBytes = 0;
    bool ended = false, closed = false;
};

void readAhead (std::istream& input, LineQueue& queue, const LineWatch& watch)
{
    std::string line;
    for (LineRead read; (read = readCommandLine (input, line)) != LineRead::endOfInput;)
    {
        if (read == LineRead::tooLong)
        {
            if (watch.onTooLong)
                watch.onTooLong();
            continue;
        }
        const auto action = watch.onLine ? watch.onLine (line) : LineAction::run;
        if (action == LineAction::taken)
            continue;
        // push fails only after close, which readCommands calls once it has stopped popping, so
        // the look-ahead stops reading.
        if (! queue.push (std::move (line)))
            return;
        if (action == LineAction::runThenStop)
        {
            queue.endOfInput (false);
            return;
        }
    }

    // A stop request (a signal) ends the engine without running what is still queued.
    const auto* source = dynamic_cast<const CommandInput*> (input.rdbuf());
    const bool stopped = source != nullptr && source->wasStopped();
    if (watch.onEndOfInput)
        watch.onEndOfInput();
    queue.endOfInput (stopped);
}
} // namespace

void readCommands (std::istream& input,
                   const CommandHandler& handler,
                   std::exception_ptr& readerError,
                   juce::MessageManager& messageManager,
                   const LineWatch& watch)
{
    LineQueue queue;
    std::exception_ptr lookAheadError;
    std::thread lookAhead ([&]
    {
        try
        {
            readAhead (input, queue, watch);
        }
        catch (...)
        {
            lookAheadError = std::current_exception();
            // Dropping the queue makes pop return at once, so the consumer loop ends and this
            // error is reported.
            queue.endOfInput (true);
        }
    });

    try
    {
        while (auto line = queue.pop())
        {
            // The posted lambda holds its own reference to the promise. future.get() blocks until
            // the handler has run on the message thread and rethrows anything it threw, so
            // commands never overlap.
            auto result = std::make_shared<std::promise<bool>>();
            auto future = result->get_future();

            const bool posted = juce::MessageManager::callAsync ([line = std::move (*line), result, &handler]
            {
                try
                {
                    result->set_value (handler (line));
                }
                catch (...)
                {
                    result->set_exception (std::current_exception());
                }
            });

            if (! posted)
                throw std::runtime_error ("Could not dispatch a desktop audio command.");

            if (! future.get())
                break;
        }
    }
    catch (...)
    {
        readerError = std::current_exception();
    }

    // The look-ahead may still wait for input or for room: end both waits.
    queue.close();
    if (auto* source = dynamic_cast<CommandInput*> (input.rdbuf()))
        source->stop();
    lookAhead.join();
    // An error from this thread takes precedence over one from the look-ahead.
    if (! readerError)
        readerError = lookAheadError;

    messageManager.stopDispatchLoop();
}

} // namespace larkpin
