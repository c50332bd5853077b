/*
 * Reads this process's memory map line by line. Each shared mapping whose path starts with
 * /dev/shm/jack is unlocked and its pages are dropped. The result adds up the lengths that madvise
 * accepted.
 */
#include "host/SharedSegments.h"

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

namespace larkpin
{

std::size_t releaseJackSegmentPages() noexcept
{
    std::FILE* maps = std::fopen ("/proc/self/maps", "r");
    if (maps == nullptr)
        return 0;
    std::size_t released = 0;
    char line[512];
    while (std::fgets (line, sizeof (line), maps) != nullptr)
    {
        unsigned long start = 0, end = 0;
        char permissions[8] = {};
        int pathAt = 0;
        // %n records where the path begins. A line with fewer than three fields, or without a
        // path, is skipped.
        if (std::sscanf (line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, permissions, &pathAt) < 3 || pathAt <= 0)
            continue;
        // Only shared mappings of the server's segments: dropping their pages loses nothing.
        if (permissions[3] != 's' || std::strncmp (line + pathAt, "/dev/shm/jack", 13) != 0 || end <= start)
            continue;
        auto* address = reinterpret_cast<void*> (start);
        const std::size_t length = end - start;
        ::munlock (address, length);
        if (::madvise (address, length, MADV_DONTNEED) == 0)
            released += length;
    }
    std::fclose (maps);
    return released;
}

} // namespace larkpin
