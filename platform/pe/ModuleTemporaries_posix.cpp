// Temporary files of a module rewrite on POSIX systems: mkstemp names them,
// flock marks the ones in use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/pe/ModuleTemporaries.h"

namespace vorna {

namespace {

struct SplitPath {
    std::string directory, name;
};

SplitPath Split(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the entry when no process holds the lock of its file and the name
// still leads to that file.
bool RemoveIfAbandoned(int dirFd, const char* name) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    bool removed = false;
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino)
        removed = ::unlinkat(dirFd, name, 0) == 0;
    ::close(fd);
    return removed;
}

}  // namespace

int CreateModuleTemporary(const std::string& target, std::string& path) {
    const SplitPath parts = Split(target);
    const std::string pattern = parts.directory + "/" + ModuleTemporaryPrefix(parts.name) + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    path.assign(name.data());
    // The new file is ours alone: nobody else can hold its lock yet.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
    return fd;
}

std::size_t RemoveStaleModuleTemporaries(const std::string& modulePath) {
    char resolved[PATH_MAX];
    if (modulePath.empty() || ::realpath(modulePath.c_str(), resolved) == nullptr) return 0;
    const SplitPath parts = Split(resolved);
    DIR* dir = ::opendir(parts.directory.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(dir))
        if (IsModuleTemporaryName(entry->d_name, parts.name)) candidates.emplace_back(entry->d_name);
    std::size_t removed = 0;
    for (const auto& name : candidates)
        if (RemoveIfAbandoned(::dirfd(dir), name.c_str())) ++removed;
    ::closedir(dir);
    return removed;
}

}  // namespace vorna
