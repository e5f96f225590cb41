// File mapping on POSIX systems: mmap over an anonymous reserved region.
#include "platform/FileMapping.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"

namespace vorna {

TFileMapping::TFileMapping(const std::string& path) {
    // Non-blocking, so that a FIFO fails as an empty file instead of waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) RaiseOSError(errno);

    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        throw EFileMappingViewError("Failed to obtain size of file");
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (info.st_size <= 0) {
        ::close(fd);
        throw EFileMappingError("Failed to create FileMapping");
    }

    // Reserve room for the file plus the LF after it, then lay the file over
    // the front of that room.  The tail of the last page (or the extra page
    // when the size is a whole number of pages) takes the LF.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t regionSize = (size + 1 + page - 1) / page * page;
    void* region = ::mmap(nullptr, regionSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) {
        ::close(fd);
        throw EFileMappingError("Failed to create FileMapping");
    }
    // Populated at once: the text is read front to back anyway, and one
    // batch of page-table entries costs far less than a fault per 64 KB.
    // Read-only, so the pages stay the page cache's own.
    void* view = ::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0);
    bool ok = view != MAP_FAILED;
    char* const bytes = static_cast<char*>(region);
    const std::size_t tail = size / page * page;
    if (ok && tail < size) {
        // The LF lands in the last file page, past the end of the file:
        // that one page is mapped again privately writable.
        ok = ::mmap(bytes + tail, size - tail, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
                    static_cast<off_t>(tail)) != MAP_FAILED;
    }
    ::close(fd);
    if (!ok) {
        ::munmap(region, regionSize);
        throw EFileMappingViewError("Failed to create FileMappingView");
    }
    bytes[size] = '\n';
    ::mprotect(bytes + tail, regionSize - tail, PROT_READ);

    FRegion = region;
    FRegionSize = regionSize;
    FData = static_cast<const char*>(region);
    FSize = size;
}

TFileMapping::~TFileMapping() {
    if (FRegion) ::munmap(FRegion, FRegionSize);
}

std::unique_ptr<TFileMapping> TFileMapping::OpenIfExists(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return nullptr;
    return std::make_unique<TFileMapping>(path);
}

}  // namespace vorna
