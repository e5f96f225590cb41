// Unwinding one x64 stack frame with the module's own exception data, as the
// system's unwinder does it.
//
// A PE32+ module describes every function that allocates stack or saves
// registers in its exception directory (.pdata): one entry per function with
// its start, end and unwind information (.xdata, described in
// UnwindLayout.h).  The unwind information lists the prolog's operations
// (push a register, allocate stack, set up a frame register, save a register
// in the frame) in reverse order, so undoing them in list order gives the
// caller's stack pointer and saved registers; the return address then sits
// at the stack pointer.
//   - Registers saved with a move, and XMM registers, are read relative to
//     the frame base: the frame register minus 16 times its offset once the
//     prolog has set it up, else the stack pointer.
//   - Inside the prolog only the operations already done are undone.
//   - Inside an epilog (told by its code bytes; version-2 epilog codes are
//     read but, as the system's unwinder does, not gone by) the rest of the
//     epilog is redone instead.
//   - Chained unwind information (a function split into parts) is followed,
//     at most 32 links deep; a machine frame gives ip and stack pointer
//     directly.
// A frame register whose value is not known (a frame found by scanning)
// stops the unwinding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "vornainfo/crashreport/RegisterSet.h"

namespace vorna {

struct PeImage;

enum class UnwindStep {
    Unwound,         // registers now describe the caller
    NoFunctionData,  // the module has no entry for the address
    Failed,          // damaged unwind data, or stack memory the dump lacks
};

// Reads a 64-bit value of process memory.
using ReadStack = std::function<std::optional<std::uint64_t>(std::uint64_t address)>;

// The module bytes of `size` bytes at an RVA, when they lie in the file.
std::optional<std::span<const std::uint8_t>> ModuleBytesAtRva(const PeImage& image,
                                                              std::span<const std::uint8_t> file,
                                                              std::uint32_t rva, std::uint32_t size);

// True when the module's exception directory has an entry for the RVA.
bool HasFunctionEntry(const PeImage& image, std::span<const std::uint8_t> file, std::uint32_t rva);

// Where the unwinders disagree.  The documentation lets an epilog end with
// a jump out of the function (a tail call) as well as with "ret"; Wine's
// RtlVirtualUnwind, the system unwinder the tests can run, takes only the
// "ret" forms and reads code before such a jump as the function's body.
struct X64UnwindRules {
    bool jumpsEndEpilogs = true;
};

// Unwinds `regs` (whose ip lies in the module loaded at `loadBase`) by one frame.
UnwindStep UnwindX64Frame(const PeImage& image, std::span<const std::uint8_t> file, std::uint64_t loadBase,
                          RegisterSet& regs, const ReadStack& read, const X64UnwindRules& rules = {});

// A function without unwind data (a leaf) has not moved the stack pointer:
// its return address is at it.
UnwindStep UnwindLeafFrame(RegisterSet& regs, const ReadStack& read);

}  // namespace vorna
