// How the engine binary ends: with nobody reading its events, on SIGTERM and SIGINT, at the
// end of its input and on "quit" — always in order, with status 0, leaving no download behind.

#include "support/ChildProcess.h"
#include "support/HostProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// Longer than any orderly stop takes; only a hang reaches it.
constexpr auto hangLimit = 20s;

struct Pipe
{
    int readEnd = -1, writeEnd = -1;
    Pipe() { int fds[2]; if (::pipe2 (fds, O_CLOEXEC) == 0) { readEnd = fds[0]; writeEnd = fds[1]; } }
    ~Pipe() { closeRead(); closeWrite(); }
    void closeRead() { if (readEnd >= 0) ::close (readEnd); readEnd = -1; }
    void closeWrite() { if (writeEnd >= 0) ::close (writeEnd); writeEnd = -1; }
};

bool writeAll (int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const auto n = ::write (fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t> (n);
    }
    return true;
}

std::string readEverything (int fd)
{
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = ::read (fd, buffer, sizeof (buffer))) > 0;)
        all.append (buffer, static_cast<size_t> (n));
    return all;
}

// A request id of about `size` characters that carries its index first.
std::string requestIdOf (int index, size_t size)
{
    auto id = std::to_string (index) + ":";
    id.append (size, 'x');
    return id;
}

// The four ways an application stops the engine. End of input is finish()'s closing of the
// engine's standard input; the others are sent here.
enum class Stop { sigterm, sigint, endOfInput, quit };

bool requestStop (HostProcess& host, Stop stop)
{
    switch (stop)
    {
        case Stop::sigterm: return ::kill (host.pid(), SIGTERM) == 0;
        case Stop::sigint: return ::kill (host.pid(), SIGINT) == 0;
        case Stop::quit: return host.writeLine (R"({"action":"quit"})");
        case Stop::endOfInput: return true;
    }
    return false;
}

// The application keeps the engine's output pipe open but never reads it, while commands
// whose answers are longer than a pipe's atomic write (and short ones) fill it. After the end
// of the input, or "quit" with the input still open, the engine must still exit with status 0,
// and what reached the pipe must be whole lines, in order, none cut.
TEST (HostShutdown, ExitsWithStatusZeroWhenNobodyReadsItsOutputAndWritesOnlyWholeLines)
{
    for (const bool byQuit : { false, true })
    {
        SCOPED_TRACE (byQuit ? "quit" : "end of input");
        Pipe input, output, errors;
        std::string error;
        const auto pid = spawnChild ({ hostBinaryPath() }, { { "JACK_DEFAULT_SERVER", uniqueName ("larkpin-no-jack") } },
                                     input.readEnd, output.writeEnd, errors.writeEnd, error);
        ASSERT_GT (pid, 0) << error;
        input.closeRead();
        output.closeWrite();
        errors.closeWrite();

        constexpr int commands = 300;
        std::string lines;
        for (int i = 0; i < commands; ++i)
            lines += R"({"action":"input-stop","sessionId":"none","requestId":")"
                   + requestIdOf (i, i % 3 == 0 ? 20 : 9000) + "\"}\n";
        if (byQuit)
            lines += "{\"action\":\"quit\"}\n";
        ASSERT_TRUE (writeAll (input.writeEnd, lines));
        if (! byQuit)
            input.closeWrite();

        const auto exit = waitForChild (pid, hangLimit);
        if (! exit.exited)
            stopChild (pid, 1s);
        ASSERT_TRUE (exit.exited) << "still running with its output unread";
        EXPECT_EQ (exit.termSignal, 0);
        EXPECT_EQ (exit.exitStatus, 0);
        EXPECT_EQ (readEverything (errors.readEnd), "");

        const auto written = readEverything (output.readEnd);
        ASSERT_FALSE (written.empty());
        EXPECT_EQ (written.back(), '\n') << "the output ends inside a line";
        int expectedIndex = 0;
        size_t start = 0;
        for (size_t end; (end = written.find ('\n', start)) != std::string::npos; start = end + 1)
        {
            const auto line = written.substr (start, end - start);
            const auto event = juce::JSON::parse (juce::String::fromUTF8 (line.data(), static_cast<int> (line.size())));
            ASSERT_TRUE (event.getDynamicObject() != nullptr) << "not a whole line: " << line.substr (0, 80);
            EXPECT_EQ (event.getProperty ("type", {}).toString(), "request-error");
            const auto id = event.getProperty ("requestId", {}).toString().toStdString();
            EXPECT_EQ (id.substr (0, id.find (':')), std::to_string (expectedIndex)) << "lines out of order or lost inside";
            ++expectedIndex;
        }
        EXPECT_GT (expectedIndex, 0);
    }
}

