#pragma once

#include "support/ChildProcess.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace larkpin::test
{

// One line the engine wrote on standard output: the raw text (without its line feed) and the
// parsed value (juce::JSON::parse; a DynamicObject keeps the members in their written order;
// void when the line is not JSON).
struct HostEvent
{
    std::string text;
    juce::var value;

    juce::String type() const;                       // its "type" member
    bool is (const char* eventType) const { return type() == eventType; }
    std::vector<std::string> memberNames() const;    // in written order
};

// The text of each element of a JSON array (empty for anything else).
std::vector<std::string> stringsOf (const juce::var& array);

// The member names of a JSON object, in written order (empty for anything else).
std::vector<std::string> memberNamesOf (const juce::var& object);

// Everything a finished run left behind.
struct HostRunResult
{
    std::vector<HostEvent> events;
    std::string stdoutText;      // all of standard output, byte for byte
    std::string stderrText;
    bool exited = false;         // ended by itself before the timeout
    int exitStatus = -1;         // when it exited normally
    int termSignal = 0;          // when a signal ended it (SIGKILL after a timeout)

    std::vector<std::string> lines() const;
};

// The path of the engine binary under test.
std::string hostBinaryPath();

// Runs the engine binary as a child with pipes on its standard input, output and error.
// When it is the engine's binary, every line it wrote is checked against
// docs/protocol.schema.json once it has ended (a test failure names each line that does not match).
// By default JACK_DEFAULT_SERVER names a server that does not exist, so a run never meets
// another test's (or another developer's) JACK server; pass the name of a JackServer to
// give it a device.
class HostProcess
{
public:
    explicit HostProcess (EnvironmentOverrides environment = {}, std::string binary = hostBinaryPath());
    ~HostProcess();   // kills a child that still runs

    HostProcess (const HostProcess&) = delete;
    HostProcess& operator= (const HostProcess&) = delete;

    bool started() const { return childPid > 0; }
    const std::string& startError() const { return errorText; }
    pid_t pid() const { return childPid; }

    // Writes bytes to the child's standard input as given (no line feed added).
    bool write (const std::string& bytes);
    // Writes the line and a line feed.
    bool writeLine (const std::string& line) { return write (line + "\n"); }
    // Ends the child's input (end of file for its reader).
    void closeInput();
    // Stops reading the child's standard output and closes our end of the pipe, so the
    // child's next write meets a closed pipe. Lines received so far are kept.
    void closeOutput();

    // Waits until an event from index `from` on satisfies the predicate; gives its index.
    std::optional<size_t> waitForEvent (const std::function<bool (const HostEvent&)>& predicate,
                                        std::chrono::milliseconds timeout, size_t from = 0);
    std::optional<size_t> waitForType (const char* type, std::chrono::milliseconds timeout, size_t from = 0);
    // Reading the events in order: the first from `cursor` on that the predicate accepts, with
    // the cursor moved past it.
    std::optional<HostEvent> nextEvent (const std::function<bool (const HostEvent&)>& predicate,
                                        std::chrono::milliseconds timeout, size_t& cursor);

    std::vector<HostEvent> events() const;   // received so far
    std::string stderrText() const;          // received so far

    // Waits for the child to end; kills it (SIGKILL) when the timeout passes first. Closes
    // the input first when `closeInputFirst`. Gives everything it wrote.
    HostRunResult finish (std::chrono::milliseconds timeout, bool closeInputFirst = true);

private:
    void pumpOutput();
    void appendStdout (const char* data, size_t size);

    std::string errorText;
    bool checksSchema = false;   // the engine's own binary: its events are checked at the end
    pid_t childPid = -1;
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    int wakeRead = -1, wakeWrite = -1;
    std::thread pump;
    bool finished = false;
    ChildExit exitState;

    mutable std::mutex mutex;
    std::condition_variable received;
    std::string stdoutBytes;
    size_t parsedUpTo = 0;
    std::vector<HostEvent> eventList;
    std::string stderrBytes;
    bool stdoutOpen = true, stderrOpen = true, stdoutClosedByUs = false;
};

// Runs the engine on the given input (written whole, then the input is closed) and waits for
// it to end, at most `timeout`.
HostRunResult runHost (const std::string& inputText, std::chrono::milliseconds timeout,
                       EnvironmentOverrides environment = {});

} // namespace larkpin::test
