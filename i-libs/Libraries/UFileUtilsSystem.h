// What the portable file helpers (UFileUtils.cpp) and their system part
// (UFileUtils_<system>.cpp) share.  Not for use outside the two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "i-libs/Libraries/UFileUtils.h"

namespace vorna::file_system {

enum class EntryKind { File, Directory, System };

struct SearchEntry {
    std::string name;
    EntryKind kind;
    TDateTime time;
    bool hidden = false;
};

// The characters that end a directory part ("/" on POSIX systems, "\\/:" on
// Windows; the helpers themselves join a directory and a name with "/",
// which Windows takes as well) and the system's error code for a file too
// large to write.
extern const std::string_view kPathDelimiters;
extern const int kFileTooLargeCode;

// Every entry of the directory part of `searchPath` whose name matches its
// last component; an unreadable directory yields nothing.  (System part.)
std::vector<SearchEntry> Search(const std::string& searchPath);

// Removes an empty directory.  (System part.)
bool RemoveDir(const std::string& dir);

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
constexpr std::int64_t kDaysFrom1899To1970 = 25569;

// Raises EFileSave for the file with the system's text for `code`.
[[noreturn]] void RaiseFileSave(const std::string& fileName, int code);

}  // namespace vorna::file_system
