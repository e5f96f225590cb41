#include "vornainfo/crashreport/StackWalk.h"

#include "platform/pe/PeImage.h"
#include "vornainfo/crashreport/X64Unwind.h"

namespace vorna {

namespace {

constexpr unsigned kLongestCall = 7;  // FF /2 with ModRM, SIB and a 32-bit displacement
constexpr std::uint64_t kMaxScanSlots = std::uint64_t(1) << 22;

// The length of an FF /2 instruction from its ModRM (and SIB) byte.
unsigned IndirectCallLength(std::uint8_t modrm, std::uint8_t sib) {
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    switch (mod) {
        case 0:
            if (rm == 4) return (sib & 7) == 5 ? 7 : 3;
            return rm == 5 ? 6 : 2;
        case 1:
            return rm == 4 ? 4 : 3;
        case 2:
            return rm == 4 ? 7 : 6;
        default:
            return 2;
    }
}

const CodeModule* ModuleOf(std::span<const CodeModule> modules, std::uint64_t address) {
    for (const CodeModule& module : modules)
        if (module.Contains(address)) return &module;
    return nullptr;
}

// Whether the call just before a return address calls the procedure that
// holds `inside` (an address of the frame below): known only for a direct
// call inside one module whose debug data name that procedure.  A call into
// another module goes through an import thunk, whose address is not the
// procedure's start.
enum class Calls { Yes, No, Unknown };

Calls CallsProcedureOf(std::span<const CodeModule> modules, std::uint64_t returnAddress,
                       std::uint64_t inside) {
    const CodeModule* caller = ModuleOf(modules, returnAddress);
    const CodeModule* callee = ModuleOf(modules, inside);
    if (!caller || caller != callee || !callee->procedureStart) return Calls::Unknown;
    std::optional<std::uint64_t> target = caller->DirectCallTarget(returnAddress);
    std::optional<std::uint64_t> start = callee->procedureStart(inside);
    if (!target || !start) return Calls::Unknown;
    return *target == *start ? Calls::Yes : Calls::No;
}

// The stack of a thread as the walk reads it: pointer-sized slots up to the
// end of the thread's stack.
class StackMemory {
public:
    StackMemory(const Minidump& dump, const DumpThread* thread) : dump_(dump) {
        if (thread && thread->stackSize <= ~std::uint64_t(0) - thread->stackStart)
            end_ = thread->stackStart + thread->stackSize;
    }
    unsigned PointerSize() const { return dump_.PointerSize(); }
    // The slot's value, when the slot lies below the stack's end and in the dump.
    std::optional<std::uint64_t> Slot(std::uint64_t address) const {
        if (address >= end_ || end_ - address < PointerSize()) return std::nullopt;
        return dump_.Pointer(address);
    }
    std::uint64_t End() const { return end_; }

private:
    const Minidump& dump_;
    std::uint64_t end_ = ~std::uint64_t(0);
};

// A return address the walk may keep: in a given module's code, just after a call.
bool IsReturnAddress(std::span<const CodeModule> modules, std::uint64_t value) {
    const CodeModule* module = ModuleOf(modules, value);
    return module && module->AfterCall(value);
}

// The x86 walk: the frame pointer chain first, the stack scanned between
// frames where it breaks or leaves the modules.
class X86Walk {
public:
    X86Walk(const StackMemory& stack, std::span<const CodeModule> modules, std::vector<StackFrame>& frames)
        : stack_(stack), modules_(modules), frames_(frames) {}

    void Run(const RegisterSet& context) {
        sp_ = context.Sp();
        fp_ = context.Fp();
        inside_ = context.ip;
        StoppedInProlog(context.ip);
        while (frames_.size() < kMaxFrames) {
            if (auto link = Link(fp_)) {
                FillGap(link->returnAddress);
                if (frames_.size() >= kMaxFrames) break;
                Keep(link->returnAddress, FrameSource::Frame, fp_ + 2 * Word());
                fp_ = link->next > fp_ ? link->next : 0;
                continue;
            }
            if (!Scan()) break;
        }
    }

private:
    struct ChainLink {
        std::uint64_t next = 0, returnAddress = 0;
    };

    std::uint64_t Word() const { return stack_.PointerSize(); }

    void Keep(std::uint64_t address, FrameSource source, std::uint64_t newSp) {
        frames_.push_back(StackFrame{address, source});
        inside_ = address - 1;  // inside the call: the procedure the frame is in
        sp_ = newSp;
    }

