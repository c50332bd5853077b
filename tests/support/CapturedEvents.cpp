/*
 * Points the engine's event stream at an anonymous temporary file for the life of the object and
 * reads it back on demand. text() flushes, rewinds and reads the whole file, and lines() splits
 * that text at line feeds. The destructor detaches the stream before closing the file, so no later
 * write goes to a closed FILE.
 */
#include "support/CapturedEvents.h"

#include "host/EventWriter.h"

namespace larkpin::test
{
CapturedEvents::CapturedEvents() : file (std::tmpfile())
{
    setEventStream (file);
}

CapturedEvents::~CapturedEvents()
{
    setEventStream (nullptr);
    if (file != nullptr)
        std::fclose (file);
}

std::string CapturedEvents::text() const
{
    std::string all;
    if (file == nullptr)
        return all;
    // Flushing first moves buffered writes into the file before the rewind reads it from the
    // start.
    std::fflush (file);
    std::rewind (file);
    char buffer[65536];
    for (size_t n; (n = std::fread (buffer, 1, sizeof (buffer), file)) > 0;)
        all.append (buffer, n);
    return all;
}

std::vector<std::string> CapturedEvents::lines() const
{
    std::vector<std::string> result;
    const auto all = text();
    size_t start = 0;
    for (size_t end; (end = all.find ('\n', start)) != std::string::npos; start = end + 1)
        result.push_back (all.substr (start, end - start));
    // Text after the last line feed is still returned, marked so a test can see that it was never
    // terminated.
    if (start < all.size())
        result.push_back (all.substr (start) + "<no line feed>");
    return result;
}
} // namespace larkpin::test
