// The playback session's load path in process, with small download limits: each faulty
// download or file is answered with its error, "loaded" never follows a bad one, the engine
// stays empty and usable, and the temporary folder holds only what it should.

#include "playback/PlaybackSession.h"
#include "support/CapturedEvents.h"
#include "support/CraftedWav.h"
#include "support/FakeCallbackDevice.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

// The three messages that come with an "error" event; each failing case expects exactly one of
// them, compared as text.
const std::string downloadError = "Desktop audio could not download the audio file.";
const std::string saveError = "Desktop audio could not save the downloaded audio file.";
const std::string decodeError = "Desktop audio could not decode the downloaded audio file.";

// Every test gets its own temporary folder, loopback server and captured event lines; seen counts
// how many of those lines newLines has already handed out.
class PlaybackSessionLoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Static, so the JUCE initialiser is built once for the whole test process and outlives
        // every test.
        static juce::ScopedJuceInitialiser_GUI initialiser;
        ASSERT_TRUE (http.isRunning()) << http.error();
        ASSERT_TRUE (temp.isReady());
    }

    // The lines written since the last call.
    std::vector<std::string> newLines()
    {
        const auto all = events.lines();
        std::vector<std::string> fresh (all.begin() + static_cast<long> (std::min (seen, all.size())), all.end());
        seen = all.size();
        return fresh;
    }

    PrivateTempFolder temp;
    LoopbackHttpServer http;
    NoDeviceManager devices;
    CapturedEvents events;
    size_t seen = 0;
};

juce::var parsed (const std::string& line) { return juce::JSON::parse (juce::String (line)); }

TEST_F (PlaybackSessionLoad, FaultyDownloadsAndFilesAreAnsweredAndLeaveNothingBehind)
{
    constexpr std::int64_t limit = 65536;
    const auto good = craftedWav ({ 48000, 2, 4800 });
    const auto oversized = craftedWav ({ 48000, 2, 20000 });   // 80 KB
    // The oversized file must really exceed the 65536-byte limit, or the two "larger than the
    // limit" cases would prove nothing.
    ASSERT_GT ((std::int64_t) oversized.size(), limit);

    const auto file = [] (std::string body) { return HttpResource { std::move (body) }; };
    const auto withStatus = [] (int status) { return HttpResource { "<html>error</html>", {}, 1, status }; };
    // The announced length is four times the real body, so the connection ends before the
    // announced length arrives.
    HttpResource closedEarly { good, {}, 1, 200, (long long) good.size() * 4 };
    HttpResource stalls { good, {}, 1, 200, HttpResource::announceBodySize, 1024 };
    // -1 announces no length, so the limit can only be caught while the body is being read.
    HttpResource unannouncedOversized { oversized, {}, 1, 200, -1 };

    struct Case
    {
        const char* name;
        HttpResource resource;
        std::string message;   // empty: "loaded"
        int filesLeft;         // a file that did not decode stays until the next load
    };
    // Each answered load leaves one file, and a file that failed to decode also stays. A failure
    // before anything is saved leaves none, so the next load must already have removed the
    // previous case's file: after "64 channels" leaves 1, "not found" expects 0.
    const Case cases[] = {
        { "good", file (good), "", 1 },
        { "lowest rate", file (craftedWav ({ 1000, 1, 100 })), "", 1 },
        { "highest rate", file (craftedWav ({ 768000, 2, 4800 })), "", 1 },
        { "64 channels", file (craftedWav ({ 48000, 64, 100 })), "", 1 },
        { "not found", withStatus (404), downloadError, 0 },
        { "server error", withStatus (500), downloadError, 0 },
        { "closed before the announced length", closedEarly, downloadError, 0 },
        { "stalls past the timeout", stalls, downloadError, 0 },
        { "larger than the limit", file (oversized), downloadError, 0 },
        { "larger than the limit, no length announced", unannouncedOversized, downloadError, 0 },
        { "empty", file (""), saveError, 0 },
        { "rate far too high", file (craftedWav ({ 2147483647u, 2, 100 })), decodeError, 1 },
        { "rate just too high", file (craftedWav ({ 768001, 2, 100 })), decodeError, 1 },
        { "rate too low", file (craftedWav ({ 999, 2, 100 })), decodeError, 1 },
        { "65 channels", file (craftedWav ({ 48000, 65, 100 })), decodeError, 1 },
        { "1000 channels", file (craftedWav ({ 48000, 1000, 10 })), decodeError, 1 },
        { "not audio", file ("<html><body>Sign in</body></html>"), decodeError, 1 },
    };

    // A single session runs every case, so each case also checks that earlier failures left it
    // usable. The limit and 400 are its download options.
    PlaybackSession session (devices, { limit, 400 });
    int round = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto sessionId = "s" + std::to_string (round);
        // round numbers the session id and the path, so each answer can be matched to its own case
        // and resource.
        const auto path = "/case" + std::to_string (round++) + ".wav";
        http.serve (path, c.resource);
        session.loadFromUrl (sessionId, juce::URL (http.url (path)));

        // The answer is read as soon as loadFromUrl returns, so the load must finish and answer
        // within the call.
        const auto answer = newLines();
        ASSERT_EQ (answer.size(), 1u) << "one answer";
        const auto event = parsed (answer[0]);
        EXPECT_EQ (event["sessionId"].toString().toStdString(), sessionId);
        if (c.message.empty())
        {
            EXPECT_EQ (event["type"].toString(), "loaded") << answer[0];
        }
        else
        {
            EXPECT_EQ (event["type"].toString(), "error") << answer[0];
            EXPECT_EQ (event["message"].toString().toStdString(), c.message);
        }
        EXPECT_EQ (temp.files().size(), c.filesLeft) << "files in the temporary folder";

        // Empty after a failure: "play" does nothing. Loaded: it plays.
        session.play();
        const auto played = newLines();
        // play writes one line when something is loaded and none when the engine is empty.
        EXPECT_EQ (played.size(), c.message.empty() ? 1u : 0u);
        session.pause();
        // Discards the answer to pause, so the next case's newLines sees only its load answer.
        newLines();
    }
}

// The temporary file of the last load goes with the session.
TEST_F (PlaybackSessionLoad, TheLastDownloadIsDeletedWithTheSession)
{
    http.serve ("/a.wav", { craftedWav ({}) });
    {
        // Default options; the session is destroyed at the closing brace, and with it the file
        // must go.
        PlaybackSession session (devices);
        session.loadFromUrl ("a", juce::URL (http.url ("/a.wav")));
        // at (0) fails the test cleanly if no answer was written, instead of reading past the end.
        ASSERT_EQ (parsed (newLines().at (0))["type"].toString(), "loaded");
        ASSERT_EQ (temp.files().size(), 1);
    }
    EXPECT_EQ (temp.files().size(), 0);
}
} // namespace
} // namespace larkpin::test
