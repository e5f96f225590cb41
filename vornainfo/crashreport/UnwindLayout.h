// The x64 unwind records of a PE32+ module, described once: the byte offset
// of each field inside its record, the record's size, and the operations an
// unwind code can hold with the slots each takes.
//
// The exception directory (.pdata) is an array of function entries sorted by
// start address; each names its unwind information (.xdata): a 4-byte
// header, the codes in 2-byte slots, and - after the codes, padded to an even
// slot count - either a handler or, for chained information, the function
// entry of the part it continues.  All fields are little-endian RVAs or
// counts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna::unwind {

// One function entry of the exception directory.
struct FunctionEntry {
    static constexpr std::size_t kBeginAddress = 0;
    static constexpr std::size_t kEndAddress = 4;  // one past the function's last byte
    static constexpr std::size_t kUnwindInfo = 8;
    static constexpr std::size_t kSize = 12;
};

// The unwind information's header; the codes follow it.
struct UnwindInfo {
    static constexpr std::size_t kVersionAndFlags = 0;  // bits 0-2 version, 3-7 flags
    static constexpr std::size_t kSizeOfProlog = 1;
    static constexpr std::size_t kCountOfCodes = 2;            // slots, not operations
    static constexpr std::size_t kFrameRegisterAndOffset = 3;  // bits 0-3 register, 4-7 offset / 16
    static constexpr std::size_t kCodes = 4;
    static constexpr std::size_t kSlotSize = 2;
    static constexpr std::size_t kHeaderSize = 4;
    // Where the handler or the chained function entry starts.
    static constexpr std::size_t TrailerOffset(std::size_t countOfCodes) {
        return kCodes + kSlotSize * ((countOfCodes + 1) & ~std::size_t(1));
    }
};

// One unwind code: the first slot of an operation; the operation's further
// slots hold its 16-bit or 32-bit operand.
struct UnwindCode {
    static constexpr std::size_t kCodeOffset = 0;  // prolog offset just after the operation's instruction
    static constexpr std::size_t kOpAndInfo = 1;   // bits 0-3 operation, 4-7 operation info
    static constexpr std::size_t kOperand = 2;     // the second slot
};

constexpr std::uint8_t kFlagExceptionHandler = 1;
constexpr std::uint8_t kFlagTerminationHandler = 2;
constexpr std::uint8_t kFlagChainInfo = 4;

enum Op : std::uint8_t {
    kPushNonvol = 0,      // info: register
    kAllocLarge = 1,      // info 0: size / 8 in the next slot; info 1: size in the next two
    kAllocSmall = 2,      // info: size / 8 - 1
    kSetFpreg = 3,        // the frame register is set to the stack pointer + 16 * frame offset
    kSaveNonvol = 4,      // info: register; offset / 8 in the next slot
    kSaveNonvolFar = 5,   // info: register; offset in the next two slots
    kEpilog = 6,          // version 2: an epilog's place (version 1: an obsolete 64-bit XMM save)
    kSpareCode = 7,       // version 2: unused (version 1: the obsolete far 64-bit XMM save)
    kSaveXmm128 = 8,      // info: XMM register; offset / 16 in the next slot
    kSaveXmm128Far = 9,   // info: XMM register; offset in the next two slots
    kPushMachframe = 10,  // info 1: an error code was pushed before the frame
};

// Slots an operation takes in unwind information of `version`; 0 for an
// operation that cannot occur.
constexpr unsigned SlotCount(std::uint8_t version, std::uint8_t op, std::uint8_t info) {
    switch (op) {
        case kPushNonvol:
        case kAllocSmall:
        case kSetFpreg:
        case kPushMachframe:
            return 1;
        case kAllocLarge:
            return info == 0 ? 2 : info == 1 ? 3 : 0;
        case kSaveNonvol:
        case kSaveXmm128:
            return 2;
        case kSaveNonvolFar:
        case kSaveXmm128Far:
            return 3;
        case kEpilog:
            return version >= 2 ? 1 : 2;
        case kSpareCode:
            return version >= 2 ? 0 : 3;
    }
    return 0;
}

// A version-2 epilog code: the first gives the length every epilog of the
// function has (code offset) and, in bit 0 of its info, whether one ends the
// function; each further one places an epilog by its distance back from the
// function's end (code offset + info << 8; 0 is padding).
constexpr std::uint8_t kEpilogAtEnd = 1;

}  // namespace vorna::unwind
