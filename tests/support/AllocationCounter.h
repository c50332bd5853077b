#pragma once

#include <cstdint>

namespace larkpin::test
{

// Counts heap allocations (operator new and malloc-family calls through new) made on the
// calling thread while a scope is open. Used to prove that real-time code allocates nothing.
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();

    // Allocations counted on this thread since construction.
    std::int64_t count() const;

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

private:
    std::int64_t start;
};

// Allocations made on the calling thread since the process started (only counted while at
// least one AllocationCounter is open on it).
std::int64_t threadAllocationCount();

} // namespace larkpin::test
