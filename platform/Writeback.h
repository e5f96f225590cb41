// A hint to the system about a file being written: start putting these
// bytes on the disk now, without waiting.  A large file written front to
// back then reaches the disk while the rest is produced, and the flush at
// its end finds little left to do.
//
// Only a hint: nothing depends on whether the system follows it, and where
// it has no such hint it does nothing.
#pragma once

#include <cstdint>

namespace vorna {

void StartWriteback(int fd, std::uint64_t offset, std::uint64_t bytes) noexcept;

}  // namespace vorna
