#include "vornainfo/crashreport/StackWalk.h"

#include "platform/pe/PeImage.h"
#include "vornainfo/crashreport/X64Unwind.h"

namespace vorna {

namespace {

constexpr unsigned kLongestCall = 7;  // FF /2 with ModRM, SIB and a 32-bit displacement
constexpr std::uint64_t kMaxScanSlots = 1u << 22;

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

}  // namespace

const char* FrameSourceName(FrameSource source) {
    switch (source) {
        case FrameSource::Context:
            return "context";
        case FrameSource::Unwind:
            return "unwind";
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
    const unsigned pointerSize = dump.PointerSize();
    const std::uint64_t stackEnd = thread && thread->stackSize <= ~std::uint64_t(0) - thread->stackStart
                                       ? thread->stackStart + thread->stackSize
                                       : ~std::uint64_t(0);
    ReadStack read = [&](std::uint64_t address) { return dump.Pointer(address); };

    RegisterSet regs = context;
    bool unwinding = dump.arch == DumpArch::X64;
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
        for (std::uint64_t n = 0; n < kMaxScanSlots && slot < stackEnd && slot + pointerSize > slot;
             ++n, slot += pointerSize) {
            std::optional<std::uint64_t> value = dump.Pointer(slot);
            if (!value) break;
            const CodeModule* module = ModuleOf(modules, *value);
            if (!module || !module->AfterCall(*value)) continue;
            frames.push_back(StackFrame{*value, FrameSource::Scan});
            scanFrom = slot + pointerSize;
            if (dump.arch == DumpArch::X64 && module->image->IsPe32Plus() &&
                HasFunctionEntry(*module->image, module->file,
                                 static_cast<std::uint32_t>(*value - module->base))) {
                // The return address was popped: the caller's stack pointer is just above it.
                regs.ip = *value;
                regs.reg[kRegSp] = scanFrom;
                regs.known = 1u << kRegSp;
                unwinding = true;
            }
            found = true;
            break;
        }
        if (!found) break;
    }
    return frames;
}

}  // namespace vorna
