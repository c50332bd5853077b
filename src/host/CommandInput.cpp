/*
 * Reads the descriptor through a 64 KiB buffer, handing out one character per call, while poll
 * watches both the descriptor and a self-pipe so that stop() from another thread wakes a blocked
 * read. fill() refills only when the buffer is used up, and it checks the stop flag before and
 * after each wait, so end of input is reported at the next character after stop().
 */
#include "host/CommandInput.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace larkpin
{

CommandInput::CommandInput (int fileDescriptor) : fd (fileDescriptor)
{
    int fds[2];
    // If the pipe cannot be made, both ends stay -1 and poll watches only the descriptor, so a
    // stop then takes effect only once input arrives or ends.
    if (::pipe2 (fds, O_CLOEXEC | O_NONBLOCK) == 0)
    {
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
}

CommandInput::~CommandInput()
{
    if (wakeRead >= 0)
        ::close (wakeRead);
    if (wakeWrite >= 0)
        ::close (wakeWrite);
}

void CommandInput::stop() noexcept
{
    stopped.store (true);
    if (wakeWrite >= 0)
    {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write (wakeWrite, &byte, 1);
    }
}

CommandInput::int_type CommandInput::underflow()
{
    return fill() ? traits_type::to_int_type (buffer[position]) : traits_type::eof();
}

CommandInput::int_type CommandInput::uflow()
{
    return fill() ? traits_type::to_int_type (buffer[position++]) : traits_type::eof();
}

bool CommandInput::fill()
{
    for (;;)
    {
        if (stopped.load())
            return false;
        if (position < end)
            return true;

        pollfd watched[2] { { fd, POLLIN, 0 }, { wakeRead, POLLIN, 0 } };
        if (::poll (watched, wakeRead >= 0 ? 2 : 1, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (stopped.load())
            return false;
        if (watched[0].revents == 0)
            continue;

        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        position = 0;
        end = static_cast<long> (n);
    }
}

} // namespace larkpin
