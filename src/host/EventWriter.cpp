#include "host/EventWriter.h"

#include "host/JsonText.h"
#include "host/ProtocolMode.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkpin
{

std::mutex outputMutex;

namespace
{
std::atomic<std::FILE*> eventStream { nullptr };

// Lines waiting for room in the pipe, oldest first, and the thread that writes them.
// Guarded by outputMutex.
struct HeldLines
{
    // A process that ends without finishEventOutput drops what is still held.
    ~HeldLines()
    {
        if (! writer.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock (outputMutex);
            lines.clear();
            bytes = 0;
            finishing = true;
        }
        changed.notify_one();
        writer.join();
    }

    std::deque<std::string> lines;
    size_t bytes = 0;
    std::thread writer;
    std::condition_variable changed;
    bool finishing = false;
    std::chrono::steady_clock::time_point finishBy;
};

HeldLines& held()
{
    static HeldLines instance;
    return instance;
}

int eventDescriptor()
{
    auto* stream = eventStream.load();
    if (stream == nullptr)
        return STDOUT_FILENO;
    std::fflush (stream);
    return ::fileno (stream);
}

// A pipe takes a write without blocking when its free pages hold the whole line; the
// queued bytes may leave a partly filled page at each end. Anything else (a file, a
// terminal) is written directly, as it never waits for a reader.
bool hasRoomFor (int fd, size_t size)
{
    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISFIFO (info.st_mode))
        return true;

    int queued = 0;
    const int capacity = ::fcntl (fd, F_GETPIPE_SZ);
    if (capacity <= 0 || ::ioctl (fd, FIONREAD, &queued) != 0)
        return true;
    if (queued == 0)
        return true;
    constexpr size_t pageSlack = 2 * 4096;
    return static_cast<size_t> (queued) + size + pageSlack <= static_cast<size_t> (capacity);
}

void writeWhole (int fd, const std::string& line)
{
    size_t done = 0;
    while (done < line.size())
    {
        const auto n = ::write (fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;   // a closed output loses the event
        done += static_cast<size_t> (n);
    }
}

// The pipe reports "writable" as soon as one page is free, which may be too little for the
// line; then the wait is a plain pause instead of a spin.
void waitForRoom (int fd, std::chrono::milliseconds atMost)
{
    pollfd watched { fd, POLLOUT, 0 };
    if (::poll (&watched, 1, static_cast<int> (atMost.count())) > 0)
        std::this_thread::sleep_for (atMost);
}

// Writes held lines, oldest first, as room appears.
void writeHeldLines()
{
    auto& h = held();
    std::unique_lock<std::mutex> lock (outputMutex);
    for (;;)
    {
        h.changed.wait (lock, [&h] { return h.finishing || ! h.lines.empty(); });
        if (h.lines.empty())
            return;   // finishing with nothing left

        const int fd = eventDescriptor();
        if (hasRoomFor (fd, h.lines.front().size()))
        {
            writeWhole (fd, h.lines.front());
            h.bytes -= h.lines.front().size();
            h.lines.pop_front();
            continue;
        }

        if (h.finishing && std::chrono::steady_clock::now() >= h.finishBy)
        {
            h.lines.clear();
            h.bytes = 0;
            return;
        }

        lock.unlock();
        waitForRoom (fd, std::chrono::milliseconds (10));
        lock.lock();
    }
}
} // namespace

void setEventStream (std::FILE* stream)
{
    std::lock_guard<std::mutex> lock (outputMutex);
    eventStream.store (stream);
}

void emitEvent (const juce::var& event)
{
    juce::var written = event;
    if (speaksStrictProtocol() && currentRequestId().has_value())
        if (auto* object = event.getDynamicObject())
        {
            auto answer = object->clone();
            markAnswer (*answer);
            written = juce::var (answer.get());
        }

    std::lock_guard<std::mutex> lock (outputMutex);
    std::string line = toJsonText (written);
    line += '\n';

    auto& h = held();
    const int fd = eventDescriptor();
    if (h.lines.empty() && hasRoomFor (fd, line.size()))
    {
        writeWhole (fd, line);
        return;
    }

    if (h.bytes + line.size() > maxHeldEventBytes || (h.finishing && ! h.writer.joinable()))
        return;

    h.bytes += line.size();
    h.lines.push_back (std::move (line));
    if (! h.writer.joinable())
        h.writer = std::thread (writeHeldLines);
    h.changed.notify_one();
}

void finishEventOutput (std::chrono::milliseconds grace)
{
    auto& h = held();
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock (outputMutex);
        h.finishing = true;
        h.finishBy = std::chrono::steady_clock::now() + grace;
        h.changed.notify_one();
        writer = std::move (h.writer);
    }
    if (writer.joinable())
        writer.join();

    std::lock_guard<std::mutex> lock (outputMutex);
    h.finishing = false;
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

void sendRequestError (const juce::String& requestId, const juce::String& message, const char* code)
{
    auto event = makeEvent ("requestId", requestId, "request-error");
    event->setProperty ("message", message);
    if (speaksStrictProtocol())
        event->setProperty ("code", juce::String (code));
    emitEvent (juce::var (event.get()));
}

} // namespace larkpin
