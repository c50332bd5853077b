#include "host/CommandReader.h"

#include <future>
#include <memory>
#include <stdexcept>

namespace larkpin
{

void readCommands (std::istream& input,
                   const CommandHandler& handler,
                   std::exception_ptr& readerError,
                   juce::MessageManager& messageManager)
{
    try
    {
        std::string line;
        while (std::getline (input, line))
        {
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
