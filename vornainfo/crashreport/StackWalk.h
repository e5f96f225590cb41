// Call stacks of the threads of a minidump.
//
// The first frame is always the instruction pointer of the context.
//
// On x64, each frame whose code lies in a given module with an entry in the
// module's exception data is unwound with its unwind codes; the innermost
// frame of a given module without one is a leaf function, its return
// address at the stack pointer.
//
// On x86, the frame pointer chain comes first: 32-bit Pascal code (and C
// built with frame pointers) gives a procedure with locals or calls the
// frame "push ebp; mov ebp, esp", so [ebp] holds the caller's frame pointer
// and [ebp+4] the return address.  A link is kept only when the return
// address points into a given module's code just after a call, and the
// chain only goes up the stack.  A procedure stopped before its "mov ebp,
// esp" has its return address at (or just above) the stack pointer.  Where
// a procedure without a frame hides from the chain - the call before the
// next return address calls another procedure than the one the frame is
// in, as the module's debug data tell procedures apart, or the frame is in
// a module we were not given - the stack between the two frames is scanned.
//
// Where neither works (a broken chain, a function without unwind data,
// stack memory missing from the dump), the stack is scanned upwards for
// values that point into a given module's code just after a call
// instruction; when the call is a direct one and the debug data name the
// procedure of the frame below, the call must call that procedure, which
// leaves out most stale return addresses.  On x86 the chain is picked up
// again at the first frame found that way; on x64 unwinding resumes at a
// scanned frame whose function has unwind data.
//
// Each frame says how it was found.  The walk always ends: the stack
// pointer grows from frame to frame, the scan stops at the end of the
// thread's stack, and at most kMaxFrames frames are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornainfo/crashreport/Minidump.h"

namespace vorna {

struct PeImage;

// A module whose bytes we have, at its load address in the dumped process.
struct CodeModule {
    std::uint64_t base = 0;
    const PeImage* image = nullptr;
    std::span<const std::uint8_t> file;

    // The start of the procedure holding an address, from the module's
    // debug data; empty when the module has none (or no procedure there).
    std::function<std::optional<std::uint64_t>(std::uint64_t address)> procedureStart;

    bool Contains(std::uint64_t address) const;
    bool InCode(std::uint64_t address) const;  // inside an executable section
    // True when the bytes before the address end with a call instruction.
    bool AfterCall(std::uint64_t address) const;
    // The target of the direct call (E8 rel32) just before a return address.
    std::optional<std::uint64_t> DirectCallTarget(std::uint64_t returnAddress) const;
};

// How a frame was found: the context, x64 unwind data, the x86 frame
// pointer chain (or a prolog not yet run), or scanning the stack.
enum class FrameSource { Context, Unwind, Frame, Scan };
const char* FrameSourceName(FrameSource source);  // "context", "unwind", "frame", "scan"

struct StackFrame {
    std::uint64_t address = 0;
    FrameSource source = FrameSource::Context;
};

constexpr std::size_t kMaxFrames = 512;

// True when `code` (the bytes just before a return address) ends with a call:
// E8 rel32, or FF /2 in any of its addressing forms.
bool EndsWithCall(std::span<const std::uint8_t> code);

// The frames of a thread, innermost first.  `thread` gives the stack's
// extent (null when the context's thread is not in the thread list; the
// scan then stops at the end of the memory block holding the stack pointer).
std::vector<StackFrame> WalkStack(const Minidump& dump, const DumpThread* thread, const RegisterSet& context,
                                  std::span<const CodeModule> modules);

}  // namespace vorna
