// The tests' system helpers on Windows (tests/support/posix has the POSIX
// ones; CMake puts one of the two folders on the include path).
#pragma once

#include "platform/WindowsApi.h"  // the platform layer's windows.h

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace vorna::testing {

// Sets an environment variable of this process (null removes it; the C
// runtime's copy, which getenv reads).
inline void SetProcessEnvironment(const char* name, const char* value) {
    ::_putenv_s(name, value ? value : "");
}

constexpr bool kWindows = true;

struct RunResult {
    int status = -1;  // exit code
    int signal = 0;   // never set on Windows
    std::string out, err;
};

// One argument quoted as the C runtime's command-line parser reads it back.
inline std::wstring QuoteArgument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            quoted.append(backslashes + 1, L'\\');  // double the ones before, escape the quote
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        quoted += c;
    }
    quoted.append(backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

// Runs `program` with `args` in `workDir` (the current one when empty),
// `input` on standard input, capturing standard output and error byte for byte.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, const std::string& input = "") {
    namespace fs = std::filesystem;
    TempDir capture;
    const fs::path inPath = fs::u8path(capture / "stdin"), outPath = fs::u8path(capture / "stdout"),
                   errPath = fs::u8path(capture / "stderr");
    WriteFile(inPath, input);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto open = [&](const fs::path& p, DWORD access, DWORD creation) {
        return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, creation,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = open(inPath, GENERIC_READ, OPEN_EXISTING);
    HANDLE out = open(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = open(errPath, GENERIC_WRITE, CREATE_ALWAYS);
    const std::wstring programW = fs::u8path(program).wstring();
    std::wstring commandLine = QuoteArgument(programW);
    for (const auto& a : args) commandLine += L" " + QuoteArgument(fs::u8path(a).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const std::wstring dirW = fs::u8path(workDir).wstring();
    const BOOL started =
        ::CreateProcessW(programW.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         workDir.empty() ? nullptr : dirW.c_str(), &startup, &process);
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!started) throw std::runtime_error("cannot start " + program);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    RunResult result;
    result.status = static_cast<int>(code);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

inline void SetModifiedTime(const std::string& path, std::time_t when) {
    const std::int64_t ticks = (static_cast<std::int64_t>(when) + 11644473600ll) * 10000000ll;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Test paths are UTF-8, as the file helpers take them (TestFiles.h).
    HANDLE h = ::CreateFileW(FilePath(path).path.c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool ok = h != INVALID_HANDLE_VALUE && ::SetFileTime(h, nullptr, &time, &time);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!ok) throw std::runtime_error("cannot set the time of " + path);
}

// The instant that the system's file-time conversion shows as the given local
// civil time. Windows converts with the offset from UTC in force now, whatever
// the date, so a June time read in winter keeps its hour this way.
inline std::time_t LocalCivilTime(int year, int month, int day, int hour, int minute, int second) {
    SYSTEMTIME civil{};
    civil.wYear = static_cast<WORD>(year);
    civil.wMonth = static_cast<WORD>(month);
    civil.wDay = static_cast<WORD>(day);
    civil.wHour = static_cast<WORD>(hour);
    civil.wMinute = static_cast<WORD>(minute);
    civil.wSecond = static_cast<WORD>(second);
    FILETIME local{}, utc{};
    if (!::SystemTimeToFileTime(&civil, &local) || !::LocalFileTimeToFileTime(&local, &utc))
        throw std::runtime_error("cannot convert a local civil time");
    const std::int64_t ticks = (static_cast<std::int64_t>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    return static_cast<std::time_t>(ticks / 10000000ll - 11644473600ll);
}

// The system's error codes for a file that cannot be created because its
// directory is missing, because a directory has its name, or because the
// name is too long.
constexpr int kMissingDirectoryError = ERROR_PATH_NOT_FOUND;
constexpr int kIsDirectoryError = ERROR_ACCESS_DENIED;
// A name component over 255 characters: ERROR_INVALID_NAME on Windows itself,
// ERROR_FILE_NOT_FOUND under Wine (which says so in its version export).
inline int NameTooLongError() {
    const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
}

inline bool RunningAsRoot() { return false; }

// Sets the hidden and system attributes.
inline bool SetHiddenAndSystem(const std::string& path, bool hidden, bool system) {
    const auto wide = std::filesystem::u8path(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    attributes &= ~DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NORMAL);
    if (hidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (system) attributes |= FILE_ATTRIBUTE_SYSTEM;
    return ::SetFileAttributesW(wide.c_str(), attributes) != 0;
}

inline int ModeBits(const std::string&) { return -1; }

// Windows has no limit of a process's file sizes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t) {}
    bool active() const { return false; }
};

// Another handle on an existing file that lets others read it but not write
// or delete it (a running program, a scanner).
class HeldWithoutWriteSharing {
public:
    static constexpr bool kLocks = true;
    explicit HeldWithoutWriteSharing(const std::string& path)
        : h_(::CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (h_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
    }
    ~HeldWithoutWriteSharing() { ::CloseHandle(h_); }
    HeldWithoutWriteSharing(const HeldWithoutWriteSharing&) = delete;
    HeldWithoutWriteSharing& operator=(const HeldWithoutWriteSharing&) = delete;

private:
    HANDLE h_;
};

// Gives a directory a protected access list that lets everyone read and
// search it but not create or remove entries, and one that lets everyone do
// anything.  (Wine keeps the Unix permissions in step, which the superuser
// passes.)
inline bool SetDirectoryAccess(const std::string& dir, DWORD everyoneMay) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, sid, &sidSize)) return false;
    alignas(DWORD) BYTE acl[256];
    SECURITY_DESCRIPTOR descriptor;
    return ::InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION) &&
           ::AddAccessAllowedAceEx(reinterpret_cast<PACL>(acl), ACL_REVISION,
                                   OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, everyoneMay, sid) &&
           ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE) &&
           ::SetFileSecurityW(std::filesystem::u8path(dir).c_str(),
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &descriptor);
}
inline void DenyCreatingFiles(const std::string& dir) {
    SetDirectoryAccess(dir, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE);
}
inline void AllowCreatingFiles(const std::string& dir) { SetDirectoryAccess(dir, FILE_ALL_ACCESS); }

