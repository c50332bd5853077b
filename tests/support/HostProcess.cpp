/*
 * Runs a program as a child process over three pipes and collects what it writes. A pump thread
 * polls stdout, stderr and a wake pipe. It splits stdout bytes on line feeds into parsed events
 * and keeps stderr as raw text, all under one mutex with a condition variable that waiters block
 * on. The constructor spawns the child and starts the pump, and write feeds stdin with a timeout.
 * finish closes the input, waits for or kills the child, lets the pump drain and join, and parses
 * a trailing line that has no line feed. For the engine binary, finish then checks every line
 * against the protocol schema.
 */
#include "support/HostProcess.h"

#include "support/ProtocolSchema.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace larkpin::test
{
namespace
{
// Closes the descriptor only if it is open and marks it -1, so repeated calls on the same member
// close it once.
void closeFd (int& fd)
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

// Writing to a child that has ended must fail with EPIPE, not end the test process.
void ignoreSigpipe()
{
    // The function-local static makes the signal call run once per process, however many
    // HostProcess objects are built.
    static const bool ignored = [] { std::signal (SIGPIPE, SIG_IGN); return true; }();
    (void) ignored;
}

HostEvent parseEventLine (std::string text)
{
    HostEvent event;
    // A line that is not JSON parses to a void var, so type() gives an empty string; the raw text
    // is kept either way.
    event.value = juce::JSON::parse (juce::String::fromUTF8 (text.data(), static_cast<int> (text.size())));
    event.text = std::move (text);
    return event;
}
} // namespace

juce::String HostEvent::type() const
{
    // Anything but an object (an array, a number, void) has no type and gives an empty string.
    if (auto* object = value.getDynamicObject())
        return object->getProperty ("type").toString();
    return {};
}

std::vector<std::string> stringsOf (const juce::var& array)
{
    std::vector<std::string> texts;
    if (auto* a = array.getArray())
        for (const auto& v : *a)
            texts.push_back (v.toString().toStdString());
    return texts;
}

std::vector<std::string> HostEvent::memberNames() const
{
    return memberNamesOf (value);
}

std::vector<std::string> memberNamesOf (const juce::var& object)
{
    std::vector<std::string> names;
    if (auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            names.push_back (property.name.toString().toStdString());
    return names;
}

std::vector<std::string> HostRunResult::lines() const
{
    std::vector<std::string> texts;
    for (const auto& event : events)
        texts.push_back (event.text);
    return texts;
}

std::string hostBinaryPath()
{
    // LARKPIN_HOST_BINARY is a macro that must be defined when this file is compiled.
    return LARKPIN_HOST_BINARY;
}

HostProcess::HostProcess (EnvironmentOverrides environment, std::string binary)
    : checksSchema (binary == hostBinaryPath())
{
    ignoreSigpipe();
    if (checksSchema)
        startSchemaValidator();
    // find comes before the assignment so that a caller's entry wins, including a nullopt that
    // removes the variable.
    if (environment.find ("JACK_DEFAULT_SERVER") == environment.end())
        environment["JACK_DEFAULT_SERVER"] = uniqueName ("larkpin-no-jack");

    int in[2], out[2], err[2], wake[2];
    // All pipes are close-on-exec, so the child keeps only the ends spawnChild duplicates onto 0,
    // 1 and 2. The wake pipe is non-blocking so the pump can drain it. On failure childPid stays
    // -1 and errorText holds the reason.
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0
        || ::pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        errorText = std::strerror (errno);
        return;
    }

    // The child's ends are closed in the parent right after spawning; while the parent held the
    // write ends, stdout and stderr would never reach end of file.
    childPid = spawnChild ({ binary }, environment, in[0], out[1], err[1], errorText);
    ::close (in[0]);
    ::close (out[1]);
    ::close (err[1]);
    stdinFd = in[1];
    stdoutFd = out[0];
    stderrFd = err[0];
    wakeRead = wake[0];
    wakeWrite = wake[1];

    // With no child, every parent end is closed and no pump starts, so finish only reports
    // errorText.
    if (childPid <= 0)
    {
        closeFd (stdinFd);
        closeFd (stdoutFd);
        closeFd (stderrFd);
        closeFd (wakeRead);
        closeFd (wakeWrite);
        return;
    }
    // The pump starts last, after every descriptor it reads has been stored.
    pump = std::thread ([this] { pumpOutput(); });
}

HostProcess::~HostProcess()
{
    // A zero timeout makes finish kill at once any child that has not already ended, and join the
    // pump.
    if (childPid > 0 && ! finished)
        finish (std::chrono::milliseconds (0));
    closeFd (stdinFd);
    closeFd (wakeWrite);
}

bool HostProcess::write (const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        if (stdinFd < 0)
            return false;
        // A child that stopped reading must not hang the test forever.
        pollfd p { stdinFd, POLLOUT, 0 };
        // Waits at most 30 seconds for room in the pipe; on a timeout it returns false, possibly
        // after part of the bytes went out.
        const int ready = ::poll (&p, 1, 30000);
        if (ready == 0)
            return false;
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write may take only part of the bytes, and the loop resumes from done. Once the child
        // has ended, write fails with EPIPE (SIGPIPE is ignored) and this returns false.
        const ssize_t n = ::write (stdinFd, bytes.data() + done, bytes.size() - done);
        if (n < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += static_cast<size_t> (n);
    }
    return true;
}

void HostProcess::closeInput()
{
    closeFd (stdinFd);
}

void HostProcess::closeOutput()
{
    std::unique_lock<std::mutex> lock (mutex);
    // Nothing to do when stdout has already reached end of file or there is no wake pipe.
    if (! stdoutOpen || wakeWrite < 0)
        return;
    // Only the pump closes stdoutFd. The flag and a wake byte ask it to, and the wait below
    // returns once it has, so the pump never polls a descriptor closed under it.
    stdoutClosedByUs = true;
    const char byte = 'c';
    (void) ::write (wakeWrite, &byte, 1);
    received.wait (lock, [this] { return ! stdoutOpen; });
}

void HostProcess::appendStdout (const char* data, size_t size)
{
    stdoutBytes.append (data, size);
    for (;;)
    {
        // parsedUpTo marks the start of the first unfinished line. For example, after "a\nb" the
        // events hold "a" and parsedUpTo is 2, so "b" waits for its line feed.
        const auto end = stdoutBytes.find ('\n', parsedUpTo);
        if (end == std::string::npos)
            break;
        eventList.push_back (parseEventLine (stdoutBytes.substr (parsedUpTo, end - parsedUpTo)));
        parsedUpTo = end + 1;
    }
}

void HostProcess::pumpOutput()
{
    char buffer[65536];
    for (;;)
    {
        // Up to three descriptors: stdout and stderr while they are open, and the wake pipe always
        // last.
        pollfd fds[3];
        int count = 0;
        int stdoutIndex = -1, stderrIndex = -1;
        {
            std::lock_guard<std::mutex> lock (mutex);
            // A close requested by closeOutput or finish is carried out here, under the lock,
            // before the next poll.
            if (stdoutOpen && stdoutClosedByUs)
            {
                closeFd (stdoutFd);
                stdoutOpen = false;
                received.notify_all();
            }
            // The loop ends only when both output pipes are closed.
            if (! stdoutOpen && ! stderrOpen)
                break;
            if (stdoutOpen)
            {
                stdoutIndex = count;
                fds[count++] = { stdoutFd, POLLIN, 0 };
            }
            if (stderrOpen)
            {
                stderrIndex = count;
                fds[count++] = { stderrFd, POLLIN, 0 };
            }
        }
        fds[count++] = { wakeRead, POLLIN, 0 };

        // Blocks with no timeout; only output, end of file, an error or a wake byte returns it.
        if (::poll (fds, static_cast<nfds_t> (count), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }

        // The wake pipe is drained until read stops (it is non-blocking), so an old byte does not
        // keep waking poll.
        if ((fds[count - 1].revents & POLLIN) != 0)
        {
            char drain[64];
            while (::read (wakeRead, drain, sizeof (drain)) > 0) {}
        }

        auto readInto = [&] (int index, int fd, bool isStdout) {
            // POLLHUP with no data makes read return 0, which marks that stream closed.
            if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                return;
            const ssize_t n = ::read (fd, buffer, sizeof (buffer));
            // An interrupted read is retried on the next round; any other read error is treated
            // like end of file.
            if (n < 0 && errno == EINTR)
                return;
            std::lock_guard<std::mutex> lock (mutex);
            if (n > 0)
            {
                if (isStdout)
                    appendStdout (buffer, static_cast<size_t> (n));
                else
                    stderrBytes.append (buffer, static_cast<size_t> (n));
            }
            else if (isStdout)
            {
                closeFd (stdoutFd);
                stdoutOpen = false;
            }
            else
            {
                closeFd (stderrFd);
                stderrOpen = false;
            }
            received.notify_all();
        };
        readInto (stdoutIndex, stdoutFd, true);
        readInto (stderrIndex, stderrFd, false);
    }

    std::lock_guard<std::mutex> lock (mutex);
    closeFd (stdoutFd);
    closeFd (stderrFd);
    stdoutOpen = stderrOpen = false;
    received.notify_all();
}

std::optional<size_t> HostProcess::waitForEvent (const std::function<bool (const HostEvent&)>& predicate,
                                                 std::chrono::milliseconds timeout, size_t from)
{
    // The deadline is fixed once, so wake-ups for other events do not stretch the wait.
    std::unique_lock<std::mutex> lock (mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t next = from;
    for (;;)
    {
        // next survives across wake-ups, so the predicate tests each event once.
        for (; next < eventList.size(); ++next)
            if (predicate (eventList[next]))
                return next;
        // Once stdout has closed no more events can come, so a search with no match ends at once
        // instead of waiting out the timeout.
        if (! stdoutOpen)
            return std::nullopt;
        // After a timeout the loop goes round again only when events arrived just before it, so
        // those are still checked.
        if (received.wait_until (lock, deadline) == std::cv_status::timeout && next >= eventList.size())
            return std::nullopt;
    }
}

std::optional<size_t> HostProcess::waitForType (const char* type, std::chrono::milliseconds timeout, size_t from)
{
    return waitForEvent ([type] (const HostEvent& e) { return e.is (type); }, timeout, from);
}

std::optional<HostEvent> HostProcess::nextEvent (const std::function<bool (const HostEvent&)>& predicate,
                                                 std::chrono::milliseconds timeout, size_t& cursor)
{
    // The index points into the whole list; events are only ever appended, so the entry is still
    // at that index in the copy events() returns.
    const auto index = waitForEvent (predicate, timeout, cursor);
    if (! index)
        return std::nullopt;
    cursor = *index + 1;
    return events()[*index];
}

std::vector<HostEvent> HostProcess::events() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return eventList;
}

std::string HostProcess::stderrText() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return stderrBytes;
}

HostRunResult HostProcess::finish (std::chrono::milliseconds timeout, bool closeInputFirst)
{
    HostRunResult result;
    // A child that never started gives only the start error as stderr text, with exited false and
    // status -1.
    if (childPid <= 0)
    {
        result.stderrText = errorText;
        return result;
    }

    // A second call does not wait again; it reports the stored exit state and the buffers as they
    // are now.
    if (! finished)
    {
        if (closeInputFirst)
            closeInput();
        exitState = waitForChild (childPid, timeout);
        // Records whether the child ended by itself within the timeout, before any kill below.
        result.exited = exitState.exited;
        if (! exitState.exited)
        {
            ::kill (childPid, SIGKILL);
            // After SIGKILL, waits up to 10 seconds to reap the child, so the signal that ended it
            // can be reported.
            exitState = waitForChild (childPid, std::chrono::seconds (10));
        }
        finished = true;

        // The pipes reach end of file once the child is gone; give the pump a bounded while.
        {
            std::unique_lock<std::mutex> lock (mutex);
            // If the pipes are still open after 5 seconds, the pump is told to close stdout and to
            // stop polling stderr, so the join below cannot hang.
            if (! received.wait_for (lock, std::chrono::seconds (5), [this] { return ! stdoutOpen && ! stderrOpen; }))
            {
                stdoutClosedByUs = true;
                // Cleared directly so the pump leaves stderrFd out of its next poll; it closes the
                // descriptor when it leaves its loop.
                stderrOpen = false;
                const char byte = 's';
                (void) ::write (wakeWrite, &byte, 1);
            }
        }
        if (pump.joinable())
            pump.join();

        // A last line without its line feed still counts as written.
        std::lock_guard<std::mutex> lock (mutex);
        // For example, output "a\nb" gives a final event "b" here.
        if (parsedUpTo < stdoutBytes.size())
        {
            eventList.push_back (parseEventLine (stdoutBytes.substr (parsedUpTo)));
            parsedUpTo = stdoutBytes.size();
        }

        // Every line the engine wrote is held to the published schema, so it cannot drift.
        if (checksSchema)
        {
            std::vector<std::string> lines;
            for (const auto& event : eventList)
                lines.push_back (event.text);
            expectEventsMatchSchema (lines);
        }
    }
    else
    {
        result.exited = exitState.exited;
    }

    std::lock_guard<std::mutex> lock (mutex);
    result.events = eventList;
    result.stdoutText = stdoutBytes;
    result.stderrText = stderrBytes;
    result.exitStatus = exitState.exitStatus;
    result.termSignal = exitState.termSignal;
    return result;
}

HostRunResult runHost (const std::string& inputText, std::chrono::milliseconds timeout,
                       EnvironmentOverrides environment)
{
    HostProcess host (std::move (environment));
    if (! host.started())
    {
        HostRunResult failed;
        failed.stderrText = host.startError();
        return failed;
    }
    // The result of the write is not checked; a child that ends early still gives its output and
    // exit state through finish.
    host.write (inputText);
    return host.finish (timeout);
}

} // namespace larkpin::test
