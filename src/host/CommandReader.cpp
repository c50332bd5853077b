#include "host/CommandReader.h"

#include "host/CommandInput.h"

#include <future>
#include <memory>
#include <stdexcept>

namespace larkpin
{

LineRead readCommandLine (std::istream& input, std::string& line)
{
    line.clear();
    auto* in = input.rdbuf();
    if (in == nullptr)
        return LineRead::endOfInput;

    bool readAny = false, tooLong = false;
    for (;;)
    {
        const auto c = in->sbumpc();
        if (c == std::char_traits<char>::eof())
        {
            // A line cut by a stop request is not run; a last line without a line feed is.
            const auto* source = dynamic_cast<const CommandInput*> (in);
            if (! readAny || (source != nullptr && source->wasStopped()))
                return LineRead::endOfInput;
            break;
        }
        readAny = true;
        if (c == '\n')
            break;
        if (line.size() < maxCommandLineBytes)
            line.push_back (static_cast<char> (c));
        else
            tooLong = true;
    }

    if (! tooLong)
        return LineRead::line;
    line.clear();
    line.shrink_to_fit();
    return LineRead::tooLong;
}

void readCommands (std::istream& input,
                   const CommandHandler& handler,
                   std::exception_ptr& readerError,
                   juce::MessageManager& messageManager)
{
    try
    {
        std::string line;
        for (LineRead read; (read = readCommandLine (input, line)) != LineRead::endOfInput;)
        {
            if (read == LineRead::tooLong)
                continue;

            auto result = std::make_shared<std::promise<bool>>();
            auto future = result->get_future();

            const bool posted = juce::MessageManager::callAsync ([line, result, &handler]
            {
                try
                {
                    result->set_value (handler (line));
                }
                catch (...)
                {
                    result->set_exception (std::current_exception());
                }
            });

            if (! posted)
                throw std::runtime_error ("Could not dispatch a desktop audio command.");

            if (! future.get())
                break;
        }
    }
    catch (...)
    {
        readerError = std::current_exception();
    }

    messageManager.stopDispatchLoop();
}

} // namespace larkpin
