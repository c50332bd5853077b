/*
 * Starts, waits for and stops child processes for tests on Linux. spawnChild prepares the argument
 * and environment arrays before fork, so the child only redirects descriptors, resets signals and
 * calls exec, and a close-on-exec pipe tells the parent whether exec worked. waitForChild polls
 * waitpid until the child ends or a deadline passes, and stopChild sends SIGTERM, then SIGKILL if
 * the grace period runs out. uniqueName makes names that differ per process and per call.
 */
#include "support/ChildProcess.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace larkpin::test
{
namespace
{
// Starts from the current environment, where a later duplicate name overwrites an earlier one and
// entries without '=' are dropped; an override with a value sets the variable and one without
// removes it.
std::vector<std::string> buildEnvironment (const EnvironmentOverrides& overrides)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    {
        const std::string text (*entry);
        const auto equals = text.find ('=');
        if (equals != std::string::npos)
            variables[text.substr (0, equals)] = text.substr (equals + 1);
    }
    for (const auto& [name, value] : overrides)
    {
        if (value)
            variables[name] = *value;
        else
            variables.erase (name);
    }

    std::vector<std::string> result;
    for (const auto& [name, value] : variables)
        result.push_back (name + "=" + value);
    return result;
}

// The pointers point into strings, so that vector must stay unchanged while they are used; the
// final null ends the list as exec requires.
std::vector<char*> pointersTo (std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back (s.data());
    pointers.push_back (nullptr);
    return pointers;
}

} // namespace

std::string uniqueName (const std::string& prefix)
{
    static std::atomic<int> counter { 0 };
    // For prefix "fifo", process 4321 and the third call the name is "fifo-4321-3".
    return prefix + "-" + std::to_string (::getpid()) + "-" + std::to_string (++counter);
}

pid_t spawnChild (const std::vector<std::string>& argv, const EnvironmentOverrides& overrides,
                  int stdinFd, int stdoutFd, int stderrFd, std::string& errorText)
{
    if (argv.empty())
    {
        errorText = "no program given";
        return -1;
    }

    // All copying and allocation happens before fork, because the child may only make
    // async-signal-safe calls.
    auto arguments = argv;
    auto environment = buildEnvironment (overrides);
    auto argumentPointers = pointersTo (arguments);
    auto environmentPointers = pointersTo (environment);

    // Tells the parent whether exec worked: the pipe closes on exec, or carries errno.
    int execReport[2];
    if (::pipe2 (execReport, O_CLOEXEC) != 0)
    {
        errorText = std::strerror (errno);
        return -1;
    }

    // Taken before fork so the child can tell whether the parent has already died before the death
    // signal was armed.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        errorText = std::strerror (errno);
        ::close (execReport[0]);
        ::close (execReport[1]);
        return -1;
    }
    if (pid == 0)
    {
        // Only async-signal-safe calls from here to exec.
        ::close (execReport[0]);
        const int report = execReport[1];
        ::prctl (PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl ran, no SIGTERM would ever arrive, so the child exits at
        // once.
        if (::getppid() != parent)
            ::_exit (127);

        // The test process ignores SIGPIPE; the child must start with the platform defaults.
        struct sigaction reset {};
        reset.sa_handler = SIG_DFL;
        // Calls for SIGKILL, SIGSTOP and unused numbers fail and are ignored.
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction (sig, &reset, nullptr);
        sigset_t none;
        ::sigemptyset (&none);
        ::sigprocmask (SIG_SETMASK, &none, nullptr);

        // The child exits with 127 if any of the three standard descriptors cannot be set.
        if (::dup2 (stdinFd, 0) < 0 || ::dup2 (stdoutFd, 1) < 0 || ::dup2 (stderrFd, 2) < 0)
            ::_exit (127);

        // Close every other descriptor except the report pipe, which closes itself on exec.
        if (report > 3)
            ::syscall (SYS_close_range, 3U, static_cast<unsigned> (report - 1), 0U);
        ::syscall (SYS_close_range, static_cast<unsigned> (report + 1), ~0U, 0U);

        ::execvpe (argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        // exec only returns on failure; its errno goes through the pipe for the parent to report.
        const int error = errno;
        (void) ::write (report, &error, sizeof (error));
        ::_exit (127);
    }

    ::close (execReport[1]);
    // The parent's own write end is already closed, so the read returns 0 at end of file when exec
    // succeeded and closed the pipe, or the sizeof(int) bytes of the child's errno.
    int childError = 0;
    ssize_t got;
    do
        got = ::read (execReport[0], &childError, sizeof (childError));
    while (got < 0 && errno == EINTR);
    ::close (execReport[0]);

    if (got == static_cast<ssize_t> (sizeof (childError)))
    {
        ::waitpid (pid, nullptr, 0);
        errorText = "cannot run " + argv.front() + ": " + std::strerror (childError);
        return -1;
    }
    return pid;
}

ChildExit waitForChild (pid_t pid, std::chrono::milliseconds timeout)
{
    ChildExit result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        // WNOHANG makes each call return at once, so the loop can check the deadline.
        const pid_t reaped = ::waitpid (pid, &status, WNOHANG);
        if (reaped == pid)
        {
            result.exited = true;
            if (WIFEXITED (status))
                result.exitStatus = WEXITSTATUS (status);
            else if (WIFSIGNALED (status))
                result.termSignal = WTERMSIG (status);
            return result;
        }
        // A waitpid error other than EINTR, such as a pid that is no child of this process,
        // returns with exited false.
        if (reaped < 0 && errno != EINTR)
            return result;
        if (std::chrono::steady_clock::now() >= deadline)
            return result;
        // Polls every 5 ms until the child ends or the deadline passes.
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

ChildExit stopChild (pid_t pid, std::chrono::milliseconds grace)
{
    ::kill (pid, SIGTERM);
    auto result = waitForChild (pid, grace);
    // If SIGTERM did not end the child within the grace period, SIGKILL follows and the wait gets
    // up to 10 seconds more.
    if (! result.exited)
    {
        ::kill (pid, SIGKILL);
        result = waitForChild (pid, std::chrono::seconds (10));
    }
    return result;
}

} // namespace larkpin::test
