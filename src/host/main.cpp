#include "devices/RescanningDeviceType.h"
#include "host/AudioHost.h"
#include "host/CommandInput.h"
#include "host/CommandReader.h"
#include "host/EventWriter.h"
#include "host/LibraryChatter.h"
#include "host/StopSignals.h"

#include <csignal>
#include <cstdio>
#include <istream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
// How long lines the application has not read yet may still take to reach it at exit.
constexpr std::chrono::milliseconds eventGraceAtExit { 1000 };

// The engine a stop signal must reach while it exists.
std::mutex runningHostMutex;
larkpin::AudioHost* runningHost = nullptr;

struct RunningHost
{
    explicit RunningHost (larkpin::AudioHost& host) { set (&host); }
    ~RunningHost() { set (nullptr); }

    static void set (larkpin::AudioHost* host)
    {
        std::lock_guard<std::mutex> lock (runningHostMutex);
        runningHost = host;
    }
};

void abandonRunningDownloads()
{
    std::lock_guard<std::mutex> lock (runningHostMutex);
    if (runningHost != nullptr)
        runningHost->abandonDownloads();
}
} // namespace

int main()
{
    larkpin::CommandInput inputSource (STDIN_FILENO);

    // Before any thread starts: SIGTERM and SIGINT end the input instead of the process, so
    // they stop the engine by the same orderly path as the end of its input.
    larkpin::StopSignals stopSignals;
    stopSignals.start ([&inputSource]
    {
        inputSource.stop();
        abandonRunningDownloads();
    });

    // A reader that closes our standard output must not end the process: events are then
    // simply lost until the input ends.
    std::signal (SIGPIPE, SIG_IGN);
    larkpin::silenceAudioLibraryChatter();

    int status = 0;
    {
        juce::ScopedJuceInitialiser_GUI initialiser;
        std::istream input (&inputSource);

        try
        {
            larkpin::EngineDeviceManager deviceManager;
            larkpin::AudioHost host (deviceManager);
            host.startReadAhead();
            const RunningHost reachableByStopSignals (host);

            auto* messageManager = juce::MessageManager::getInstance();
            std::exception_ptr readerError;
            std::thread readerThread (larkpin::readCommands,
                                      std::ref (input),
                                      larkpin::CommandHandler ([&host] (const std::string& line)
                                                               { return larkpin::handleCommand (host, line); }),
                                      std::ref (readerError),
                                      std::ref (*messageManager));

            messageManager->runDispatchLoop();
            readerThread.join();

            if (readerError)
                std::rethrow_exception (readerError);
        }
        catch (const std::exception& e)
        {
            std::fputs (e.what(), stderr);
            std::fputc ('\n', stderr);
            std::fflush (stderr);
            status = 1;
        }
    }

    larkpin::finishEventOutput (eventGraceAtExit);
    return status;
}
