// Temporary files of a module rewrite on Windows.  A rewrite keeps its
// temporary file open without any sharing, so the system itself refuses to
// delete a file that a live run is writing: removing the abandoned ones is a
// plain delete of every matching name.
#include <fcntl.h>
#include <io.h>

#include "platform/pe/ModuleTemporaries.h"
#include "platform/WindowsApi.h"

namespace vorna {

namespace {

struct SplitPath {
    std::wstring directory, name;  // directory ends with its delimiter (or is empty)
};

SplitPath Split(const std::wstring& path) {
    // The colon counts too, so "C:a.exe" splits into "C:" and "a.exe".
    const std::size_t delimiter = path.find_last_of(L"\\/:");
    if (delimiter == std::wstring::npos) return {L"", path};
    return {path.substr(0, delimiter + 1), path.substr(delimiter + 1)};
}

std::wstring FullPath(const std::string& path) {
    const std::wstring wide = Utf8ToWide(path);
    // Without a buffer the call returns the size including the terminating null; the second call
    // returns the length without it, so success means used < n. Otherwise the path is returned as
    // given.
    const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD used = ::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(used < n ? used : 0);
    return full.empty() ? wide : full;
}

std::wstring NewModuleTemporaryName(const std::wstring& directory, const std::wstring& moduleName,
                                    unsigned long long& seed) {
    // Advances the caller's seed, so a retry gets another name; the unsigned product may wrap.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Each hex digit takes four bits of the seed, from bits 16-19 for the first to bits 36-39 for
    // the last; the lowest bits of such a generator repeat too soon.
    std::wstring unique(6, L'0');
    for (std::size_t i = 0; i < unique.size(); ++i)
        unique[i] = L"0123456789abcdef"[(seed >> (4 * i + 16)) & 15];
    return directory + Utf8ToWide(ModuleTemporaryPrefix(WideToUtf8(moduleName))) + unique;
}

}  // namespace

int CreateModuleTemporary(const std::string& target, std::string& path) {
    const SplitPath parts = Split(FullPath(target));
    // The process id makes the seeds of two processes differ even within the same tick.
    unsigned long long seed =
        ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = NewModuleTemporaryName(parts.directory, parts.name, seed);
        // CREATE_NEW fails on an existing name instead of emptying that file, so a name collision
        // cannot harm another run.
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Only a taken name is worth another try; a lasting error, such as a denied directory,
            // ends the loop at once.
            if (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return -1;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
        // The descriptor did not take over the handle, so it is closed here, and before the
        // delete, which the unshared handle would block.
        if (fd < 0) {
            ::CloseHandle(h);
            ::DeleteFileW(name.c_str());
            return -1;
        }
        path = WideToUtf8(name);
        return fd;
    }
    return -1;
}

std::size_t RemoveStaleModuleTemporaries(const std::string& modulePath) {
    if (modulePath.empty()) return 0;
    const SplitPath parts = Split(FullPath(modulePath));
    const std::wstring pattern =
        parts.directory + Utf8ToWide(ModuleTemporaryPrefix(WideToUtf8(parts.name))) + L"*";
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    std::size_t removed = 0;
    do {
        // In this loop continue still runs FindNextFileW, so a skipped entry does not stall the
        // search.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        // The wildcard accepts a tail of any length and may also match short 8.3 names, hence the
        // exact check.
        if (!IsModuleTemporaryName(WideToUtf8(found.cFileName), WideToUtf8(parts.name))) continue;
        // The found name has no directory, so it is put back; a refused delete is just not
        // counted.
        if (::DeleteFileW((parts.directory + found.cFileName).c_str())) ++removed;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return removed;
}

}  // namespace vorna
