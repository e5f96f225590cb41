// The module file behind a resource update: opening, mapping and checking it,
// and replacing it with a new layout.  One implementation per system
// (ModuleFile_posix.cpp, ModuleFile_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/pe/PeWriter.h"

namespace vorna {

// The reasons both systems give for a module they cannot open for a rewrite.
inline constexpr const char* kModuleMissingReason = "The module file cannot be found.";
inline constexpr const char* kModuleNotAFileReason = "The module is not a regular file.";
inline constexpr const char* kModuleReadOnlyReason =
    "The module file may not be written (it is read-only, or on a read-only file system).";
inline constexpr const char* kModuleTooLargeReason =
    "The module file is larger than 4 GiB, more than a module can be.";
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
// puts it in the module's place.  False when anything failed, with `reason`
// naming the step and giving the system's own words for what went wrong (a
// full disk, a directory that may not be written, a sharing violation that
// outlasted the retries); the module is then as it was and no temporary file
// remains.
bool ReplaceModuleFile(ModuleFile& module, const PeOutputPlan& plan, std::string& reason);

// The steps of a replacement that can fail, as ReplaceModuleFile names them.
enum class ReplaceStep { CreateTemporary, Write, CopyOwnerAndMode, Flush, ModuleChanged, PutInPlace };
// `step`'s sentence, ending with the system's text for `code` (errno on
// POSIX, a GetLastError code on Windows; 0 when the system gave none).
std::string ReplaceFailure(ReplaceStep step, int code);

// The system calls behind writing a plan to the new file (each system's
// ModuleFile part gives its own).  A system that can copy large unchanged
// ranges from the module file without passing them through the mapping says
// where they lie (ModuleOffset) and copies or reads them; the others keep the
// defaults and every piece is written from memory.
class PlanOutput {
public:
    virtual ~PlanOutput() = default;
    // Writes all `size` bytes at the end of what is written so far.
    virtual bool Append(const std::uint8_t* data, std::size_t size) = 0;
    // Overwrites bytes already written, at `offset` of the new file.
    virtual bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
    // The module file offset of a piece that views the module, if this
    // system copies such pieces from the file.
    virtual std::optional<std::uint64_t> ModuleOffset(const std::uint8_t* /*data*/,
                                                      std::size_t /*size*/) const {
        return std::nullopt;
    }
    // Appends `size` bytes of the module file from `offset` without passing
    // them through memory; how many it copied (the caller reads the rest).
    virtual std::size_t CopyModuleRange(std::uint64_t /*offset*/, std::size_t /*size*/) { return 0; }
    // Reads `size` bytes of the module file from `offset`.
    virtual bool ReadModule(std::uint64_t /*offset*/, std::uint8_t* /*into*/, std::size_t /*size*/) {
        return false;
    }
};

// Writes the plan's pieces in order to `out`.  Small pieces are gathered into
// one buffer so they cost no system call each.  The checksum, when still to
// be computed, is summed on the way and written last.
bool WritePlan(const PeOutputPlan& plan, PlanOutput& out);

}  // namespace vorna
