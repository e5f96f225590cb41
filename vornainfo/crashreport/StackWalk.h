// Call stacks of the threads of a minidump.
//
// The first frame is always the instruction pointer of the context.  From
// there, on x64, each frame whose code lies in a given module with an entry
// in the module's exception data is unwound with its unwind codes.  Where
// that is not possible (x86, a function without unwind data, code of a module
// we were not given, stack memory missing from the dump), the thread's stack
// memory is scanned upwards from the stack pointer for values that point
// into a given module's code just after a call instruction; such frames are
// marked as found by scanning.  On x64 a scanned frame whose function has
// unwind data resumes the unwinding from the slot where it was found.
//
// The walk always ends: the stack pointer must grow from frame to frame, the
// scan stops at the end of the thread's stack, and at most kMaxFrames frames
// are kept.
#pragma once

#include <cstddef>
#include <cstdint>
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

    bool Contains(std::uint64_t address) const;
    bool InCode(std::uint64_t address) const;  // inside an executable section
    // True when the bytes before the address end with a call instruction.
    bool AfterCall(std::uint64_t address) const;
};

enum class FrameSource { Context, Unwind, Scan };
const char* FrameSourceName(FrameSource source);  // "context", "unwind", "scan"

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
