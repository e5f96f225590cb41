// The module file behind a resource update: opening, mapping and checking it,
// and replacing it with a new layout.  One implementation per system
// (ModuleFile_posix.cpp, ModuleFile_win32.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "PeWriter.h"

namespace vorna {

struct ModuleFile;
struct ModuleFileCloser {
    void operator()(ModuleFile* module) const noexcept;
};
using ModuleFileHandle = std::unique_ptr<ModuleFile, ModuleFileCloser>;

// Opens the module for a rewrite and maps it read-only.  Null when the file
// is missing, is not a regular file, may not be written by this user, is too
// large for a module's 32-bit offsets or cannot be mapped.
ModuleFileHandle OpenModuleFile(const std::string& path);

// The module's bytes as they were opened.
std::span<const std::uint8_t> ModuleFileBytes(const ModuleFile& module);

// Writes the plan to a temporary file beside the module, flushes it and
// puts it in the module's place.  False when anything failed: the module is
// then as it was and no temporary file remains.
bool ReplaceModuleFile(ModuleFile& module, const PeOutputPlan& plan);

}  // namespace vorna
