// The write-back hint through Linux's sync_file_range; see Writeback.h.
// Built where it is found (platform/CMakeLists.txt).
#include "platform/Writeback.h"

#include <fcntl.h>

namespace vorna {

void StartWriteback(int fd, std::uint64_t offset, std::uint64_t bytes) noexcept {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(bytes), SYNC_FILE_RANGE_WRITE);
}

}  // namespace vorna