// Stop requests after a download over loopback HTTP: each ends the engine in order, with
// status 0, nothing on standard error, and the temporary download deleted.
TEST (HostShutdown, SignalsEndOfInputAndQuitStopInOrderAndDeleteTheDownload)
{
    LoopbackHttpServer server;
    ASSERT_TRUE (server.isRunning()) << server.error();
    ASSERT_TRUE (server.serveFile ("/track.wav", std::string (LARKPIN_DATA_DIR) + "/backing/backing_rock_E_100bpm.wav"));

    const std::pair<Stop, const char*> rows[] {
        { Stop::sigterm, "SIGTERM" }, { Stop::sigint, "SIGINT" }, { Stop::endOfInput, "end of input" }, { Stop::quit, "quit" },
    };
    for (const auto& [stop, name] : rows)
    {
        SCOPED_TRACE (name);
        const auto tempDir = std::filesystem::temp_directory_path() / uniqueName ("larkpin-shutdown");
        std::filesystem::create_directories (tempDir);
        HostProcess host ({ { "TMPDIR", tempDir.string() } });
        ASSERT_TRUE (host.started()) << host.startError();
        ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":"s1","url":")" + server.url ("/track.wav") + "\"}"));
        ASSERT_TRUE (host.waitForType ("loaded", hangLimit).has_value()) << host.stderrText();
        ASSERT_EQ (std::distance (std::filesystem::directory_iterator (tempDir), {}), 1) << "the download is not in TMPDIR";

        ASSERT_TRUE (requestStop (host, stop));
        const auto r = host.finish (hangLimit, stop == Stop::endOfInput);
        EXPECT_TRUE (r.exited);
        EXPECT_EQ (r.termSignal, 0);
        EXPECT_EQ (r.exitStatus, 0);
        EXPECT_EQ (r.stderrText, "");
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator (tempDir))
            left.push_back (entry.path().filename().string());
        EXPECT_TRUE (left.empty()) << "left behind: " << (left.empty() ? "" : left.front());
        std::filesystem::remove_all (tempDir);
    }
}

// A stop signal while a "load" waits for a server that went silent: the download is given up
// at once (long before its stall timeout), the engine ends with status 0, and the partial
// file is gone.
TEST (HostShutdown, SignalDuringAStalledDownloadAbandonsItAndEndsInOrder)
{
    LoopbackHttpServer server;
    ASSERT_TRUE (server.isRunning()) << server.error();
    HttpResource stalled;
    stalled.body = std::string (400000, 'x');
    stalled.stallAfterBytes = 1000;
    server.serve ("/stalled.wav", stalled);

    for (const int signal : { SIGTERM, SIGINT })
    {
        SCOPED_TRACE (signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const auto tempDir = std::filesystem::temp_directory_path() / uniqueName ("larkpin-shutdown");
        std::filesystem::create_directories (tempDir);
        HostProcess host ({ { "TMPDIR", tempDir.string() } });
        ASSERT_TRUE (host.started()) << host.startError();
        const auto requestsBefore = server.requestCount ("/stalled.wav");
        ASSERT_TRUE (host.writeLine (R"({"action":"load","sessionId":"s1","url":")" + server.url ("/stalled.wav") + "\"}"));
        for (int i = 0; i < 500 && server.requestCount ("/stalled.wav") == requestsBefore; ++i)
            std::this_thread::sleep_for (10ms);
        std::this_thread::sleep_for (200ms);   // the first bytes have arrived; the server is silent

        ::kill (host.pid(), signal);
        const auto r = host.finish (hangLimit, false);   // far below the 30 s stall timeout
        EXPECT_TRUE (r.exited);
        EXPECT_EQ (r.termSignal, 0);
        EXPECT_EQ (r.exitStatus, 0);
        EXPECT_EQ (r.stderrText, "");
        for (const auto& e : r.events)
            EXPECT_FALSE (e.is ("loaded")) << e.text;
        EXPECT_EQ (std::distance (std::filesystem::directory_iterator (tempDir), {}), 0);
        std::filesystem::remove_all (tempDir);
    }
}

