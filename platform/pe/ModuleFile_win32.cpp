// The module file on Windows.
//
// Opening.  The module must be a disk file without the read-only attribute
// that this user may open for writing and deleting while nobody else holds
// it without sharing those (a running program, a scanner, an editor): a
// probe open for exactly that access decides.  It is then held open with
// sharing that lets others read but not write, and mapped read-only.
//
// Replacing.  The new bytes go to a fresh temporary file in the module's
// directory (same volume, so the replace is a rename), written from the
// mapping and flushed.  Then the mapping and handles are closed (Windows
// refuses to replace a file that is still mapped), the module is checked to
// be the same file, unchanged since it was opened, and the temporary file
// takes its place with ReplaceFileW (which keeps the module's attributes,
// security and creation time) or, where that is not possible, MoveFileExW
// with write-through.  Any failure removes the temporary file and leaves the
// module as it was.  A sharing violation (another program that opened the
// file for a moment, as scanners do) is retried a few times first.
#include "platform/pe/ModuleFile.h"

#include <io.h>

#include <algorithm>

#include "platform/pe/ModuleTemporaries.h"
#include "platform/WindowsApi.h"

namespace vorna {

struct ModuleFile {
    std::wstring target;  // full path of the module
    ScopedHandle file;
    ScopedHandle mapping{nullptr};
    const std::uint8_t* view = nullptr;
    std::size_t size = 0;
    BY_HANDLE_FILE_INFORMATION info{};

