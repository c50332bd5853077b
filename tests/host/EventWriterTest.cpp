// The event writer: line framing, the two error events, and whole lines under concurrency.

#include "host/EventWriter.h"
#include "support/CapturedEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace larkpin
{
namespace
{
using test::CapturedEvents;

TEST (EventWriter, ErrorEventsHaveTheirMembersInOrderAndEndWithOneLineFeed)
{
    CapturedEvents out;
    sendSessionError ("", "Could not load \"x\"");
    sendRequestError ("", "No such device", "device-unavailable");
    sendSessionError (juce::String::fromUTF8 ("s\xc3\xa9"), "tab\there\x01");
    sendRequestError ("7", "back\\slash", "invalid-value");

    EXPECT_EQ (out.text(),
               "{\"sessionId\": \"\", \"type\": \"error\", \"message\": \"Could not load \\\"x\\\"\"}\n"
               "{\"requestId\": \"\", \"type\": \"request-error\", \"message\": \"No such device\"}\n"
               "{\"sessionId\": \"s\xc3\xa9\", \"type\": \"error\", \"message\": \"tab\\there\\u0001\"}\n"
               "{\"requestId\": \"7\", \"type\": \"request-error\", \"message\": \"back\\\\slash\"}\n");
}

TEST (EventWriter, MakeEventPutsTheIdentifierFirstAndTypeSecond)
{
    CapturedEvents out;
    auto event = makeEvent ("requestId", "r9", "input-devices");
    event->setProperty ("devices", juce::Array<juce::var>());
    event->setProperty ("type", "input-devices");   // setting again keeps the place
    emitEvent (juce::var (event.get()));
    EXPECT_EQ (out.text(), "{\"requestId\": \"r9\", \"type\": \"input-devices\", \"devices\": []}\n");
}

// The line must be on the stream when emitEvent returns (flushed), so a pipe reader sees it.
TEST (EventWriter, EachLineIsFlushedBeforeEmitEventReturns)
{
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    ASSERT_EQ (::fcntl (fds[0], F_SETFL, O_NONBLOCK), 0);
    std::FILE* writeEnd = ::fdopen (fds[1], "w");
    ASSERT_NE (writeEnd, nullptr);
    std::setvbuf (writeEnd, nullptr, _IOFBF, 1 << 16);   // fully buffered, like a pipe stdout
    setEventStream (writeEnd);

    sendRequestError ("r", "m", "invalid-value");
    char buffer[256];
    const ssize_t n = ::read (fds[0], buffer, sizeof (buffer));
    setEventStream (nullptr);
    std::fclose (writeEnd);
    ::close (fds[0]);

    ASSERT_GT (n, 0);
    EXPECT_EQ (std::string (buffer, static_cast<size_t> (n)),
               "{\"requestId\": \"r\", \"type\": \"request-error\", \"message\": \"m\"}\n");
}

// Writers on several threads at once: every line is one complete event, none is lost.
TEST (EventWriter, ConcurrentWritersNeverMixLines)
{
    CapturedEvents out;
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    // Long messages make a torn write likely if lines were not serialised.
    const std::string padding (3000, 'x');

    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back ([t, &padding] {
            for (int i = 0; i < perThread; ++i)
                sendSessionError ("thread" + juce::String (t), juce::String (i) + ":" + padding);
        });
    for (auto& w : writers)
        w.join();

    const auto lines = out.lines();
    ASSERT_EQ (lines.size(), static_cast<size_t> (threads * perThread));
    std::set<std::string> expected;
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            expected.insert ("{\"sessionId\": \"thread" + std::to_string (t) + "\", \"type\": \"error\", \"message\": \""
                             + std::to_string (i) + ":" + padding + "\"}");
    std::set<std::string> seen (lines.begin(), lines.end());
    EXPECT_EQ (seen, expected);
}

// An application that stops reading for a while: emitting must not wait for it (the pipe
// fills after a few of these lines), and once it reads again every line arrives whole and
// in order.
TEST (EventWriter, LinesHeldForAReaderThatFellBehindArriveWholeAndInOrder)
{
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    std::FILE* writeEnd = ::fdopen (fds[1], "w");
    ASSERT_NE (writeEnd, nullptr);
    setEventStream (writeEnd);

    constexpr int count = 200;
    const std::string padding (9000, 'p');
    for (int i = 0; i < count; ++i)
        sendRequestError (juce::String (i), padding, "invalid-value");   // 200 x 9 KB: far more than the pipe holds

    std::string received;
    std::thread reader ([&received, fd = fds[0]] {
        char buffer[65536];
        for (ssize_t n; (n = ::read (fd, buffer, sizeof (buffer))) > 0;)
            received.append (buffer, static_cast<size_t> (n));
    });
    finishEventOutput (std::chrono::seconds (30));
    setEventStream (nullptr);
    std::fclose (writeEnd);
    reader.join();
    ::close (fds[0]);

    std::string expected;
    for (int i = 0; i < count; ++i)
        expected += "{\"requestId\": \"" + std::to_string (i) + "\", \"type\": \"request-error\", \"message\": \"" + padding + "\"}\n";
    EXPECT_EQ (received.size(), expected.size());
    EXPECT_TRUE (received == expected);
}

} // namespace
} // namespace larkpin
