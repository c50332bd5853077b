// What a download looks like from outside: the request line the server receives, and the file
// it leaves in the temporary folder, including what an engine killed earlier left there.

#include "loading/DownloadFolder.h"
#include "support/CraftedWav.h"
#include "support/HostProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto answerLimit = 20s;

std::optional<HostEvent> loadAnswer (HostProcess& host, const std::string& sessionId, const std::string& url, size_t from)
{
    if (! host.writeLine (R"({"action":"load","sessionId":")" + sessionId + R"(","url":")" + url + "\"}"))
        return std::nullopt;
    const auto index = host.waitForEvent ([&] (const HostEvent& e) {
        return (e.is ("loaded") || e.is ("error")) && e.value.getProperty ("sessionId", {}).toString().toStdString() == sessionId;
    }, answerLimit, from);
    if (! index)
        return std::nullopt;
    return host.events()[*index];
}

// The path and query reach the server byte for byte; only what a request line cannot carry
// is encoded, and the fragment stays behind.
TEST (DownloadNames, TheServerReceivesTheUrlAsSent)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    const auto wav = craftedWav ({});
    for (const auto* path : { "/a.wav", "/my%20file.wav", "/dir/../a.wav", "/%C3%B8.wav" })
        http.serve (path, { wav });

    struct Row
    {
        const char* sent;       // path and query after the server's address
        const char* received;   // the request target the server must see
    };
    const Row rows[] = {
        { "/a.wav?b&c=1", "/a.wav?b&c=1" },
        { "/a.wav?a=1&b&c=2", "/a.wav?a=1&b&c=2" },
        { "/a.wav?x=a%2Fb&y=x+y&z=%7e", "/a.wav?x=a%2Fb&y=x+y&z=%7e" },
        { "/a.wav?sig=AbC%3D%3D&e=&&f", "/a.wav?sig=AbC%3D%3D&e=&&f" },
        { "/a.wav?%41=%zz", "/a.wav?%41=%zz" },
        { "/a.wav?q=a b", "/a.wav?q=a%20b" },
        { "/a.wav?name=\xc3\xb8", "/a.wav?name=%C3%B8" },
        { "/\xc3\xb8.wav", "/%C3%B8.wav" },
        { "/my%20file.wav", "/my%20file.wav" },
        { "/dir/../a.wav", "/dir/../a.wav" },
        { "/a.wav?x=1#part", "/a.wav?x=1" },
    };

    HostProcess host;
    ASSERT_TRUE (host.started()) << host.startError();
    int index = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.sent);
        const auto before = http.receivedTargets().size();
        const auto answer = loadAnswer (host, "s" + std::to_string (index++), http.url (row.sent), host.events().size());
        ASSERT_TRUE (answer.has_value()) << "no answer";
        EXPECT_TRUE (answer->is ("loaded")) << answer->text;
        const auto targets = http.receivedTargets();
        ASSERT_EQ (targets.size(), before + 1);
        EXPECT_EQ (targets.back(), row.received);
    }

    // "cabinet-ir" downloads the same way.
    ASSERT_TRUE (host.writeLine (R"({"action":"cabinet-ir","requestId":"c","url":")" + http.url ("/a.wav?b&c=1") + "\"}"));
    ASSERT_TRUE (host.waitForEvent ([] (const HostEvent& e) { return e.value.getProperty ("requestId", {}) == "c"; }, answerLimit));
    EXPECT_EQ (http.receivedTargets().back(), "/a.wav?b&c=1");
    host.finish (answerLimit);
}

// A file of the download pattern in the temporary folder, with a pid in its name.
juce::File leftover (const juce::File& folder, long pid, const char* rest)
{
    auto file = folder.getChildFile ("larkpin-" + juce::String (pid) + "-" + rest);
    file.replaceWithText ("left over");
    return file;
}

// The pid of a process that has ended (and been reaped).
pid_t deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit (0);
    int status = 0;
    ::waitpid (child, &status, 0);
    return child;
}

// At start the engine removes what dead engines left; a running engine's file, another
// program's file and files merely like the pattern stay. Its own download has the pattern,
// its pid, mode 0600.
TEST (DownloadNames, LeftoversOfDeadEnginesGoAtStartAndDownloadsCarryThePid)
{
    PrivateTempFolder temp;
    ASSERT_TRUE (temp.isReady());
    const auto folder = temp.path();
    const pid_t dead = deadPid();
    ASSERT_GT (dead, 0);
    ASSERT_NE (::kill (dead, 0), 0) << "the pid must be free";

    const auto deadFile = leftover (folder, dead, "a8Zq3k.flac");
    const auto deadNoExtension = leftover (folder, dead, "Qq0000");
    const auto liveFile = leftover (folder, ::getpid(), "b9Yr4m.wav");   // this test process runs
    const auto tooShort = leftover (folder, dead, "abc12.wav");
    const auto otherSuffix = leftover (folder, dead, "a8Zq3kx.wav");
    auto foreign = folder.getChildFile ("temp_a8Zq3k.ogg");
    foreign.replaceWithText ("another program's");
    auto named = folder.getChildFile ("larkpin-notes.txt");
    named.replaceWithText ("notes");
    auto target = folder.getChildFile ("kept.txt");
    target.replaceWithText ("target");
    const auto link = folder.getChildFile ("larkpin-" + juce::String (dead) + "-L1nk00.wav");
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);

    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/track.wav", { craftedWav ({}) });

    HostProcess host ({ { "TMPDIR", folder.getFullPathName().toStdString() } });
    ASSERT_TRUE (host.started()) << host.startError();
    const auto answer = loadAnswer (host, "s", http.url ("/track.wav"), 0);
    ASSERT_TRUE (answer.has_value() && answer->is ("loaded")) << (answer ? answer->text : "no answer");

    EXPECT_FALSE (deadFile.exists());
    EXPECT_FALSE (deadNoExtension.exists());
    for (const auto& kept : { liveFile, tooShort, otherSuffix, foreign, named, target })
        EXPECT_TRUE (kept.existsAsFile()) << kept.getFileName();
    EXPECT_TRUE (link.isSymbolicLink()) << "a link is never taken for a download";

    const std::regex pattern ("larkpin-" + std::to_string (host.pid()) + "-[A-Za-z0-9]{6}\\.wav");
    int downloads = 0;
    for (const auto& file : temp.files())
        if (std::regex_match (file.getFileName().toStdString(), pattern))
        {
            ++downloads;
            struct stat info {};
            ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_EQ (info.st_mode & 0777, 0600u);
        }
    EXPECT_EQ (downloads, 1) << "the download is named after the engine";
    host.finish (answerLimit);
}

