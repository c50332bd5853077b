// The download unit against a real HTTP server on 127.0.0.1 (and local files): what each
// server behaviour ends as, what is left on disk, and what the progress callback sees.

#include "loading/UrlDownload.h"
#include "support/LoopbackHttpServer.h"
#include "support/PrivateTempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{
namespace
{
using namespace std::chrono_literals;

std::string bytesOf (size_t size)
{
    std::string s (size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char> ((i * 7919u) >> 3);
    return s;
}

std::string readFile (const juce::File& file)
{
    std::ifstream in (file.getFullPathName().toStdString(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UrlDownload : public ::testing::Test
{
protected:
    // Fails the test early if the loopback server or the private folder could not be set up. The
    // sources folder is a sibling of the temporary folder rather than a child, so local source
    // files never show up in leftFiles() and never count as leftovers.
    void SetUp() override
    {
        ASSERT_TRUE (http.isRunning()) << http.error();
        ASSERT_TRUE (temp.isReady());
        sources = temp.path().getSiblingFile (temp.path().getFileName() + "-sources");
        ASSERT_TRUE (sources.createDirectory());
    }

    void TearDown() override { sources.deleteRecursively(); }

    // Lists every file in the downloads folder. A case passes only if this holds exactly its one
    // finished download, or nothing at all when it failed.
    juce::Array<juce::File> leftFiles() const { return temp.files(); }

    LoopbackHttpServer http;
    juce::File sources;        // local files to load
    PrivateTempFolder temp;    // where the downloads go
};

TEST_F (UrlDownload, EachServerBehaviourEndsAsItShould)
{
    // The body has 100000 bytes of a position-dependent pattern from bytesOf. For example, i=1
    // gives (1*7919)>>3 = 989, stored as the char 221, so a dropped, repeated or misplaced chunk
    // breaks the byte comparison.
    const auto body = bytesOf (100000);
    const auto served = [&] (HttpResource r) { r.body = body; return r; };
    http.serve ("/whole.wav", served ({}));
    // The resources are read through the case table below. The fourth field is the HTTP status;
    // the fifth is the announced length, with -1 for none.
    http.serve ("/slow.wav", served ({ {}, 300ms, 6 }));
    http.serve ("/unannounced.wav", served ({ {}, {}, 1, 200, -1 }));
    http.serve ("/server-error.wav", served ({ {}, {}, 1, 500 }));
    http.serve ("/forbidden.wav", { "no", {}, 1, 403 });
    // Announces 250000 bytes but sends the 100000-byte body and closes. maxBytes is 1<<20 for this
    // case, so the size cap cannot fire before the truncation is noticed.
    http.serve ("/short.wav", served ({ {}, {}, 1, 200, 250000 }));
    http.serve ("/stalls.wav", served ({ {}, {}, 1, 200, HttpResource::announceBodySize, 1000 }));
    http.serve ("/stalls-unannounced.wav", served ({ {}, {}, 1, 200, -1, 1000 }));
    // Sends headers with the announced length but no body bytes. The failure must come from the
    // low-speed window, with totalBytes still equal to the announced size.
    http.serve ("/silent.wav", served ({ {}, {}, 1, 200, HttpResource::announceBodySize, 0 }));
    auto noHeaders = served ({});
    noHeaders.withholdHeaders = true;
    http.serve ("/no-headers.wav", noHeaders);
    auto trickle = served ({});
    trickle.trickleInterval = std::chrono::milliseconds (20);   // 50 bytes/s, far below 1 KB/s
    http.serve ("/trickle.wav", trickle);
    // A redirect to a file: URL must end as a network failure that still reports the 302 status,
    // not as a read of the local file.
    HttpResource toLocal { "", {}, 1, 302 };
    toLocal.extraHeaders = "Location: file:///etc/hostname\r\n";
    http.serve ("/to-local.wav", toLocal);

    // The space in the name makes juce::URL encode the local path, so loading through a file URL
    // is exercised with an escaped character.
    const auto localFile = sources.getChildFile ("local source.wav");
    ASSERT_TRUE (localFile.replaceWithData (body.data(), body.size()));

    // status is 0 where no HTTP answer was read (local files, refused connections, servers that
    // never answer). total is the expected totalBytes, and -1 means no length was known. For the
    // not-found and forbidden cases it is the error body's length, 9 and 2.
    struct Case
    {
        const char* name;
        std::string url;
        std::int64_t maxBytes;
        DownloadFailure failure;
        int status;
        std::int64_t total;
    };
    const std::int64_t size = static_cast<std::int64_t> (body.size());
    // A URL on a closed port, so the connection is refused at once and the result is a network
    // failure.
    const std::string refused = "http://127.0.0.1:" + std::to_string (LoopbackHttpServer::closedPort()) + "/a.wav";
    const Case cases[] = {
        { "complete", http.url ("/whole.wav?token=1"), size, DownloadFailure::none, 200, size },
        { "slow but complete", http.url ("/slow.wav"), size, DownloadFailure::none, 200, size },
        { "no length announced", http.url ("/unannounced.wav"), size, DownloadFailure::none, 200, -1 },
        { "local file", juce::URL (localFile).toString (false).toStdString(), size, DownloadFailure::none, 0, size },
        { "not found", http.url ("/missing.wav"), size, DownloadFailure::httpStatus, 404, 9 },
        { "server error", http.url ("/server-error.wav"), size, DownloadFailure::httpStatus, 500, size },
        { "forbidden", http.url ("/forbidden.wav"), size, DownloadFailure::httpStatus, 403, 2 },
        { "closed before the announced length", http.url ("/short.wav"), 1 << 20, DownloadFailure::truncated, 200, 250000 },
        { "stalls with a length", http.url ("/stalls.wav"), size, DownloadFailure::timeout, 200, size },
        { "stalls without a length", http.url ("/stalls-unannounced.wav"), size, DownloadFailure::timeout, 200, -1 },
        { "sends nothing", http.url ("/silent.wav"), size, DownloadFailure::timeout, 200, size },
        { "never answers", http.url ("/no-headers.wav"), size, DownloadFailure::timeout, 0, -1 },
        { "trickles", http.url ("/trickle.wav"), size, DownloadFailure::timeout, 200, size },
        { "announced too large", http.url ("/whole.wav"), size - 1, DownloadFailure::tooLarge, 200, -1 },
        { "streamed too large", http.url ("/unannounced.wav"), size - 1, DownloadFailure::tooLarge, 200, -1 },
        { "local file too large", juce::URL (localFile).toString (false).toStdString(), size - 1, DownloadFailure::tooLarge, 0, size },
        { "refused", refused, size, DownloadFailure::network, 0, -1 },
        { "no such local file", "file:///nonexistent/larkpin/a.wav", size, DownloadFailure::network, 0, -1 },
        { "empty url", "", size, DownloadFailure::network, 0, -1 },
        { "another scheme", "ftp://127.0.0.1:" + std::to_string (http.port()) + "/whole.wav", size, DownloadFailure::network, 0, -1 },
        { "redirect to a local file", http.url ("/to-local.wav"), size, DownloadFailure::network, 302, -1 },
    };

    // The cases run one after another against the same folder. Each must leave it as it found it,
    // or the leftover check of the next case would fail.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DownloadOptions options;
        options.maxBytes = c.maxBytes;
        // A 400 ms low-speed window keeps the five timeout cases short. It also gives the 300 ms
        // slow-but-complete case a chance to finish.
        options.lowSpeedWindowMs = 400;
        options.fileSuffix = ".wav";
        const auto result = downloadUrl (juce::URL (c.url), options);

        EXPECT_EQ (result.failure, c.failure) << downloadFailureCode (result.failure);
        EXPECT_EQ (result.httpStatus, c.status);
        // totalBytes is compared only when the failure is not a network one.
        if (c.failure != DownloadFailure::network)
        {
            EXPECT_EQ (result.totalBytes, c.total);
        }

        const auto left = leftFiles();
        if (c.failure == DownloadFailure::none)
        {
            ASSERT_EQ (left.size(), 1) << "exactly the downloaded file";
            EXPECT_EQ (result.file, left[0]);
            EXPECT_EQ (result.file.getFileExtension(), ".wav");
            EXPECT_EQ (result.receivedBytes, size);
            EXPECT_TRUE (readFile (result.file) == body) << "the file holds the body byte for byte";
            struct stat info {};
            ASSERT_EQ (::stat (result.file.getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_EQ (info.st_mode & 0777, 0600u) << "readable by its owner only";
            // Deleted so the next case starts with an empty folder.
            result.file.deleteFile();
        }
        else
        {
            EXPECT_EQ (result.file, juce::File());
            // The message operand runs only when the expectation fails, that is when left is not
            // empty, so left[0] exists there.
            EXPECT_EQ (left.size(), 0) << "the partial file must be deleted: " << left[0].getFileName();
            // For the truncated case the bound is 250000, the announced total, while at most the
            // 100000-byte body can arrive.
            EXPECT_LT (result.receivedBytes, std::max (size, c.total));
        }
    }
}

// Progress counts up to the whole length, and a raised cancel flag ends a transfer under way.
TEST_F (UrlDownload, ReportsProgressAndStopsWhenCancelled)
{
    const auto body = bytesOf (200000);
    // 200000 bytes delivered over about 1.2 s, so the progress callback has time to fire several
    // times before the end.
    http.serve ("/slow.wav", { body, 1200ms, 24 });

    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    DownloadOptions options;
    options.onProgress = [&] (std::int64_t received, std::int64_t total) { seen.emplace_back (received, total); };
    const auto whole = downloadUrl (juce::URL (http.url ("/slow.wav")), options);
    ASSERT_TRUE (whole.succeeded()) << downloadFailureCode (whole.failure);
    whole.file.deleteFile();

    ASSERT_GE (seen.size(), 6u) << "a 1.2 s download reports along the way";
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE (seen[i].first, seen[i - 1].first) << "received bytes never go back";
    // The final report must carry the full count for both received and total, since the length was
    // announced.
    EXPECT_EQ (seen.back(), std::make_pair (std::int64_t (200000), std::int64_t (200000)));
    EXPECT_TRUE (std::any_of (seen.begin(), seen.end(), [] (const auto& p) { return p.first > 0 && p.first < 200000; }))
        << "partial counts are reported";

    // Held by unique_ptr so that a fresh token can replace it further down. options.cancel keeps
    // only the raw pointer, which must stay valid through each downloadUrl call.
    auto cancel = std::make_unique<CancelToken>();
    std::int64_t lastReceived = 0;
    options.cancel = cancel.get();
    options.onProgress = [&] (std::int64_t received, std::int64_t) {
        lastReceived = received;
        // The token is raised at the first report with bytes in hand, so the transfer is
        // interrupted mid-way and leaves a partial file to be deleted.
        if (received > 0)
            cancel->cancel();
    };
    const auto cancelled = downloadUrl (juce::URL (http.url ("/slow.wav")), options);
    EXPECT_EQ (cancelled.failure, DownloadFailure::cancelled);
    EXPECT_GT (lastReceived, 0);
    EXPECT_LT (cancelled.receivedBytes, 200000);
    EXPECT_EQ (leftFiles().size(), 0) << "the partial file must be deleted";

    // A stall is also left at once when cancelled, not only after the timeout.
    http.serve ("/stalls.wav", { body, {}, 1, 200, HttpResource::announceBodySize, 100 });
    // A new, unraised token is needed here. The old one stays raised, which would end the stall
    // case at once and prove nothing about leaving a stall.
    cancel = std::make_unique<CancelToken>();
    options.cancel = cancel.get();
    // A ten-minute window rules out the low-speed timeout. The stall serves some bytes and stops,
    // the callback raises the token, and only the cancel can end the wait.
    options.lowSpeedWindowMs = 600000;
    const auto stalled = downloadUrl (juce::URL (http.url ("/stalls.wav")), options);
    EXPECT_EQ (stalled.failure, DownloadFailure::cancelled);
    EXPECT_EQ (leftFiles().size(), 0);
}

} // namespace
} // namespace larkpin::test

namespace larkpin::test
{
namespace
{
// A listener whose queue of pending connections is full: the system drops further connection
// attempts without an answer, as an unreachable host does.
struct FullListener
{
    int listener = -1;
    std::vector<int> waiting;
    int port = 0;

    FullListener()
    {
        listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        // A backlog of 0 keeps the pending queue as short as the system allows. If binding or
        // listening fails, port stays 0 and the test stops at its ASSERT_GT.
        if (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listener, 0) != 0
            || ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return;
        port = ntohs (address.sin_port);
        // Eight non-blocking connects fill the queue. Their results are ignored because a
        // non-blocking connect returns before the handshake finishes.
        for (int i = 0; i < 8; ++i)
        {
            const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect (s, reinterpret_cast<sockaddr*> (&address), sizeof (address));
            waiting.push_back (s);
        }
        // Gives the system time to move the pending connects into the queue before the download
        // tries its own.
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }

    ~FullListener()
    {
        for (int s : waiting)
            ::close (s);
        // listener is -1 when socket() failed, and only an open descriptor is closed.
        if (listener >= 0)
            ::close (listener);
    }
};

TEST (UrlDownloadConnect, NoConnectionWithinTheTimeoutIsATimeout)
{
    FullListener full;
    ASSERT_GT (full.port, 0);
    PrivateTempFolder temp;
    ASSERT_TRUE (temp.isReady());
    DownloadOptions options;
    // A 500 ms connect limit. The bounds below accept 0.45 s for timer slack and reject anything
    // near 5 s, which would mean the download waited on the system's own connect timeout.
    options.connectTimeoutMs = 500;
    const auto started = std::chrono::steady_clock::now();
    const auto result = downloadUrl (juce::URL ("http://127.0.0.1:" + juce::String (full.port) + "/a.wav"), options);
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ (result.failure, DownloadFailure::timeout) << downloadFailureCode (result.failure);
    EXPECT_GT (seconds, 0.45);
    EXPECT_LT (seconds, 5.0);
    // Nothing may be left in the downloads folder when the connection never opened.
    EXPECT_EQ (temp.files().size(), 0);
}
} // namespace
} // namespace larkpin::test