    // The link at a frame pointer: at or above the stack pointer, aligned,
    // its return address one the walk may keep.
    std::optional<ChainLink> Link(std::uint64_t fp) const {
        if (fp == 0 || fp < sp_ || fp % Word() != 0) return std::nullopt;
        auto next = stack_.Slot(fp), returnAddress = stack_.Slot(fp + Word());
        if (!next || !returnAddress || !IsReturnAddress(modules_, *returnAddress)) return std::nullopt;
        return ChainLink{*next, *returnAddress};
    }

    // A procedure stopped at "push ebp" or at "mov ebp, esp" has not set up
    // its frame: its return address is at the stack pointer, or just above
    // the pushed frame pointer.
    void StoppedInProlog(std::uint64_t ip) {
        const CodeModule* module = ModuleOf(modules_, ip);
        if (!module || !module->InCode(ip) || ip - module->base < 1) return;
        auto bytes = ModuleBytesAtRva(*module->image, module->file,
                                      static_cast<std::uint32_t>(ip - module->base) - 1, 4);
        if (!bytes) return;
        auto movEbpEsp = [&](std::size_t at) {
            return ((*bytes)[at] == 0x89 && (*bytes)[at + 1] == 0xE5) ||
                   ((*bytes)[at] == 0x8B && (*bytes)[at + 1] == 0xEC);
        };
        std::uint64_t at = 0;
        if ((*bytes)[1] == 0x55 && movEbpEsp(2))
            at = sp_;
        else if ((*bytes)[0] == 0x55 && movEbpEsp(1))
            at = sp_ + Word();
        else
            return;
        auto returnAddress = stack_.Slot(at);
        if (!returnAddress || !IsReturnAddress(modules_, *returnAddress)) return;
        Keep(*returnAddress, FrameSource::Frame, at + Word());
    }

    // Before following a link: when the frame below lies in a module we were
    // not given, or the link's call calls another procedure than the one
    // the frame is in, procedures without a frame lie between; their return
    // addresses are found by scanning up to the frame pointer.
    void FillGap(std::uint64_t linkReturn) {
        auto gap = [&] {
            return !ModuleOf(modules_, inside_) ||
                   CallsProcedureOf(modules_, linkReturn, inside_) == Calls::No;
        };
        for (std::uint64_t slot = sp_; gap() && slot < fp_ && frames_.size() < kMaxFrames; slot += Word()) {
            auto value = stack_.Slot(slot);
            if (!value) return;
            if (IsReturnAddress(modules_, *value) && CallsProcedureOf(modules_, *value, inside_) != Calls::No)
                Keep(*value, FrameSource::Scan, slot + Word());
        }
    }

    // The chain is broken: scans up from the stack pointer to the first
    // frame that picks it up again (a link whose call calls the procedure
    // of the frame below), keeping the return addresses on the way.  False
    // when the stack ends first.
    bool Scan() {
        std::uint64_t slot = (sp_ + Word() - 1) / Word() * Word();
        if (slot < sp_) return false;  // wrapped round the address space
        for (std::uint64_t n = 0; n < kMaxScanSlots && slot < stack_.End(); ++n, slot += Word()) {
            auto value = stack_.Slot(slot);
            if (!value) return false;
            // A frame pointer saved there must itself point up the stack (or
            // end the chain) for the chain to be picked up again.
            if (auto link = Link(slot);
                link && (link->next == 0 || (link->next > slot && link->next < stack_.End())) &&
                CallsProcedureOf(modules_, link->returnAddress, inside_) == Calls::Yes) {
                fp_ = slot;
                return true;
            }
            if (IsReturnAddress(modules_, *value) &&
                CallsProcedureOf(modules_, *value, inside_) != Calls::No) {
                Keep(*value, FrameSource::Scan, slot + Word());
                return true;
            }
        }
        return false;
    }

