// The registers of one stack frame, as a dump's context gives them for the
// first frame and as unwinding recovers them for each caller.
#pragma once

#include <cstdint>

namespace vorna {

// The registers a stack walk needs, in the x64 numbering of the unwind codes
// (0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp, 5 rbp, 6 rsi, 7 rdi, 8-15 r8-r15);
// for x86 the same slots hold eax ... edi.
struct RegisterSet {
    std::uint64_t ip = 0;
    std::uint64_t reg[16] = {};
    // Bit n set: reg[n] holds the frame's true value.  A frame found by
    // scanning the stack knows only its stack pointer.
    std::uint16_t known = 0xFFFF;
    // x64 only: the XMM registers (xmm6-xmm15 are kept across calls), each
    // as its low and high 64 bits.
    struct Xmm {
        std::uint64_t low = 0, high = 0;
        bool operator==(const Xmm&) const = default;
    };
    Xmm xmm[16] = {};
    std::uint16_t knownXmm = 0;
    std::uint64_t Sp() const;
    std::uint64_t Fp() const;
};

constexpr unsigned kRegSp = 4;
constexpr unsigned kRegFp = 5;

inline std::uint64_t RegisterSet::Sp() const { return reg[kRegSp]; }
inline std::uint64_t RegisterSet::Fp() const { return reg[kRegFp]; }

}  // namespace vorna
