#pragma once

#include <juce_events/juce_events.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <istream>
#include <string>

namespace larkpin
{

using CommandHandler = std::function<bool (const std::string& line)>;

// The longest command line taken. A longer line is read to its end and ignored like any
// other line that is not a command, so no line can exhaust the engine's memory.
constexpr size_t maxCommandLineBytes = 1 << 20;

enum class LineRead { line, tooLong, endOfInput };

// Reads one line up to a line feed (removed); a last line without one still counts.
LineRead readCommandLine (std::istream& input, std::string& line);

// Body of the reader thread: reads one line at a time, runs it on the message thread and
// waits for the result before reading on. Stops the dispatch loop when the input ends, a
// handler returns false or anything throws (the exception lands in readerError).
void readCommands (std::istream& input,
                   const CommandHandler& handler,
                   std::exception_ptr& readerError,
                   juce::MessageManager& messageManager);

} // namespace larkpin