    const StackMemory& stack_;
    std::span<const CodeModule> modules_;
    std::vector<StackFrame>& frames_;
    std::uint64_t sp_ = 0, fp_ = 0, inside_ = 0;
};

}  // namespace

const char* FrameSourceName(FrameSource source) {
    switch (source) {
        case FrameSource::Context:
            return "context";
        case FrameSource::Unwind:
            return "unwind";
        case FrameSource::Frame:
            return "frame";
        case FrameSource::Scan:
            return "scan";
    }
    return "";
}

bool EndsWithCall(std::span<const std::uint8_t> code) {
    const std::size_t n = code.size();
    if (n >= 5 && code[n - 5] == 0xE8) return true;
    for (unsigned length = 2; length <= kLongestCall && length <= n; ++length) {
        const std::size_t at = n - length;
        if (code[at] != 0xFF || ((code[at + 1] >> 3) & 7) != 2) continue;
        const std::uint8_t sib = length > 2 ? code[at + 2] : 0;
        if (IndirectCallLength(code[at + 1], sib) == length) return true;
    }
    return false;
}

bool CodeModule::Contains(std::uint64_t address) const {
    return image && address >= base && address - base < image->sizeOfImage;
}

bool CodeModule::InCode(std::uint64_t address) const {
    if (!Contains(address)) return false;
    const std::uint64_t rva = address - base;
    for (const PeSection& section : image->sections)
        if ((section.characteristics & (kScnCntCode | kScnMemExecute)) && rva >= section.virtualAddress &&
            rva - section.virtualAddress < section.MappedSize())
            return true;
    return false;
}

std::optional<std::uint64_t> CodeModule::DirectCallTarget(std::uint64_t returnAddress) const {
    if (!InCode(returnAddress) || returnAddress - base < 5) return std::nullopt;
    auto bytes = ModuleBytesAtRva(*image, file, static_cast<std::uint32_t>(returnAddress - base) - 5, 5);
    if (!bytes || (*bytes)[0] != 0xE8) return std::nullopt;
    const auto displacement = static_cast<std::int32_t>(LoadLE32(bytes->data() + 1));
    const std::uint64_t target = returnAddress + static_cast<std::uint64_t>(std::int64_t(displacement));
    return image->IsPe32Plus() ? target : target & 0xFFFFFFFFu;
}

bool CodeModule::AfterCall(std::uint64_t address) const {
    if (!InCode(address)) return false;
    const std::uint32_t rva = static_cast<std::uint32_t>(address - base);
    // The widest window the module's bytes give, up to the longest call form.
    for (std::uint32_t window = kLongestCall; window >= 2; --window) {
        if (window > rva) continue;
        if (auto bytes = ModuleBytesAtRva(*image, file, rva - window, window)) return EndsWithCall(*bytes);
    }
    return false;
}

std::vector<StackFrame> WalkStack(const Minidump& dump, const DumpThread* thread, const RegisterSet& context,
                                  std::span<const CodeModule> modules) {
    std::vector<StackFrame> frames{StackFrame{context.ip, FrameSource::Context}};
    const StackMemory stack(dump, thread);
    if (dump.arch == DumpArch::X86) {
        X86Walk(stack, modules, frames).Run(context);
        return frames;
    }
    const unsigned pointerSize = dump.PointerSize();
    ReadStack read = [&](std::uint64_t address) { return dump.Pointer(address); };

    RegisterSet regs = context;
    bool unwinding = true;
    std::uint64_t scanFrom = regs.Sp();
    while (frames.size() < kMaxFrames) {
        if (unwinding) {
            const CodeModule* module = ModuleOf(modules, regs.ip);
            RegisterSet next = regs;
            UnwindStep step = UnwindStep::Failed;
            if (module && module->image->IsPe32Plus()) {
                step = UnwindX64Frame(*module->image, module->file, module->base, next, read);
                // Only the innermost function can be a leaf: a function that
                // calls has unwind data.
                if (step == UnwindStep::NoFunctionData && frames.size() == 1 && module->InCode(regs.ip))
                    step = UnwindLeafFrame(next, read);
            }
            if (step == UnwindStep::Unwound && next.Sp() > regs.Sp() && next.ip != 0) {
                regs = next;
                frames.push_back(StackFrame{regs.ip, FrameSource::Unwind});
                continue;
            }
            unwinding = false;
            scanFrom = regs.Sp();
        }
        // Scan upwards for the next return address into a given module.
        std::uint64_t slot = (scanFrom + pointerSize - 1) / pointerSize * pointerSize;
        if (slot < scanFrom) break;  // wrapped round the address space
        bool found = false;
        for (std::uint64_t n = 0; n < kMaxScanSlots; ++n, slot += pointerSize) {
            std::optional<std::uint64_t> value = stack.Slot(slot);
            if (!value) break;
            // A return address is inside the call before it; the context's ip is where it is.
            const std::uint64_t inside = frames.size() == 1 ? regs.ip : regs.ip - 1;
            if (!IsReturnAddress(modules, *value) || CallsProcedureOf(modules, *value, inside) == Calls::No)
                continue;
            const CodeModule* module = ModuleOf(modules, *value);
            frames.push_back(StackFrame{*value, FrameSource::Scan});
            scanFrom = slot + pointerSize;
            if (module->image->IsPe32Plus() &&
                HasFunctionEntry(*module->image, module->file,
                                 static_cast<std::uint32_t>(*value - module->base))) {
                // The return address was popped: the caller's stack pointer is just above it.
                regs.ip = *value;
                regs.reg[kRegSp] = scanFrom;
                regs.known = 1u << kRegSp;
                unwinding = true;
            } else {
                regs.ip = *value;
            }
            found = true;
            break;
        }
        if (!found) break;
    }
    return frames;
}

}  // namespace vorna
