// Hints to the system about how large blocks of memory will be used.
//
// Only hints: nothing a program computes depends on whether the system follows
// them, and where it has no such hint they do nothing.
#pragma once

#include <cstddef>
#include <vector>

namespace vorna {

// Asks the system to back the whole 2 MB pages inside a large block of
// memory with huge pages: a table of millions of entries then takes a few
// dozen page faults instead of one per 4 KB.
void AdviseHugePages(void* start, std::size_t bytes) noexcept;

// Asks the allocator to keep the memory a program frees for its next
// allocations instead of handing it back to the system.  For a program that
// builds large tables after freeing others (the PDB after the conversion):
// pages it has are reused as they are, where fresh ones cost their zeroing
// (and on some virtual machines much more).  The memory in use never grows
// by it; the process just keeps what it had until it ends.
void ReuseFreedMemory() noexcept;

// Reserves room for `count` elements in `table` and asks for huge pages for
// the reserved block (room never used costs address space, not memory).
template <typename T>
void ReserveWithHugePages(std::vector<T>& table, std::size_t count) {
    table.reserve(count);
    AdviseHugePages(table.data(), table.capacity() * sizeof(T));
}

}  // namespace vorna
