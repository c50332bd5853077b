/*
 * Starts a private jackd on the dummy driver as a child process, with stdin from /dev/null and
 * stdout and stderr going to a per-server log file. It then polls with a probe client until the
 * server accepts connections or the start timeout passes. The destructor stops the process and
 * removes the log only when no error was recorded, so the log of a failed start stays on disk.
 */
#include "support/JackServer.h"

#include "support/ChildProcess.h"

#include <jack/jack.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace larkpin::test
{
namespace
{
void ignoreJackMessage (const char*) {}

// Reads the whole file and keeps its last maxBytes bytes; a file that cannot be opened gives an
// empty string.
std::string tailOf (const std::string& path, size_t maxBytes)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto s = text.str();
    return s.size() > maxBytes ? s.substr (s.size() - maxBytes) : s;
}
} // namespace

void silenceJackLibrary()
{
    jack_set_error_function (ignoreJackMessage);
    jack_set_info_function (ignoreJackMessage);
}

JackServer::JackServer (JackServerOptions options)
    : serverOptions (options),
      serverName (uniqueName ("larkpin-test-jack")),
      logFile ("/tmp/" + serverName + ".log")
{
    silenceJackLibrary();

    const int devNull = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = ::open (logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (devNull < 0 || log < 0)
    {
        errorText = "cannot open /dev/null or " + logFile;
        if (devNull >= 0) ::close (devNull);
        if (log >= 0) ::close (log);
        return;
    }

    const std::vector<std::string> argv {
        "jackd", "-n", serverName, "-d", "dummy",
        "-r", std::to_string (options.sampleRate),
        "-p", std::to_string (options.periodSize),
        "-C", std::to_string (options.inputs),
        "-P", std::to_string (options.outputs)
    };
    processId = spawnChild (argv, {}, devNull, log, log, errorText);
    ::close (devNull);
    ::close (log);

    // running becomes true only when the probe connected; a failed spawn leaves processId at -1
    // and errorText set by spawnChild.
    if (processId > 0)
        running = waitUntilAcceptingClients();
}

JackServer::~JackServer()
{
    stop();
    if (errorText.empty())
        ::unlink (logFile.c_str());
}

bool JackServer::waitUntilAcceptingClients()
{
    const auto deadline = std::chrono::steady_clock::now() + serverOptions.startTimeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // A zero-timeout wait reaps a jackd that has already died, so start-up fails at once with
        // its log instead of waiting out the timeout.
        if (waitForChild (processId, std::chrono::milliseconds (0)).exited)
        {
            processId = -1;
            errorText = "jackd ended at start-up: " + tailOf (logFile, 2000);
            return false;
        }

        jack_status_t status {};
        // JackNoStartServer keeps libjack from launching a server of its own while this one is not
        // up yet.
        const auto options = static_cast<jack_options_t> (JackNoStartServer | JackServerName);
        if (auto* client = jack_client_open ("larkpin-probe", options, &status, serverName.c_str()))
        {
            jack_client_close (client);
            return true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    errorText = "jackd did not accept clients in time: " + tailOf (logFile, 2000);
    stop();
    return false;
}

void JackServer::stop()
{
    running = false;
    if (processId > 0)
    {
        stopChild (processId, std::chrono::seconds (5));
        processId = -1;
    }
}

} // namespace larkpin::test
