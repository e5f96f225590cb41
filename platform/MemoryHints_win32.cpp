// Memory hints on Windows: large pages there need a privilege and memory
// allocated for them from the start, so there is no hint to give afterwards.
#include "platform/MemoryHints.h"

namespace vorna {

void AdviseHugePages(void*, std::size_t) noexcept {}

}  // namespace vorna
