#include "devices/RescanningDeviceType.h"
#include "host/AudioHost.h"
#include "host/CommandInput.h"
#include "host/CommandReader.h"
#include "host/EventWriter.h"
#include "host/JsonText.h"
#include "host/LibraryChatter.h"
#include "host/ProtocolMode.h"
#include "host/StopSignals.h"
#include "loading/DownloadFolder.h"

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

// The engine is stopping: whatever command runs must not keep it waiting (a download).
void cancelRunningCommands()
{
    std::lock_guard<std::mutex> lock (runningHostMutex);
    if (runningHost != nullptr)
        runningHost->cancelRunningCommands();
}

bool isQuit (const std::string& line)
{
    const auto command = larkpin::parseCommandLine (line);
    return larkpin::isJsonObject (command) && larkpin::textMember (command, "action") == "quit";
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
        cancelRunningCommands();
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
            // Downloads of engines that were killed would otherwise stay for ever.
            larkpin::removeLeftoverDownloads();

            larkpin::EngineDeviceManager deviceManager;
            larkpin::AudioHost host (deviceManager);
            host.startReadAhead();
            const RunningHost reachableByStopSignals (host);

            auto* messageManager = juce::MessageManager::getInstance();
            // "quit" and the end of input are seen as soon as they are read, also while a
            // command still runs, so that a download in flight does not hold them up.
            larkpin::LineWatch watch;
            // In protocol 6 "cancel" and "ping" are taken here too, and refusals of lines that
            // never reach the command thread are written from here.
            watch.onLine = [&host] (const std::string& line)
            {
                switch (larkpin::routeCommandLine (host, line))
                {
                    case larkpin::LineRoute::takenAtOnce: return larkpin::LineAction::taken;
                    case larkpin::LineRoute::quit: cancelRunningCommands(); return larkpin::LineAction::runThenStop;
                    case larkpin::LineRoute::inOrder: break;
                }
                if (larkpin::speaksStrictProtocol() || ! isQuit (line))
                    return larkpin::LineAction::run;
                cancelRunningCommands();
                return larkpin::LineAction::runThenStop;
            };
            watch.onEndOfInput = [] { cancelRunningCommands(); };
            watch.onTooLong = [] { larkpin::refuseOverlongLine(); };
            std::exception_ptr readerError;
            std::thread readerThread (larkpin::readCommands,
                                      std::ref (input),
                                      larkpin::CommandHandler ([&host] (const std::string& line)
                                                               { return larkpin::handleCommand (host, line); }),
                                      std::ref (readerError),
                                      std::ref (*messageManager),
                                      std::cref (watch));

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