TEST (DownloadNames, OnlyThePatternCountsAsADownload)
{
    struct Row { const char* name; bool matches; int pid; };
    const Row rows[] = {
        { "larkpin-4711-a8Zq3k.flac", true, 4711 },
        { "larkpin-4711-a8Zq3k", true, 4711 },
        { "larkpin-4711-a8Zq3k.audio", true, 4711 },
        { "larkpin-1-000000.wav", true, 1 },
        { "larkpin-4711-a8Zq3.wav", false, 0 },
        { "larkpin-4711-a8Zq3kk", false, 0 },
        { "larkpin-04711-a8Zq3k.wav", false, 0 },
        { "larkpin--a8Zq3k.wav", false, 0 },
        { "larkpin-47x1-a8Zq3k.wav", false, 0 },
        { "larkpin-99999999999-a8Zq3k.wav", false, 0 },
        { "larkpin-4711-a8_q3k.wav", false, 0 },
        { "temp_a8Zq3k.wav", false, 0 },
        { "Larkpin-4711-a8Zq3k.wav", false, 0 },
    };
    for (const auto& row : rows)
    {
        int pid = 0;
        EXPECT_EQ (isDownloadFileName (row.name, pid), row.matches) << row.name;
        if (row.matches)
        {
            EXPECT_EQ (pid, row.pid) << row.name;
        }
    }
}

} // namespace
} // namespace larkpin::test

namespace larkpin::test
{
namespace
{
// A server far below 1 KB/s ends the download after 15 s with the download error (code
// "timeout" where the answer carries codes), and the engine answers meanwhile-queued commands
// then. Two engines at once: a plain load from a trickle, a background load from a server
// that never answers.
TEST (DownloadTimeout, ASlowServerEndsTheDownloadAfterFifteenSeconds)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    HttpResource trickle { std::string (100000, 'x') };
    trickle.trickleInterval = 1s;
    http.serve ("/trickle.wav", trickle);
    HttpResource silent { std::string (100000, 'x') };
    silent.withholdHeaders = true;
    http.serve ("/silent.wav", silent);

    HostProcess plain, background;
    ASSERT_TRUE (plain.started() && background.started());
    const auto startedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE (plain.writeLine (R"({"action":"load","sessionId":"p","url":")" + http.url ("/trickle.wav") + "\"}"));
    ASSERT_TRUE (background.writeLine (R"({"action":"load","sessionId":"b","background":true,"url":")" + http.url ("/silent.wav") + "\"}"));

    // Each answer timed on its own.
    const auto answerOf = [startedAt] (HostProcess& host) {
        const auto index = host.waitForEvent ([] (const HostEvent& e) { return e.is ("error") || e.is ("loaded"); }, 30s);
        return std::make_pair (index, std::chrono::duration<double> (std::chrono::steady_clock::now() - startedAt).count());
    };
    auto plainWait = std::async (std::launch::async, answerOf, std::ref (plain));
    auto backgroundWait = std::async (std::launch::async, answerOf, std::ref (background));
    const auto [plainAnswer, plainSeconds] = plainWait.get();
    const auto [backgroundAnswer, backgroundSeconds] = backgroundWait.get();
    ASSERT_TRUE (plainAnswer && backgroundAnswer);
    std::cout << "[ timeout  ] plain after " << plainSeconds << " s, background after " << backgroundSeconds << " s" << std::endl;

    EXPECT_EQ (plain.events()[*plainAnswer].text,
               R"({"sessionId": "p", "type": "error", "message": "Desktop audio could not download the audio file."})");
    EXPECT_EQ (background.events()[*backgroundAnswer].text,
               R"({"sessionId": "b", "type": "error", "message": "Desktop audio could not download the audio file.", "code": "timeout", "httpStatus": 0})");
    EXPECT_GT (plainSeconds, 14.9);
    EXPECT_LT (plainSeconds, 20.0);
    EXPECT_GT (backgroundSeconds, 14.9);
    EXPECT_LT (backgroundSeconds, 20.0);
    plain.finish (answerLimit);
    background.finish (answerLimit);
}
} // namespace
} // namespace larkpin::test
