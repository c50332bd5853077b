// The engine binary removes the temporary download of its last load when it ends.

#include "support/CraftedWav.h"
#include "support/HostProcess.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

TEST (PlaybackExit, TheLastDownloadIsDeletedWhenTheEngineEnds)
{
    LoopbackHttpServer http;
    ASSERT_TRUE (http.isRunning()) << http.error();
    http.serve ("/good.wav", { craftedWav ({}) });
    http.serve ("/notes.wav", { "practice notes, not audio" });

    struct Case
    {
        const char* name;
        const char* path;
        const char* answer;
        std::string ending;
    };
    const Case cases[] = {
        { "loaded, then quit", "/good.wav", "loaded", "{\"action\":\"quit\"}\n" },
        { "loaded, then end of input", "/good.wav", "loaded", "" },
        { "undecodable, then end of input", "/notes.wav", "error", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PrivateTempFolder temp;
        ASSERT_TRUE (temp.isReady());
        // The stop comes after the load's answer: "quit" or the end of input during a download
        // would give the download up.
        const auto input = "{\"action\":\"load\",\"sessionId\":\"s\",\"url\":\"" + http.url (c.path) + "\"}\n"
                         + "{\"action\":\"stop\"}\n";
        HostProcess host ({ { "TMPDIR", temp.path().getFullPathName().toStdString() } });
        ASSERT_TRUE (host.started()) << host.startError();
        ASSERT_TRUE (host.write (input));
        // The file exists while the engine runs: the answer to "stop" comes after the load's.
        ASSERT_TRUE (host.waitForType ("pause", 30s).has_value());
        EXPECT_EQ (temp.files().size(), 1);
        ASSERT_TRUE (host.write (c.ending));

        const auto result = host.finish (30s, c.ending.empty());
        EXPECT_TRUE (result.exited);
        EXPECT_EQ (result.exitStatus, 0);
        ASSERT_FALSE (result.events.empty());
        EXPECT_EQ (result.events.front().type(), c.answer);
        EXPECT_EQ (temp.files().size(), 0) << "left behind: " << temp.files()[0].getFileName();
    }
}
} // namespace
} // namespace larkpin::test
