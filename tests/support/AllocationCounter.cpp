/*
 * Replaces the global operator new and delete with versions built on malloc, aligned_alloc and
 * free that increment a per-thread total while at least one AllocationCounter is open on the
 * calling thread. A counter notes the total when it is built and count() returns how far it has
 * grown; nested counters share that one total. Every delete form calls free, since each new form
 * takes its memory from the C allocator.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace
{
thread_local std::int64_t allocations = 0;
thread_local int openCounters = 0;

void* countedAllocate (std::size_t size)
{
    // The allocation is counted before it is attempted, so a failed attempt is counted too.
    if (openCounters > 0)
        ++allocations;
    // malloc(0) may return null, which would be reported as bad_alloc, so a zero-byte request is
    // made for one byte.
    if (size == 0)
        size = 1;
    if (void* p = std::malloc (size))
        return p;
    throw std::bad_alloc();
}

void* countedAllocateAligned (std::size_t size, std::align_val_t alignment)
{
    if (openCounters > 0)
        ++allocations;
    auto a = static_cast<std::size_t> (alignment);
    // aligned_alloc wants the size to be a multiple of the alignment: 100 bytes at alignment 64
    // become 128, and 0 bytes become 64.
    std::size_t rounded = ((size == 0 ? 1 : size) + a - 1) / a * a;
    if (void* p = std::aligned_alloc (a, rounded))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAllocate (size); }
void* operator new[] (std::size_t size) { return countedAllocate (size); }
// The nothrow forms turn bad_alloc into a null result.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocate (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAllocate (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return countedAllocateAligned (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAllocateAligned (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace larkpin::test
{
// Starting from the current total keeps allocations made before this counter, or while no counter
// was open, out of count().
AllocationCounter::AllocationCounter() : start (allocations) { ++openCounters; }
AllocationCounter::~AllocationCounter() { --openCounters; }
std::int64_t AllocationCounter::count() const { return allocations - start; }
std::int64_t threadAllocationCount() { return allocations; }
} // namespace larkpin::test
