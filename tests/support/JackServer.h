#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace larkpin::test
{

struct JackServerOptions
{
    int inputs = 2;         // capture ports of the dummy driver (system:capture_N)
    int outputs = 2;        // playback ports (system:playback_N); 4 for a four-output device
    int sampleRate = 48000;
    int periodSize = 256;
    std::chrono::milliseconds startTimeout { 10000 };
};

// A JACK server on the dummy driver, private to one test: started under a unique name
// (process id and counter), ready for clients when the constructor returns, stopped by its
// process id in the destructor. Its own output goes to a log file, never to the test's
// standard streams. A child process reaches it with JACK_DEFAULT_SERVER=name().
class JackServer
{
public:
    explicit JackServer (JackServerOptions options = {});
    ~JackServer();

    JackServer (const JackServer&) = delete;
    JackServer& operator= (const JackServer&) = delete;

    // True once the server accepted a client and until stop().
    bool isRunning() const { return running; }

    // Why the server did not start (with the tail of its log); empty when it runs.
    const std::string& error() const { return errorText; }

    // The server name, for JACK_DEFAULT_SERVER or jack_client_open's JackServerName.
    const std::string& name() const { return serverName; }

    const JackServerOptions& options() const { return serverOptions; }
    pid_t pid() const { return processId; }
    const std::string& logPath() const { return logFile; }

    // SIGTERM, wait, SIGKILL if it does not end. Called by the destructor.
    void stop();

private:
    bool waitUntilAcceptingClients();

    JackServerOptions serverOptions;
    std::string serverName;
    std::string logFile;
    std::string errorText;
    pid_t processId = -1;
    bool running = false;
};

// Routes libjack's error and info messages of this (test) process away from standard error.
void silenceJackLibrary();

} // namespace larkpin::test
