// What the source search needs of the file system that differs between
// systems: how a list of folders is written, and which folder a path is
// (through symbolic links, junctions and other names of the same folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorna {

// The separator of the system's search paths (PATH): ':' on POSIX systems,
// ';' on Windows.
char SearchPathSeparator();

// A folder as the file system knows it: two paths are the same folder when
// their identities are equal.
struct FolderIdentity {
    std::uint64_t device = 0, node = 0;
    bool operator==(const FolderIdentity&) const = default;
    bool operator<(const FolderIdentity& o) const {
        return device != o.device ? device < o.device : node < o.node;
    }
};
// The identity of the folder at `path` (links followed); none when it cannot
// be opened.
std::optional<FolderIdentity> IdentifyFolder(const std::filesystem::path& path);

}  // namespace vorna
