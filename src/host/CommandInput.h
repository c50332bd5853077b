#pragma once

#include <atomic>
#include <streambuf>

namespace larkpin
{

// A file descriptor (standard input) read as a stream whose end can be brought forward from
// another thread: after stop() the stream reports the end of input at its next character,
// also to a read that is already waiting, and wasStopped() tells a reader that a line it
// was reading was cut by it. stop() only sets a flag and writes to a pipe.
class CommandInput final : public std::streambuf
{
public:
    explicit CommandInput (int fileDescriptor);
    ~CommandInput() override;

    void stop() noexcept;
    bool wasStopped() const noexcept { return stopped.load(); }

    CommandInput (const CommandInput&) = delete;
    CommandInput& operator= (const CommandInput&) = delete;

protected:
    // The get area stays empty, so every character passes through uflow and a stop takes
    // effect at once, not after the buffered input.
    int_type underflow() override;
    int_type uflow() override;

private:
    bool fill();

    int fd;
    long position = 0, end = 0;
    int wakeRead = -1, wakeWrite = -1;
    std::atomic<bool> stopped { false };
    char buffer[1 << 16];
};

} // namespace larkpin