    void Close() {
        if (view != nullptr) ::UnmapViewOfFile(view);
        view = nullptr;
        mapping.Close();
        file.Close();
    }
    ~ModuleFile() { Close(); }
};

void ModuleFileCloser::operator()(ModuleFile* module) const noexcept { delete module; }

namespace {

constexpr int kAttempts = 5;

bool Transient(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Runs `step` until it succeeds, fails for a lasting reason or has failed
// kAttempts times with a sharing violation (waiting 50, 100, 200, 400 ms).
template <class Step>
bool Retrying(Step step) {
    for (int attempt = 1;; ++attempt) {
        if (step()) return true;
        if (attempt == kAttempts || !Transient(::GetLastError())) return false;
        ::Sleep(50u << (attempt - 1));
    }
}

HANDLE OpenRetrying(const std::wstring& path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
    HANDLE h = INVALID_HANDLE_VALUE;
    Retrying([&] {
        h = ::CreateFileW(path.c_str(), access, share, nullptr, creation, flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    return h;
}

bool SameFileUnchanged(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow && a.nFileSizeHigh == b.nFileSizeHigh &&
           a.nFileSizeLow == b.nFileSizeLow &&
           a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
           a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

bool WriteAll(HANDLE out, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(out, data, n, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

// The new file's system calls for WritePlan: every piece is written from memory.
class HandleOutput final : public PlanOutput {
public:
    explicit HandleOutput(HANDLE out) : out_(out) {}
    bool Append(const std::uint8_t* data, std::size_t size) override { return WriteAll(out_, data, size); }
    bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        return ::SetFilePointerEx(out_, at, nullptr, FILE_BEGIN) && WriteAll(out_, data, size);
    }

private:
    HANDLE out_;
};

// A new, empty file beside `target`, held without sharing until closed,
// named as ModuleTemporaries.h says (so a later run can remove it when this
// one is killed).
HANDLE CreateTemporaryBeside(const std::wstring& target, std::wstring& temp) {
    std::string path;
    const int fd = CreateModuleTemporary(WideToUtf8(target), path);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    // The descriptor gives its handle away: duplicate it, then close the descriptor.
    HANDLE h = INVALID_HANDLE_VALUE;
    const HANDLE own = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    const bool ok = ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &h, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS) != 0;
    ::_close(fd);
    temp = Utf8ToWide(path);
    if (!ok) {
        ::DeleteFileW(temp.c_str());
        temp.clear();
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

bool StillTheOpenedFile(const ModuleFile& module) {
    ScopedHandle now(::CreateFileW(module.target.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    return now.valid() && ::GetFileInformationByHandle(now.get(), &info) &&
           SameFileUnchanged(info, module.info);
}

bool PutInPlace(const std::wstring& temp, const std::wstring& target) {
    if (Retrying([&] {
            return ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                  nullptr, nullptr) != 0;
        }))
        return true;
    // ReplaceFileW fails where the file system cannot carry the module's
    // attributes over; a plain replacing rename is the fallback.
    return Retrying([&] {
        return ::MoveFileExW(temp.c_str(), target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    });
}

}  // namespace

ModuleFileHandle OpenModuleFile(const std::string& path, std::string& reason) {
    auto refuse = [&reason](const char* why) {
        reason = why;
        return nullptr;
    };
    ModuleFileHandle module(new ModuleFile);
    const std::wstring wide = Utf8ToWide(path);
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0) return refuse(kModuleMissingReason);
    module->target.resize(length);
    const DWORD used = ::GetFullPathNameW(wide.c_str(), length, module->target.data(), nullptr);
    if (used == 0 || used >= length) return refuse(kModuleMissingReason);
    module->target.resize(used);

    const DWORD attributes = ::GetFileAttributesW(module->target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return refuse(kModuleMissingReason);
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return refuse(kModuleNotAFileReason);
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return refuse(kModuleReadOnlyReason);
    // May this user write and replace it, with nobody holding it against that?
    {
        ScopedHandle probe(OpenRetrying(module->target, GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL));
        if (!probe.valid())
            return refuse(
                ::GetLastError() == ERROR_ACCESS_DENIED
                    ? "The module file may not be written by this user."
                    : "The module file is in use by another program that does not let it be written.");
    }
    HANDLE file = OpenRetrying(module->target, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (file == INVALID_HANDLE_VALUE) return refuse("The module file cannot be opened for reading.");
    ScopedHandle held(file);
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &module->info))
        return refuse(kModuleNotAFileReason);
    // File offsets in a module are 32-bit.
    if (module->info.nFileSizeHigh != 0) return refuse(kModuleTooLargeReason);
    module->size = module->info.nFileSizeLow;
    module->file.Reset(held.Release());
    if (module->size > 0) {
        HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (mapping == nullptr) return refuse(kModuleUnmappableReason);
        module->mapping.Reset(mapping);
        module->view = static_cast<const std::uint8_t*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        if (module->view == nullptr) return refuse(kModuleUnmappableReason);
    }
    return module;
}

std::span<const std::uint8_t> ModuleFileBytes(const ModuleFile& module) {
    return {module.view, module.view ? module.size : 0};
}

bool ReplaceModuleFile(ModuleFile& module, const PeOutputPlan& plan, std::string& reason) {
    std::wstring temp;
    ScopedHandle out(CreateTemporaryBeside(module.target, temp));
    if (!out.valid()) {
        reason = ReplaceFailure(ReplaceStep::CreateTemporary, static_cast<int>(::GetLastError()));
        return false;
    }
    // Each failing step keeps its error code for the reason before anything else runs.
    auto fail = [&](ReplaceStep step, DWORD code) {
        reason = ReplaceFailure(step, static_cast<int>(code));
        out.Close();
        module.Close();
        ::DeleteFileW(temp.c_str());
        return false;
    };
    ::SetLastError(0);
    HandleOutput output(out.get());
    if (!WritePlan(plan, output)) return fail(ReplaceStep::Write, ::GetLastError());
    if (!::FlushFileBuffers(out.get())) return fail(ReplaceStep::Flush, ::GetLastError());
    if (!out.Close()) return fail(ReplaceStep::Write, ::GetLastError());
    module.Close();  // a mapped or open file cannot be replaced
    if (!StillTheOpenedFile(module)) return fail(ReplaceStep::ModuleChanged, 0);
    if (!PutInPlace(temp, module.target)) return fail(ReplaceStep::PutInPlace, ::GetLastError());
    return true;
}

}  // namespace vorna
