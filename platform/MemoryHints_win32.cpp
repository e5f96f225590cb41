// Memory hints on Windows: large pages there need a privilege and memory
// allocated for them from the start, so there is no hint to give afterwards.
#include "platform/MemoryHints.h"

namespace vorna {

void AdviseHugePages(void*, std::size_t) noexcept {}

// No such setting: the Windows heap keeps freed blocks up to its large-block
// size (about 1 MB) and gives larger ones back, whatever one asks.
void ReuseFreedMemory() noexcept {}

}  // namespace vorna
