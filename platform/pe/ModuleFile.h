// The module file behind a resource update: opening, mapping and checking it,
// and replacing it with a new layout.  One implementation per system
// (ModuleFile_posix.cpp, ModuleFile_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/pe/PeWriter.h"

namespace vorna {

// The reasons both systems give for a module they cannot open for a rewrite.
inline constexpr const char* kModuleMissingReason = "The module file cannot be found.";
inline constexpr const char* kModuleNotAFileReason = "The module is not a regular file.";
inline constexpr const char* kModuleReadOnlyReason =
    "The module file may not be written (it is read-only, or on a read-only file system).";
inline constexpr const char* kModuleTooLargeReason = "The module file is larger than 4 GiB, more than a module can be.";
inline constexpr const char* kModuleUnmappableReason = "The module file cannot be mapped into memory.";

struct ModuleFile;
struct ModuleFileCloser {
    void operator()(ModuleFile* module) const noexcept;
};
using ModuleFileHandle = std::unique_ptr<ModuleFile, ModuleFileCloser>;

// Opens the module for a rewrite and maps it read-only.  Null, with the
// reason in a sentence, when the file is missing, is not a regular file, may
// not be written by this user (or is held by another program), is too large
// for a module's 32-bit offsets or cannot be mapped.
ModuleFileHandle OpenModuleFile(const std::string& path, std::string& reason);

// The module's bytes as they were opened.
std::span<const std::uint8_t> ModuleFileBytes(const ModuleFile& module);

// Writes the plan to a temporary file beside the module, flushes it and
// puts it in the module's place.  False when anything failed: the module is
// then as it was and no temporary file remains.
bool ReplaceModuleFile(ModuleFile& module, const PeOutputPlan& plan);

}  // namespace vorna
