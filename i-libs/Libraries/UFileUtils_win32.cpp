// The file helpers' system part on Windows: wide-character paths, the
// system's attributes, its two-second local file times and its directory
// searches (FindFirstFileW: its own, case-insensitive matching of the mask).
#include "i-libs/Libraries/UFileUtils.h"

#include <algorithm>

#include "platform/Errors.h"
#include "i-libs/Libraries/UFileUtilsSystem.h"
#include "platform/WindowsApi.h"

namespace vorna {

namespace file_system {

const std::string_view kPathDelimiters = "\\/:";
const int kFileTooLargeCode = ERROR_FILE_TOO_LARGE;

namespace {

// The system's conversion of a file time: to local time (with the bias in
// force now), cut to the two-second steps of a DOS date and time, then to
// days since 1899-12-30.  0 when the time has no DOS form (before 1980 or
// after 2107).
TDateTime FileTimeToDateTime(const FILETIME& time) {
    FILETIME local{};
    WORD date = 0, clock = 0;
    if (!::FileTimeToLocalFileTime(&time, &local) || !::FileTimeToDosDateTime(&local, &date, &clock))
        return 0;
    const unsigned year = 1980u + (date >> 9), month = (date >> 5) & 15u, day = date & 31u;
    const int seconds = (clock >> 11) * 3600 + ((clock >> 5) & 63) * 60 + (clock & 31) * 2;
    const std::int64_t days = DaysFromCivil(year, month, day) + kDaysFrom1899To1970;
    return static_cast<double>(days) + seconds / 86400.0;
}

EntryKind KindOf(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Directory;
    if (attributes & (FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE)) return EntryKind::System;
    return EntryKind::File;
}

}  // namespace

std::vector<SearchEntry> Search(const std::string& searchPath) {
    std::vector<SearchEntry> result;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileExW(Utf8ToWide(searchPath).c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return result;
    do {
        result.push_back(SearchEntry{WideToUtf8(found.cFileName), KindOf(found.dwFileAttributes),
                                     FileTimeToDateTime(found.ftLastWriteTime),
                                     (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0});
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    // Byte order of the names, as on every system (the file system's own
    // order differs between NTFS, FAT and network shares).
    std::sort(result.begin(), result.end(),
              [](const SearchEntry& a, const SearchEntry& b) { return a.name < b.name; });
    return result;
}

bool RemoveDir(const std::string& dir) { return ::RemoveDirectoryW(Utf8ToWide(dir).c_str()) != 0; }

}  // namespace file_system

using namespace file_system;

namespace {

DWORD AttributesOf(const std::string& path) {
    return path.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(Utf8ToWide(path).c_str());
}

}  // namespace

bool FileExists(const std::string& path) {
    const DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool DirectoryExists(const std::string& path) {
    const DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool DeleteFile(const std::string& path) {
    return !path.empty() && ::DeleteFileW(Utf8ToWide(path).c_str()) != 0;
}

ByteString LoadFileRange(const std::string& fileName, std::int32_t offset, std::int32_t maxCount) {
    ByteString result;
    if (fileName.empty()) return result;
    ScopedHandle file(::CreateFileW(Utf8ToWide(fileName).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) return result;
    LARGE_INTEGER fileSize{};
    if (!::GetFileSizeEx(file.get(), &fileSize)) return result;
    const std::int64_t size = static_cast<std::uint32_t>(fileSize.QuadPart);  // sizes are 32-bit
    if (offset < 0) offset = 0;
    std::int64_t n = size - offset;
    if (maxCount < n) n = maxCount;
    if (n <= 0) return result;
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    if (!::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return result;
    result.resize(static_cast<std::size_t>(n));
    std::size_t got = 0;
    while (got < result.size()) {
        DWORD read = 0;
        if (!::ReadFile(file.get(), result.data() + got, static_cast<DWORD>(result.size() - got), &read,
                        nullptr) ||
            read == 0)
            break;  // the file shrank, or the read failed
        got += read;
    }
    result.resize(got);
    return result;
}

void SaveBufferToFile(const std::string& fileName, const void* buffer, std::int32_t count) {
    if (fileName.empty()) RaiseFileSave(fileName, ERROR_PATH_NOT_FOUND);
    ScopedHandle file(::CreateFileW(Utf8ToWide(fileName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) RaiseFileSave(fileName, static_cast<int>(::GetLastError()));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    const std::size_t total = count > 0 ? static_cast<std::size_t>(count) : 0;
    while (done < total) {
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes + done, static_cast<DWORD>(total - done), &written, nullptr) ||
            written == 0)
            RaiseFileSave(fileName, static_cast<int>(written == 0 ? ::GetLastError() : ERROR_DISK_FULL));
        done += written;
    }
    if (!file.Close()) RaiseFileSave(fileName, static_cast<int>(::GetLastError()));
}

TDateTime UnixTimeToFileDateTime(std::int64_t unixSeconds) {
    constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
    const std::int64_t ticks = (unixSeconds + kSecondsFrom1601To1970) * 10000000;
    if (unixSeconds < -kSecondsFrom1601To1970 || ticks < 0) return 0;
    FILETIME time{};
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return FileTimeToDateTime(time);
}

TDateTime FileModifiedTime(const std::string& fileName) {
    if (fileName.empty()) return 0;
    // Every kind of entry is admitted: files, directories, hidden and system ones.
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(Utf8ToWide(fileName).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    ::FindClose(search);
    return FileTimeToDateTime(found.ftLastWriteTime);
}

}  // namespace vorna
