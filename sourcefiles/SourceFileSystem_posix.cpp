// The source search's file system on POSIX systems: folders by device and
// inode, search paths separated by ':'.
#include <sys/stat.h>

#include "sourcefiles/SourceFileSystem.h"

namespace vorna {

char SearchPathSeparator() { return ':'; }

std::optional<FolderIdentity> IdentifyFolder(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace vorna
