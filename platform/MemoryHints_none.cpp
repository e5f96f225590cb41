// Memory hints where the system has none to take (Windows, and POSIX systems
// without Linux's madvise flag or glibc's mallopt); see MemoryHints.h.
#include "platform/MemoryHints.h"

namespace vorna {

// Windows: large pages need a privilege and memory allocated for them from
// the start, so there is no hint to give afterwards.
void AdviseHugePages(void*, std::size_t) noexcept {}

// Windows: no such setting; its heap keeps freed blocks up to its
// large-block size (about 1 MB) and gives larger ones back, whatever one asks.
void ReuseFreedMemory() noexcept {}

}  // namespace vorna
