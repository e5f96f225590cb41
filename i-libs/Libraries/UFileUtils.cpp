/*
 * Builds path handling, mask matching, recursive collection and tree deletion on top of a few
 * primitives that a per-system file supplies: Search, RemoveDir, DeleteFile, LoadFileRange and
 * SaveBufferToFile. Collecting and deleting both go through Search, which gives one directory
 * level per call, so the recursion happens here. Deletion collects a level first and removes it
 * afterwards. The two exit lists are the only shared mutable state, read by the cleanup that a
 * static object's destructor starts.
 */
#include "i-libs/Libraries/UFileUtils.h"

#include <algorithm>
#include <cerrno>

#include "platform/Errors.h"
#include "i-libs/Libraries/UFileUtilsSystem.h"

namespace vorna {

using namespace file_system;

std::unique_ptr<std::vector<std::string>> FilesToDeleteAtExit;
std::unique_ptr<std::vector<std::string>> DirsToDeleteAtExit;

namespace {

// --- Path helpers ---

// Index of the '.' that starts the extension, or npos.
std::size_t ExtensionDot(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t delimiter = path.find_last_of(kPathDelimiters);
    // A dot inside a directory name does not count: in "a.b/c" the dot is at 1 and the delimiter
    // at 3, so there is no extension.
    if (dot == std::string_view::npos || (delimiter != std::string_view::npos && delimiter > dot))
        return std::string_view::npos;
    return dot;
}

std::string TrimBlanksAndControls(std::string_view text) {
    // The casts to unsigned char keep UTF-8 bytes above 127 from comparing as negative and being
    // trimmed as control characters.
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return std::string(text.substr(begin, end - begin));
}

std::string SeparatorFor(const std::string& dir) {
    return !dir.empty() && kPathDelimiters.find(dir.back()) != std::string_view::npos ? std::string()
                                                                                      : std::string("/");
}

// One mask's search of CollectFiles, subdirectories included.
void CollectFilesForMask(const std::string& dir, const std::string& mask, std::vector<std::string>& list,
                         bool recurse, TDateTime minTime, TDateTime maxTime) {
    const std::string separator = SeparatorFor(dir);
    for (const auto& entry : Search(dir + separator + (mask.empty() ? "*.*" : mask))) {
        if (entry.kind == EntryKind::File && minTime < entry.time && entry.time < maxTime)
            list.push_back(dir + separator + entry.name);
    }
    if (!recurse) return;
    std::vector<std::string> subdirs;
    // Subdirectories need their own search with "*.*", since a mask such as "*.txt" would hide a
    // directory named "src". Skipping names that begin with '.' also drops "." and "..", which
    // would otherwise recurse without end.
    for (const auto& entry : Search(dir + separator + "*.*")) {
        if (entry.kind == EntryKind::Directory && !entry.name.empty() && entry.name[0] != '.')
            subdirs.push_back(dir + separator + entry.name);
    }
    for (const auto& subdir : subdirs) CollectFilesForMask(subdir, mask, list, recurse, minTime, maxTime);
}

}  // namespace

namespace file_system {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so that a leap day falls at the end of its year and the month
    // formula needs no leap case.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years, which keeps yoe within 0
    // to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
    // is 719468, so the result is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

[[noreturn]] void RaiseFileSave(const std::string& fileName, int code) {
    throw EFileSave("Couldn't SaveBufferToFile \"" + fileName + "\".#13#10" + SysErrorMessage(code));
}

}  // namespace file_system

// --- Path helpers ---

std::string ExtractFileExt(std::string_view path) {
    const std::size_t dot = ExtensionDot(path);
    return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view extension) {
    // Without an extension ExtensionDot gives npos, the largest size, so min selects the whole
    // path and the extension is appended.
    std::string result(path.substr(0, std::min(ExtensionDot(path), path.size())));
    result += extension;
    return result;
}

std::string ExtractFileName(std::string_view path) {
    const std::size_t slash = path.find_last_of(kPathDelimiters);
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string AsciiLowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// --- Reading and writing ---

ByteString LoadFileToBytes(const std::string& fileName) { return LoadFileRange(fileName, 0, 2147483647); }

void SaveBytesToFile(const std::string& fileName, const ByteString& data) {
    // Checked before the narrowing cast, and before the file is opened, so an existing file keeps
    // its content when the data is too large.
    if (data.size() > 2147483647u)  // beyond the 32-bit counts of the file helpers
        RaiseFileSave(fileName, kFileTooLargeCode);
    SaveBufferToFile(fileName, data.data(), static_cast<std::int32_t>(data.size()));
}

// --- Times and searches ---

bool MatchesMask(std::string_view name, std::string_view mask) {
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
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
            // On a mismatch the last '*' takes one more character and matching resumes just after
            // it. With name "aab" and mask "*ab", the first try fails at the second 'a'; the retry
            // from index 1 succeeds.
            m = starM + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

void CollectFiles(const std::string& dir, const std::string& masks, std::vector<std::string>& list,
                  bool recurse, TDateTime minTime, TDateTime maxTime) {
    // The bounds are compared strictly, so leaving 0 in place would drop entries whose time is 0
    // or negative.
    if (minTime == 0) minTime = -1e38;
    if (maxTime == 0) maxTime = 1e38;
    // The masks are served from the last to the first, each with its whole
    // search (subdirectories included) before the one before it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t semi = masks.find(';', start);
        // An empty part, as after a trailing ';', stays in the list and is later searched as
        // "*.*".
        parts.push_back(TrimBlanksAndControls(std::string_view(masks).substr(
            start, semi == std::string::npos ? std::string::npos : semi - start)));
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    // Results are not merged: a file that matches two masks is listed twice.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        CollectFilesForMask(dir, *it, list, recurse, minTime, maxTime);
}

void CollectDirs(const std::string& dir, std::vector<std::string>& list, bool recurse) {
    const std::string separator = SeparatorFor(dir);
    for (const auto& entry : Search(dir + separator + "*.*")) {
        // The hidden flag matters on Windows, where it comes from a file attribute and not from
        // the name.
        if (entry.kind != EntryKind::Directory || entry.hidden || entry.name.empty() || entry.name[0] == '.')
            continue;
        const std::string path = dir + separator + entry.name;
        list.push_back(path);
        if (recurse) CollectDirs(path, list, true);
    }
}

void DeleteDirTree(const std::string& dir) {
    std::vector<std::string> list;
    // Not recursive, because each nested DeleteDirTree call lists its own level.
    CollectDirs(dir, list, false);
    for (const auto& subdir : list) DeleteDirTree(subdir);
    list.clear();
    CollectFiles(dir, "*.*", list, false, 0, 0);
    for (const auto& file : list) DeleteFile(file);
    // Comes last because RemoveDir only removes an empty directory.
    if (!dir.empty()) RemoveDir(dir);
}

void DeleteFilesAndDirsListedForExit() {
    if (FilesToDeleteAtExit) {
        const auto& files = *FilesToDeleteAtExit;
        for (auto it = files.rbegin(); it != files.rend(); ++it)
            if (FileExists(*it)) DeleteFile(*it);
    }
    if (DirsToDeleteAtExit) {
        const auto& dirs = *DirsToDeleteAtExit;
        // Needs no existence test: a missing directory yields empty searches, and the failed
        // removal is ignored.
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
