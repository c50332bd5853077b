/*
 * Runs a small HTTP responder on the loopback interface. The constructor binds a port the kernel
 * picks, listens, and starts an accept thread; that thread gives each connection its own worker
 * thread running handle. A worker reads the request head, counts the path and records the target
 * under the shared mutex, looks up the registered resource and sends it, possibly slowly, cut
 * short, or not at all. stop sets stopRequested under the mutex, wakes sleeping workers through
 * the condition variable and the accept thread through a byte on the pipe, then joins every thread
 * before closing the descriptors.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace larkpin::test
{
namespace
{
// After this long without a complete request head, handle gives up without answering.
constexpr auto requestTimeout = std::chrono::seconds (10);

// Binding port 0 lets the kernel choose a free port, which getsockname reads back into `port`; on
// failure it returns -1 with `error` set and the descriptor closed.
int openLoopbackSocket (int& port, std::string& error)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = std::string ("socket: ") + std::strerror (errno);
        return -1;
    }
    const int yes = 1;
    ::setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof (yes));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof (address);
    if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
    {
        error = std::string ("bind: ") + std::strerror (errno);
        ::close (fd);
        return -1;
    }
    port = ntohs (address.sin_port);
    return fd;
}

// send may write only part of the data, so it loops; EINTR is retried. MSG_NOSIGNAL makes a peer
// that has closed yield an error instead of SIGPIPE, which would end the test process. Returns
// false on any error or zero-byte send.
bool sendAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto sent = ::send (fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t> (sent);
    }
    return true;
}

// An unlisted status still gets a well-formed status line, e.g. 418 gives "HTTP/1.1 418 Status".
const char* reasonPhrase (int status)
{
    switch (status)
    {
        case 200: return "OK";
        case 302: return "Found";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default:  return "Status";
    }
}

// The target of "GET /path?query HTTP/1.1"; empty when not a GET.
std::string requestTarget (const std::string& head)
{
    // "GET /a?b=1 HTTP/1.1\r\n..." gives "/a?b=1"; if no space follows the target, the rest of the
    // head is returned.
    if (head.compare (0, 4, "GET ") != 0)
        return {};
    const auto end = head.find (' ', 4);
    return head.substr (4, end == std::string::npos ? std::string::npos : end - 4);
}

std::string pathOf (const std::string& target)
{
    // "/a?b=1" gives "/a"; a target without '?' is returned whole.
    return target.substr (0, target.find ('?'));
}
} // namespace

LoopbackHttpServer::LoopbackHttpServer()
{
    listenFd = openLoopbackSocket (listenPort, errorText);
    if (listenFd < 0)
        return;

    int pipeFds[2];
    // The pipe lets stop wake the accept thread out of its unbounded poll.
    if (::listen (listenFd, 16) != 0 || ::pipe2 (pipeFds, O_CLOEXEC) != 0)
    {
        errorText = std::string ("listen: ") + std::strerror (errno);
        ::close (listenFd);
        listenFd = -1;
        return;
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    // The thread starts only after every descriptor it polls is valid.
    acceptor = std::thread ([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    stop();
}

std::string LoopbackHttpServer::url (const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string (listenPort) + path;
}

void LoopbackHttpServer::serve (const std::string& path, HttpResource resource)
{
    std::lock_guard<std::mutex> lock (mutex);
    resources[path] = std::move (resource);
}

bool LoopbackHttpServer::serveFile (const std::string& path, const std::string& filePath)
{
    std::ifstream in (filePath, std::ios::binary);
    if (! in)
        return false;
    std::stringstream bytes;
    bytes << in.rdbuf();
    serve (path, HttpResource { bytes.str() });
    return true;
}

int LoopbackHttpServer::requestCount (const std::string& path) const
{
    std::lock_guard<std::mutex> lock (mutex);
    const auto found = requests.find (path);
    return found == requests.end() ? 0 : found->second;
}

std::vector<std::string> LoopbackHttpServer::receivedTargets() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return targets;
}

void LoopbackHttpServer::stop()
{
    {
        std::lock_guard<std::mutex> lock (mutex);
        // A second call returns at once, so the destructor may run after an explicit stop.
        if (stopRequested)
            return;
        stopRequested = true;
    }
    // Wakes workers sleeping in pause so trickled or delayed responses end now.
    stopping.notify_all();

    if (acceptor.joinable())
    {
        // One byte on the pipe makes the poll in acceptLoop report fds[1] and return.
        const char wake = 1;
        [[maybe_unused]] const auto written = ::write (wakeWrite, &wake, 1);
        acceptor.join();
    }

    // The accept thread has already exited, so no worker is added after the swap; joining happens
    // outside the lock because workers take the mutex themselves.
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock (mutex);
        running.swap (workers);
    }
    for (auto& worker : running)
        worker.join();

    // Closed only after all threads are joined, so none polls a closed descriptor; -1 also makes
    // isRunning false.
    for (int* fd : { &listenFd, &wakeRead, &wakeWrite })
    {
        if (*fd >= 0)
            ::close (*fd);
        *fd = -1;
    }
}

int LoopbackHttpServer::closedPort()
{
    int port = 0;
    std::string error;
    // Returns 0 when no socket can be opened.
    const int fd = openLoopbackSocket (port, error);
    if (fd < 0)
        return 0;
    ::close (fd);
    return port;
}

void LoopbackHttpServer::acceptLoop()
{
    for (;;)
    {
        pollfd fds[2] = { { listenFd, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
        // No timeout: only a connection or the wake pipe ends the wait.
        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the pipe, hangup included, ends the loop.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        const int connection = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped and polling resumes.
        if (connection < 0)
            continue;

        std::lock_guard<std::mutex> lock (mutex);
        // Checked under the same mutex that stop sets the flag with, so no worker starts once stop
        // has begun.
        if (stopRequested)
        {
            ::close (connection);
            return;
        }
        workers.emplace_back ([this, connection] {
            handle (connection);
            ::close (connection);
        });
    }
}

bool LoopbackHttpServer::pause (std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock (mutex);
    // True when the full duration passed, false as soon as stop is requested; the predicate
    // absorbs spurious wakeups.
    return ! stopping.wait_for (lock, duration, [this] { return stopRequested; });
}

void LoopbackHttpServer::handle (int connection)
{
    // Bounds each blocking send to 10 seconds, after which sendAll fails and the worker ends even
    // if the client stopped reading.
    timeval sendTimeout { 10, 0 };
    ::setsockopt (connection, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof (sendTimeout));

    // Read the request head; its body (there is none for GET) is ignored.
    std::string head;
    const auto deadline = std::chrono::steady_clock::now() + requestTimeout;
    while (head.find ("\r\n\r\n") == std::string::npos)
    {
        pollfd fd { connection, POLLIN, 0 };
        // The 100 ms poll means the deadline and stopRequested are rechecked at least that often.
        if (std::chrono::steady_clock::now() >= deadline || ::poll (&fd, 1, 100) < 0)
            return;
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (stopRequested)
                return;
        }
        // Hangup and error are passed on to recv, whose zero or negative result ends the handling.
        if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char chunk[4096];
        const auto received = ::recv (connection, chunk, sizeof (chunk), 0);
        if (received <= 0)
            return;
        head.append (chunk, static_cast<size_t> (received));
    }

    const auto target = requestTarget (head);
    const auto path = pathOf (target);
    HttpResource resource;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock (mutex);
        // Counted for every request, unknown paths included; a non-GET has an empty target and
        // path, so it counts under "" and records no target.
        ++requests[path];
        if (! target.empty())
            targets.push_back (target);
        const auto entry = resources.find (path);
        if (entry != resources.end())
        {
            resource = entry->second;
            found = true;
        }
    }

    if (! found)
    {
        // Content-Length 9 matches the length of "not found".
        const std::string response = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                                     "Connection: close\r\n\r\nnot found";
        sendAll (connection, response.data(), response.size());
        return;
    }

    if (resource.withholdHeaders)
    {
        holdOpen (connection);
        return;
    }

    std::string header = "HTTP/1.1 " + std::to_string (resource.status) + " " + reasonPhrase (resource.status)
                       + "\r\nContent-Type: application/octet-stream\r\n";
    // announceBodySize (-2) sends the real size, e.g. a 100-byte body gives "Content-Length: 100";
    // any other negative value leaves the header out, and a non-negative one is sent as given.
    const auto announced = resource.announcedLength == HttpResource::announceBodySize
                               ? static_cast<long long> (resource.body.size())
                               : resource.announcedLength;
    if (announced >= 0)
        header += "Content-Length: " + std::to_string (announced) + "\r\n";
    header += resource.extraHeaders + "Connection: close\r\n\r\n";
    if (! sendAll (connection, header.data(), header.size()))
        return;

    // Pauses before each byte; this path never reaches the stall handling below, and an empty body
    // sends nothing after the headers.
    if (resource.trickleInterval.count() > 0)
    {
        for (const char byte : resource.body)
            if (! pause (resource.trickleInterval) || ! sendAll (connection, &byte, 1))
                return;
        return;
    }

    // Example: a 10-byte body, stallAfterBytes 7, chunks 3, delay 300 ms gives sent 7, chunkSize 3
    // and pauseEach 100 ms; the loop sends 3, 3 and 1 bytes, each after a 100 ms pause, then holds
    // the connection open. chunks below 1 counts as 1.
    const size_t sent = std::min (resource.body.size(), resource.stallAfterBytes);
    const size_t chunks = static_cast<size_t> (std::max (1, resource.chunks));
    const auto pauseEach = resource.delay / static_cast<int> (chunks);
    const size_t chunkSize = (sent + chunks - 1) / chunks;
    // `offset == 0` runs the loop once even when nothing is sent, so the delay still applies to an
    // empty body; the chunkSize break then keeps it from looping forever.
    for (size_t offset = 0; offset < sent || offset == 0; offset += chunkSize)
    {
        if (resource.delay.count() > 0 && ! pause (pauseEach))
            return;
        const size_t size = std::min (chunkSize, sent - offset);
        if (size > 0 && ! sendAll (connection, resource.body.data() + offset, size))
            return;
        if (chunkSize == 0)
            break;
    }
    // Any finite stallAfterBytes holds the connection open, even one larger than the body.
    if (resource.stallAfterBytes != HttpResource::neverStall)
        holdOpen (connection);
}

void LoopbackHttpServer::holdOpen (int connection)
{
    // Reads and discards whatever the client sends. Returns when the client closes or errors, or
    // when stop is requested, which the 50 ms poll notices within that time.
    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            if (stopRequested)
                return;
        }
        pollfd fd { connection, POLLIN, 0 };
        if (::poll (&fd, 1, 50) < 0 && errno != EINTR)
            return;
        if ((fd.revents & (POLLHUP | POLLERR)) != 0)
            return;
        if ((fd.revents & POLLIN) != 0)
        {
            char ignored[256];
            if (::recv (connection, ignored, sizeof (ignored), 0) <= 0)
                return;   // the client closed its end
        }
    }
}

} // namespace larkpin::test
