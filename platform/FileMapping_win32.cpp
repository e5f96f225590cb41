// File mapping on Windows.  The file is opened with sharing that lets others
// read but not write.  Its copy-on-write view takes the LF in the slack of
// the last page; a file that ends exactly on a page boundary has no slack and
// is read into memory with room for the LF instead.
#include "platform/FileMapping.h"

#include <algorithm>
#include <cstdint>

#include "platform/Errors.h"
#include "platform/WindowsApi.h"

namespace vorna {

TFileMapping::TFileMapping(const std::string& path) {
    ScopedHandle file(::CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                    nullptr));
    if (!file.valid()) RaiseOSError(static_cast<int>(::GetLastError()));

    LARGE_INTEGER fileSize{};
    if (!::GetFileSizeEx(file.get(), &fileSize)) throw EFileMappingViewError("Failed to obtain size of file");
    if (fileSize.QuadPart <= 0 || static_cast<std::uint64_t>(fileSize.QuadPart) >= SIZE_MAX / 2)
        throw EFileMappingError("Failed to create FileMapping");
    const auto size = static_cast<std::size_t>(fileSize.QuadPart);

    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize;
    if (size % page != 0) {
        ScopedHandle mapping(::CreateFileMappingW(file.get(), nullptr, PAGE_WRITECOPY, 0, 0, nullptr));
        if (!mapping.valid()) throw EFileMappingError("Failed to create FileMapping");
        void* view = ::MapViewOfFile(mapping.get(), FILE_MAP_COPY, 0, 0, 0);
        if (view == nullptr) throw EFileMappingViewError("Failed to create FileMappingView");
        static_cast<char*>(view)[size] = '\n';  // the last page becomes a private copy
        FRegion = view;
        FRegionSize = 0;  // a view, released with UnmapViewOfFile
    } else {
        void* memory = ::VirtualAlloc(nullptr, size + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (memory == nullptr) throw EFileMappingError("Failed to create FileMapping");
        auto* bytes = static_cast<char*>(memory);
        std::size_t done = 0;
        while (done < size) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
            if (!::ReadFile(file.get(), bytes + done, want, &got, nullptr) || got == 0) {
                ::VirtualFree(memory, 0, MEM_RELEASE);
                throw EFileMappingViewError("Failed to create FileMappingView");
            }
            done += got;
        }
        bytes[size] = '\n';
        FRegion = memory;
        FRegionSize = size + 1;  // an allocation, released with VirtualFree
    }
    FData = static_cast<const char*>(FRegion);
    FSize = size;
}

TFileMapping::~TFileMapping() {
    if (FRegion == nullptr) return;
    if (FRegionSize == 0)
        ::UnmapViewOfFile(FRegion);
    else
        ::VirtualFree(FRegion, 0, MEM_RELEASE);
}

std::unique_ptr<TFileMapping> TFileMapping::OpenIfExists(const std::string& path) {
    if (path.empty()) return nullptr;
    const DWORD attributes = ::GetFileAttributesW(Utf8ToWide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return nullptr;
    return std::make_unique<TFileMapping>(path);
}

}  // namespace vorna
