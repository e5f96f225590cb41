// Memory hints through Linux's madvise(MADV_HUGEPAGE) and glibc's mallopt; see
// MemoryHints.h.  Built where both are found (platform/CMakeLists.txt).
#include "platform/MemoryHints.h"

#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>

namespace vorna {

void AdviseHugePages(void* start, std::size_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void ReuseFreedMemory() noexcept {
    // Large blocks from the heap rather than mappings of their own (which go
    // back to the system when freed), and a heap that is not trimmed.
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // One heap for every thread: what one thread frees, another reuses.
    ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace vorna
