// The temporary files of a module rewrite.
//
// A rewrite writes the new module to ".NAME.vorna-XXXXXX" beside the module
// NAME (same directory, so the final rename is atomic) and renames it over
// the module.  A run that is killed in between leaves that file behind; the
// next run on the module removes it.  A rewrite marks its temporary file as
// in use (an advisory lock on it, dropped by the system when the process
// ends) for as long as it writes it, so the removal never takes a file that a
// live run is still writing, whichever way that run named the module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna {

// ".NAME.vorna-": what every temporary file name of the module file NAME
// (no directory) starts with; six characters follow.
std::string ModuleTemporaryPrefix(std::string_view moduleFileName);

// Whether the directory entry `entryName` is a temporary file name of the
// module file `moduleFileName`.
bool IsModuleTemporaryName(std::string_view entryName, std::string_view moduleFileName);

// Creates a new, empty temporary file beside `target` (a resolved module
// path), readable and writable by the owner only, marked as in use until its
// descriptor is closed.  Returns the descriptor and sets `path`; -1 when it
// cannot be created.
int CreateModuleTemporary(const std::string& target, std::string& path);

// Removes the temporary files that earlier rewrites of the module at
// `modulePath` (links resolved) left beside it and that no live process is
// writing.  Returns how many were removed.
std::size_t RemoveStaleModuleTemporaries(const std::string& modulePath);

}  // namespace vorna
