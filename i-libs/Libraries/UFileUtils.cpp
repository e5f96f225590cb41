#include "UFileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "Errors.h"

namespace vorna {

std::unique_ptr<std::vector<std::string>> FilesToDeleteAtExit;
std::unique_ptr<std::vector<std::string>> DirsToDeleteAtExit;

namespace {

// --- Path helpers ---

// Index of the '.' that starts the extension, or npos.
std::size_t ExtensionDot(std::string_view path) {
    const std::size_t last = path.find_last_of("./");
    if (last == std::string_view::npos || path[last] != '.') return std::string_view::npos;
    return last;
}

std::string TrimBlanksAndControls(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return std::string(text.substr(begin, end - begin));
}

// --- Date-times ---

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kDaysFrom1899To1970 = 25569;

// --- Directory searches ---

enum class EntryKind { File, Directory, System };

struct SearchEntry {
    std::string name;
    EntryKind kind;
    TDateTime time;
};

TDateTime StatTime(const struct stat& st) { return UnixTimeToFileDateTime(st.st_mtime); }

EntryKind KindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return EntryKind::File;
    return EntryKind::System;
}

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
        // A link is an entry of its own but has its target's time, as when
        // it is named plainly (a dangling link keeps its own).
        struct stat target;
        const TDateTime time = S_ISLNK(st.st_mode) && stat((prefix + name).c_str(), &target) == 0
                                   ? StatTime(target)
                                   : StatTime(st);
        result.push_back(SearchEntry{std::move(name), KindOf(st), time});
    }
    return result;
}

std::string SeparatorFor(const std::string& dir) {
    return !dir.empty() && dir.back() == '/' ? std::string() : std::string("/");
}

// One mask's search of CollectFiles, subdirectories included.
void CollectFilesForMask(const std::string& dir, const std::string& mask,
                         std::vector<std::string>& list, bool recurse, TDateTime minTime,
                         TDateTime maxTime) {
    const std::string separator = SeparatorFor(dir);
    for (const auto& entry : Search(dir + separator + (mask.empty() ? "*.*" : mask))) {
        if (entry.kind == EntryKind::File && minTime < entry.time && entry.time < maxTime)
            list.push_back(dir + separator + entry.name);
    }
    if (!recurse) return;
    std::vector<std::string> subdirs;
    for (const auto& entry : Search(dir + separator + "*.*")) {
        if (entry.kind == EntryKind::Directory && !entry.name.empty() && entry.name[0] != '.')
            subdirs.push_back(dir + separator + entry.name);
    }
    for (const auto& subdir : subdirs)
        CollectFilesForMask(subdir, mask, list, recurse, minTime, maxTime);
}

[[noreturn]] void RaiseFileSave(const std::string& fileName, int code) {
    throw EFileSave("Couldn't SaveBufferToFile \"" + fileName + "\".#13#10" + SysErrorMessage(code));
}

}  // namespace

// --- Path helpers ---

bool FileExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFileExt(std::string_view path) {
    const std::size_t dot = ExtensionDot(path);
    return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
    std::string result(path.substr(0, std::min(ExtensionDot(path), path.size())));
    result += extension;
    return result;
}

std::string ExtractFileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string AsciiLowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

bool DeleteFile(const std::string& path) { return !path.empty() && unlink(path.c_str()) == 0; }

// --- Reading and writing ---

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

ByteString LoadFileToBytes(const std::string& fileName) {
    return LoadFileRange(fileName, 0, 2147483647);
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

void SaveBytesToFile(const std::string& fileName, const ByteString& data) {
    if (data.size() > 2147483647u)  // beyond the 32-bit counts of the file helpers
        RaiseFileSave(fileName, EFBIG);
    SaveBufferToFile(fileName, data.data(), static_cast<std::int32_t>(data.size()));
}

// --- Times and searches ---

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

bool MatchesMask(std::string_view name, std::string_view mask) {
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos)
        mask.remove_suffix(2);  // "abc.*" also matches "abc"; "*.*" matches all
    // Greedy wildcard match with one backtracking point (linear in practice).
    std::size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starM = m++;
            starN = n;
        } else if (starM != std::string_view::npos) {
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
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

void CollectFiles(const std::string& dir, const std::string& masks, std::vector<std::string>& list,
                  bool recurse, TDateTime minTime, TDateTime maxTime) {
    if (minTime == 0) minTime = -1e38;
    if (maxTime == 0) maxTime = 1e38;
    // The masks are served from the last to the first, each with its whole
    // search (subdirectories included) before the one before it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = masks.find(';', start);
        parts.push_back(TrimBlanksAndControls(
            std::string_view(masks).substr(start, semi == std::string::npos ? std::string::npos : semi - start)));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        CollectFilesForMask(dir, *it, list, recurse, minTime, maxTime);
}

void CollectDirs(const std::string& dir, std::vector<std::string>& list, bool recurse) {
    const std::string separator = SeparatorFor(dir);
    for (const auto& entry : Search(dir + separator + "*.*")) {
        if (entry.kind != EntryKind::Directory || entry.name.empty() || entry.name[0] == '.') continue;
        const std::string path = dir + separator + entry.name;
        list.push_back(path);
        if (recurse) CollectDirs(path, list, true);
    }
}

void DeleteDirTree(const std::string& dir) {
    std::vector<std::string> list;
    CollectDirs(dir, list, false);
    for (const auto& subdir : list) DeleteDirTree(subdir);
    list.clear();
    CollectFiles(dir, "*.*", list, false, 0, 0);
    for (const auto& file : list) DeleteFile(file);
    if (!dir.empty()) rmdir(dir.c_str());
}

void DeleteFilesAndDirsListedForExit() {
    if (FilesToDeleteAtExit) {
        const auto& files = *FilesToDeleteAtExit;
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            if (FileExists(*it)) DeleteFile(*it);
    }
    if (DirsToDeleteAtExit) {
        const auto& dirs = *DirsToDeleteAtExit;
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) DeleteDirTree(*it);
    }
}

namespace {
// Runs the exit-time cleanup when the program ends; declared after the two
// lists so it is destroyed before them.
struct ExitCleanup {
    ~ExitCleanup() { DeleteFilesAndDirsListedForExit(); }
} exitCleanup;
}  // namespace

}  // namespace vorna