// Whatever a server does while a download runs (never answers, trickles a byte every 2 s,
// stalls after its first bytes), "quit", the end of input, SIGTERM and SIGINT end the engine
// within a second, with status 0 and no download left behind: during a plain "load", a
// background load and a "cabinet-ir".
TEST (HostShutdown, NoServerHoldsTheCommandChannel)
{
    LoopbackHttpServer server;
    ASSERT_TRUE (server.isRunning()) << server.error();
    HttpResource silent;
    silent.body = std::string (400000, 'x');
    silent.withholdHeaders = true;
    server.serve ("/no-headers.wav", silent);
    HttpResource trickle;
    trickle.body = std::string (400000, 'x');
    trickle.trickleInterval = 2s;
    server.serve ("/trickle.wav", trickle);
    HttpResource stalled;
    stalled.body = std::string (400000, 'x');
    stalled.stallAfterBytes = 1000;
    server.serve ("/stalled.wav", stalled);

    const std::pair<const char*, std::string> commands[] {
        { "plain load", R"({"action":"load","sessionId":"s1","url":"URL"})" },
        { "background load", R"({"action":"load","sessionId":"s1","background":true,"url":"URL"})" },
        { "cabinet-ir", R"({"action":"cabinet-ir","requestId":"r1","url":"URL"})" },
    };
    const std::pair<Stop, const char*> stops[] {
        { Stop::quit, "quit" }, { Stop::endOfInput, "end of input" }, { Stop::sigterm, "SIGTERM" }, { Stop::sigint, "SIGINT" },
    };

    for (const auto* path : { "/no-headers.wav", "/trickle.wav", "/stalled.wav" })
        for (const auto& [commandName, commandTemplate] : commands)
            for (const auto& [stop, stopName] : stops)
            {
                SCOPED_TRACE (std::string (path) + ", " + commandName + ", " + stopName);
                PrivateTempFolder temp;
                ASSERT_TRUE (temp.isReady());
                HostProcess host ({ { "TMPDIR", temp.path().getFullPathName().toStdString() } });
                ASSERT_TRUE (host.started()) << host.startError();
                // Running before the download starts, so that the stop meets the download alone.
                ASSERT_TRUE (host.writeLine (R"({"action":"hello","requestId":"h"})"));
                ASSERT_TRUE (host.waitForType ("hello", hangLimit).has_value()) << host.stderrText();

                const auto requestsBefore = server.requestCount (path);
                auto command = commandTemplate;
                command.replace (command.find ("URL"), 3, server.url (path));
                ASSERT_TRUE (host.writeLine (command));
                for (int i = 0; i < 1000 && server.requestCount (path) == requestsBefore; ++i)
                    std::this_thread::sleep_for (10ms);
                ASSERT_GT (server.requestCount (path), requestsBefore) << "the download never started";
                std::this_thread::sleep_for (150ms);

                const auto stoppedAt = std::chrono::steady_clock::now();
                ASSERT_TRUE (requestStop (host, stop));
                const auto r = host.finish (hangLimit, stop == Stop::endOfInput);
                const auto took = std::chrono::duration<double> (std::chrono::steady_clock::now() - stoppedAt).count();

                EXPECT_TRUE (r.exited);
                EXPECT_EQ (r.termSignal, 0);
                EXPECT_EQ (r.exitStatus, 0);
                EXPECT_LT (took, 1.0) << "from the stop to the exit";
                std::cout << "[ stop     ] " << path << ", " << commandName << ", " << stopName << ": exit after " << took << " s" << std::endl;
                EXPECT_EQ (r.stderrText, "");
                for (const auto& e : r.events)
                    EXPECT_FALSE (e.is ("loaded") || e.is ("cabinet-ir")) << e.text;
                EXPECT_EQ (temp.files().size(), 0) << "left behind: " << temp.files()[0].getFileName();
            }
}

// A signal while the engine waits for its next command line, and one with a command line
// half written: the engine stops without running the cut line.
TEST (HostShutdown, SignalDuringAPartLineDoesNotRunIt)
{
    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    ASSERT_TRUE (host.writeLine (R"({"action":"rate","value":0.5})"));
    ASSERT_TRUE (host.waitForType ("ratechange", hangLimit).has_value());
    ASSERT_TRUE (host.write (R"({"action":"rate","value":1)"));   // "1" of a "1.5" still to come
    std::this_thread::sleep_for (200ms);
    ::kill (host.pid(), SIGTERM);
    const auto r = host.finish (hangLimit, false);
    EXPECT_TRUE (r.exited);
    EXPECT_EQ (r.termSignal, 0);
    EXPECT_EQ (r.exitStatus, 0);
    EXPECT_EQ (r.events.size(), 1u) << r.stdoutText;
}

} // namespace
} // namespace larkpin::test
