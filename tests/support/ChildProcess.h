#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace larkpin::test
{

// Environment changes for a child: a value sets the variable, std::nullopt removes it.
using EnvironmentOverrides = std::map<std::string, std::optional<std::string>>;

// A name no other test run on this machine uses: prefix, process id and a per-process counter.
std::string uniqueName (const std::string& prefix);

// Starts argv[0] (searched in PATH when it has no slash) with the parent's environment
// changed by `overrides`, and the given descriptors as its standard input, output and error
// (each is duplicated onto 0, 1, 2 in the child; the parent keeps its own copies). The child
// gets SIGTERM if the thread that started it dies, so a crashed test leaves no process
// behind. Returns the child's process id, or -1 with errorText set.
pid_t spawnChild (const std::vector<std::string>& argv, const EnvironmentOverrides& overrides,
                  int stdinFd, int stdoutFd, int stderrFd, std::string& errorText);

// The result of waiting for a child.
struct ChildExit
{
    bool exited = false;      // the child has ended and was reaped
    int exitStatus = -1;      // its exit status when it called exit
    int termSignal = 0;       // the signal that ended it, 0 when it exited
};

// Waits up to `timeout` for the child to end; does not kill it.
ChildExit waitForChild (pid_t pid, std::chrono::milliseconds timeout);

// Ends the child by its process id: SIGTERM, up to `grace` for it to end, then SIGKILL.
ChildExit stopChild (pid_t pid, std::chrono::milliseconds grace);

} // namespace larkpin::test
