#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{

// What one path answers: the body, and how slowly it is sent. A delay spreads the body over
// `chunks` pieces with a pause before each, so a client sees a slow but complete download.
// Faulty servers: another status (with extra header lines, e.g. a Location), a Content-Length other than the body's (-1 leaves the
// header out), or a transfer that stops after some bytes and keeps the connection open,
// silent, until the client gives up or the server stops. Slower still: a server that takes the
// request and never answers (withholdHeaders), or one that sends its headers and then one byte
// of the body per trickleInterval.
struct HttpResource
{
    std::string body;
    std::chrono::milliseconds delay { 0 };
    int chunks = 1;
    int status = 200;
    long long announcedLength = announceBodySize;
    size_t stallAfterBytes = neverStall;
    std::string extraHeaders = {};   // whole header lines, each ended by "\r\n"
    bool withholdHeaders = false;
    std::chrono::milliseconds trickleInterval { 0 };

    static constexpr long long announceBodySize = -2;
    static constexpr size_t neverStall = static_cast<size_t> (-1);
};

// A tiny HTTP/1.1 server on 127.0.0.1 for download tests, running in the test process: GET
// only, one response per connection (Connection: close), 404 for unknown paths. It listens on
// a port the system picks, so parallel tests never collide, and stops in its destructor,
// cutting short any slow response that is still being sent.
class LoopbackHttpServer
{
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();

    LoopbackHttpServer (const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator= (const LoopbackHttpServer&) = delete;

    bool isRunning() const { return listenFd >= 0; }
    const std::string& error() const { return errorText; }
    int port() const { return listenPort; }

    // "http://127.0.0.1:<port><path>"; path starts with '/'.
    std::string url (const std::string& path) const;

    // Serves the resource at the path (the query of a request is ignored).
    void serve (const std::string& path, HttpResource resource);
    // Serves a file's bytes; false when it cannot be read.
    bool serveFile (const std::string& path, const std::string& filePath);

    // GET requests received for the path so far.
    int requestCount (const std::string& path) const;
    // The target of every GET request so far (path and query), byte for byte as received.
    std::vector<std::string> receivedTargets() const;

    void stop();

    // A loopback port on which nothing listens (bound once by us, then closed): a connection
    // to it is refused at once.
    static int closedPort();

private:
    void acceptLoop();
    void handle (int connection);
    bool pause (std::chrono::milliseconds duration);
    void holdOpen (int connection);

    std::string errorText;
    int listenFd = -1;
    int listenPort = 0;
    int wakeRead = -1, wakeWrite = -1;
    std::thread acceptor;
    std::vector<std::thread> workers;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopRequested = false;
    std::map<std::string, HttpResource> resources;
    std::map<std::string, int> requests;
    std::vector<std::string> targets;
};

} // namespace larkpin::test
