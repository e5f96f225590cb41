// No write-back hint on this system; see Writeback.h.
#include "platform/Writeback.h"

namespace vorna {

void StartWriteback(int, std::uint64_t, std::uint64_t) noexcept {}

}  // namespace vorna