// Paris time (CET, and CEST from the last Sunday of March to the last Sunday
// of October) as the local time.  Windows takes the zone from the system when
// the process starts, and a process cannot change it for itself: active only
// when the zone already has Paris time's rules (Wine gives them to a process
// started with TZ=Europe/Paris).
class ParisTime {
public:
    bool active() const {
        TIME_ZONE_INFORMATION zone{};
        if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return false;
        return zone.Bias == -60 && zone.DaylightBias == -60 && zone.StandardBias == 0 &&
               zone.DaylightDate.wMonth == 3 && zone.DaylightDate.wDay == 5 &&
               zone.DaylightDate.wDayOfWeek == 0 && zone.StandardDate.wMonth == 10 &&
               zone.StandardDate.wDay == 5 && zone.StandardDate.wDayOfWeek == 0;
    }
    static constexpr const char* kInactiveReason =
        "the local time zone is not Paris time, and Windows reads it when the process starts "
        "(under Wine: start the test with TZ=Europe/Paris, as its ctest entry does)";
};

inline std::size_t PageSize() {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    return system.dwPageSize;
}

// Windows has no FIFOs in the file system.
inline bool MakeFifo(const std::string&) { return false; }

// A file that exists, is no directory, and cannot be opened while the object
// lives: another handle holds it without sharing (ERROR_SHARING_VIOLATION).
class UnopenableFile {
public:
    static constexpr int kOpenError = ERROR_SHARING_VIOLATION;
    explicit UnopenableFile(const std::string& path)
        : h_(::CreateFileW(std::filesystem::u8path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        if (h_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
        DWORD written = 0;
        ::WriteFile(h_, "x", 1, &written, nullptr);
    }
    ~UnopenableFile() { ::CloseHandle(h_); }
    UnopenableFile(const UnopenableFile&) = delete;
    UnopenableFile& operator=(const UnopenableFile&) = delete;

private:
    HANDLE h_;
};

}  // namespace vorna::testing
