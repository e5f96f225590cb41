// The file helpers' system part on POSIX systems: existence, reading and
// writing, times and directory searches.
#include "i-libs/Libraries/UFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/Errors.h"
#include "i-libs/Libraries/UFileUtilsSystem.h"

namespace vorna {

namespace file_system {

namespace {

TDateTime StatTime(const struct stat& st) { return UnixTimeToFileDateTime(st.st_mtime); }

EntryKind KindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return EntryKind::File;
    return EntryKind::System;
}

}  // namespace

// Every entry of the directory part of `searchPath` whose name matches its
// last component, in byte order of the names.  An unreadable directory
// yields nothing.
std::vector<SearchEntry> Search(const std::string& searchPath) {
    std::vector<SearchEntry> result;
    const std::size_t slash = searchPath.rfind('/');
    std::string dir;
    std::string pattern;
    if (slash == std::string::npos) {
        dir = ".";
        pattern = searchPath;
    } else {
        dir = slash == 0 ? std::string("/") : searchPath.substr(0, slash);
        pattern = searchPath.substr(slash + 1);
    }
    DIR* handle = opendir(dir.c_str());
    if (!handle) return result;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(handle)) {
        if (MatchesMask(entry->d_name, pattern)) names.emplace_back(entry->d_name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (auto& name : names) {
        struct stat st;
        if (lstat((prefix + name).c_str(), &st) != 0) continue;  // vanished meanwhile
        const bool hidden = name[0] == '.';
        // A link is an entry of its own but has its target's time, as when
        // it is named plainly (a dangling link keeps its own).
        struct stat target;
        const TDateTime time = S_ISLNK(st.st_mode) && stat((prefix + name).c_str(), &target) == 0
                                   ? StatTime(target)
                                   : StatTime(st);
        result.push_back(SearchEntry{std::move(name), KindOf(st), time, hidden});
    }
    return result;
}

const std::string_view kPathDelimiters = "/";
const int kFileTooLargeCode = EFBIG;

bool RemoveDir(const std::string& dir) { return rmdir(dir.c_str()) == 0; }

}  // namespace file_system

using namespace file_system;

bool FileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

ByteString LoadFileRange(const std::string& fileName, std::int32_t offset, std::int32_t maxCount) {
    ByteString result;
    if (fileName.empty()) return result;
    // Non-blocking so that a FIFO cannot stall the open; only regular files
    // are read.
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return result;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return result;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::int64_t size = static_cast<std::uint32_t>(st.st_size);  // sizes are 32-bit
    if (offset < 0) offset = 0;
    std::int64_t n = size - offset;
    if (maxCount < n) n = maxCount;
    if (n > 0) {
        result.resize(static_cast<std::size_t>(n));
        std::size_t got = 0;
        while (got < result.size()) {
            const ssize_t r = pread(fd, result.data() + got, result.size() - got,
                                    static_cast<off_t>(offset) + static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;  // the file shrank, or the read failed
            got += static_cast<std::size_t>(r);
        }
        result.resize(got);
    }
    close(fd);
    return result;
}

void SaveBufferToFile(const std::string& fileName, const void* buffer, std::int32_t count) {
    // Non-blocking so that an existing FIFO without reader fails instead of
    // waiting; for a regular file the flag changes nothing.
    const int fd = fileName.empty()
                       ? (errno = ENOENT, -1)
                       : open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) RaiseFileSave(fileName, errno);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    const std::size_t total = count > 0 ? static_cast<std::size_t>(count) : 0;
    while (done < total) {
        const ssize_t w = write(fd, bytes + done, total - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int code = w < 0 ? errno : ENOSPC;
            close(fd);
            RaiseFileSave(fileName, code);
        }
        done += static_cast<std::size_t>(w);
    }
    if (close(fd) != 0 && errno != EINTR) RaiseFileSave(fileName, errno);
}

TDateTime UnixTimeToFileDateTime(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return 0;
    const std::int64_t days =
        DaysFromCivil(static_cast<std::int64_t>(local.tm_year) + 1900,
                      static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday)) +
        kDaysFrom1899To1970;
    const int seconds = local.tm_hour * 3600 + local.tm_min * 60 + (local.tm_sec & ~1);
    const double fraction = seconds / 86400.0;
    // Before 1899-12-30 the time of day counts away from zero.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

TDateTime FileModifiedTime(const std::string& fileName) {
    if (fileName.empty()) return 0;
    const std::string last = ExtractFileName(fileName);
    if (last.find_first_of("*?") != std::string::npos) {
        const auto entries = Search(fileName);
        return entries.empty() ? 0 : entries.front().time;
    }
    struct stat st;
    if (stat(fileName.c_str(), &st) != 0 && lstat(fileName.c_str(), &st) != 0) return 0;
    return StatTime(st);
}

}  // namespace vorna
