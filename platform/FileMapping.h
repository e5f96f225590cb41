// Read-only memory mapping of a whole file.
//
// The mapped bytes are followed by one LF byte that is not part of the file:
// text readers that get a bare position into the mapping (and so cannot know
// where it ends) stop there as they stop at any line end.  The mapping is
// private and read-only; the file itself is never written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vorna {

class TFileMapping {
public:
    // Maps the file.  Raises EOSError (with errno) when it cannot be opened,
    // EFileMappingViewError "Failed to obtain size of file" when its size
    // cannot be read, EFileMappingError "Failed to create FileMapping" when it
    // cannot be mapped (which includes an empty file) and
    // EFileMappingViewError "Failed to create FileMappingView" when the view
    // fails.  Whatever was obtained is released before the error leaves.
    explicit TFileMapping(const std::string& path);
    ~TFileMapping();

    TFileMapping(const TFileMapping&) = delete;
    TFileMapping& operator=(const TFileMapping&) = delete;

    // Null when the path names no file or names a directory: that is not an
    // error, there is simply nothing to hold.
    static std::unique_ptr<TFileMapping> OpenIfExists(const std::string& path);

    const char* Data() const noexcept { return FData; }
    std::size_t Size() const noexcept { return FSize; }

private:
    const char* FData = nullptr;
    std::size_t FSize = 0;
    void* FRegion = nullptr;  // the whole reserved region (file + LF page)
    std::size_t FRegionSize = 0;
};

}  // namespace vorna
