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

// What the reader does with a line as soon as it has read it, while the lines before it may
// still be waiting or running.
enum class LineAction
{
    run,           // queue it; it runs on the message thread after the lines before it
    runThenStop,   // queue it and read no further ("quit")
    taken          // it was dealt with on the reader thread; it is not run
};

// Looks at each line on the reader thread the moment it is read (must not block). The end of
// input is reported as well, before the lines still queued have run.
struct LineWatch
{
    std::function<LineAction (const std::string& line)> onLine;
    std::function<void()> onEndOfInput;
    // A line longer than maxCommandLineBytes was read to its end and dropped.
    std::function<void()> onTooLong;
};

// Body of the reader thread. A thread of its own reads the input ahead, line by line, shows
// each line to the watch and queues it; this one runs the queued lines on the message thread,
// one at a time, in order, each to its end before the next. Stops the dispatch loop when the
// input ends (after the queued lines; a stop of a CommandInput drops them), a handler returns
// false or anything throws (the exception lands in readerError).
void readCommands (std::istream& input,
                   const CommandHandler& handler,
                   std::exception_ptr& readerError,
                   juce::MessageManager& messageManager,
                   const LineWatch& watch = {});

} // namespace larkpin
