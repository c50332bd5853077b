#pragma once

#include <cstddef>

namespace larkpin
{

// The JACK client library maps the server's shared segments into every client and locks all
// their pages into it (where the memory-lock limit allows, as for root or the audio group): about
// 100 MB for the server's port table, of which a client touches a few pages. This unlocks those
// mappings and drops their pages from this process; the contents stay in the segment, which the
// server keeps in memory, and a page the engine uses comes back at its first touch (a minor
// fault, no copy). Returns the bytes of mappings treated.
std::size_t releaseJackSegmentPages() noexcept;

} // namespace larkpin
