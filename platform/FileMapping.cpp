#include "FileMapping.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Errors.h"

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
    void* view = ::mmap(region, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
    ::close(fd);
    if (view == MAP_FAILED) {
        ::munmap(region, regionSize);
        throw EFileMappingViewError("Failed to create FileMappingView");
    }
    static_cast<char*>(region)[size] = '\n';
    ::mprotect(region, regionSize, PROT_READ);
    ::madvise(region, size, MADV_SEQUENTIAL);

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
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
        return nullptr;
    return std::make_unique<TFileMapping>(path);
}

}  // namespace vorna
