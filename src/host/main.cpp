#include "host/AudioHost.h"
#include "host/CommandReader.h"
#include "host/LibraryChatter.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

int main()
{
    // A reader that closes our standard output must not end the process: events are then
    // simply lost until the input ends.
    std::signal (SIGPIPE, SIG_IGN);
    larkpin::silenceAudioLibraryChatter();

    juce::ScopedJuceInitialiser_GUI initialiser;

    try
    {
        juce::AudioDeviceManager deviceManager;
        larkpin::AudioHost host (deviceManager);
        host.startReadAhead();

        auto* messageManager = juce::MessageManager::getInstance();
        std::exception_ptr readerError;
        std::thread readerThread (larkpin::readCommands,
                                  std::ref (std::cin),
                                  larkpin::CommandHandler ([&host] (const std::string& line)
                                                           { return larkpin::handleCommand (host, line); }),
                                  std::ref (readerError),
                                  std::ref (*messageManager));

        messageManager->runDispatchLoop();
        readerThread.join();

        if (readerError)
            std::rethrow_exception (readerError);

        return 0;
    }
    catch (const std::exception& e)
    {
        std::fputs (e.what(), stderr);
        std::fputc ('\n', stderr);
        std::fflush (stderr);
        return 1;
    }
}
