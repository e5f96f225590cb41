#include "vornainfo/crashreport/X64Unwind.h"

#include <vector>

#include "platform/pe/PeImage.h"
#include "vornainfo/crashreport/UnwindLayout.h"

namespace vorna {

namespace {

namespace uw = unwind;

constexpr int kMaxChain = 32;
// The longest epilog read: a stack restore (7 bytes), eight pops of two
// bytes and a 7-byte jump; more bytes are never needed to tell one.
constexpr std::uint32_t kLongestEpilog = 40;

struct FunctionRecord {
    std::uint32_t begin = 0, end = 0, unwindInfo = 0;
};

struct Code {
    std::uint8_t offset = 0, op = 0, info = 0;
    std::uint32_t operand = 0;  // the further slots: 16 bits, or 32 bits for the far forms
};

struct UnwindRecord {
    std::uint8_t version = 0, flags = 0, prologSize = 0;
    unsigned frameRegister = 0, frameOffset = 0;
    std::vector<Code> codes;
    std::optional<FunctionRecord> chained;
};

// The fields of one record at their layout offsets, read through the
// checked reader: a field its bytes do not hold reads as 0 and leaves the
// record not ok, so a caller never reads past them.
class Fields {
public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint8_t U8(std::size_t offset) { return Get(offset, &ByteReader::u8); }
    std::uint32_t U32(std::size_t offset) { return Get(offset, &ByteReader::u32); }
    bool ok() const { return bytes_.ok(); }

private:
    template <typename T>
    T Get(std::size_t offset, std::optional<T> (ByteReader::*read)()) {
        if (!bytes_.seek(offset)) return 0;
        return (bytes_.*read)().value_or(0);
    }

    ByteReader bytes_;
};

std::optional<FunctionRecord> ReadFunction(const PeImage& image, std::span<const std::uint8_t> file,
                                           std::uint32_t rva) {
    auto bytes = ModuleBytesAtRva(image, file, rva, uw::FunctionEntry::kSize);
    if (!bytes) return std::nullopt;
    Fields r(*bytes);
    FunctionRecord f;
    f.begin = r.U32(uw::FunctionEntry::kBeginAddress);
    f.end = r.U32(uw::FunctionEntry::kEndAddress);
    f.unwindInfo = r.U32(uw::FunctionEntry::kUnwindInfo);
    if (!r.ok()) return std::nullopt;
    return f;
}

// The unwind information at the RVA, its codes decoded; nothing when it lies
// outside the file, has a version other than 1 and 2, or codes that do not
// fit their count.
std::optional<UnwindRecord> ReadUnwindInfo(const PeImage& image, std::span<const std::uint8_t> file,
                                           std::uint32_t rva) {
    auto header = ModuleBytesAtRva(image, file, rva, uw::UnwindInfo::kHeaderSize);
    if (!header) return std::nullopt;
    Fields h(*header);
    UnwindRecord record;
    const std::uint8_t versionAndFlags = h.U8(uw::UnwindInfo::kVersionAndFlags);
    record.version = versionAndFlags & 7;
    record.flags = versionAndFlags >> 3;
    record.prologSize = h.U8(uw::UnwindInfo::kSizeOfProlog);
    const std::uint8_t count = h.U8(uw::UnwindInfo::kCountOfCodes);
    const std::uint8_t frame = h.U8(uw::UnwindInfo::kFrameRegisterAndOffset);
    if (!h.ok()) return std::nullopt;
    record.frameRegister = frame & 15;
    record.frameOffset = frame >> 4;
    if (record.version != 1 && record.version != 2) return std::nullopt;

    std::span<const std::uint8_t> slots;
    if (count != 0) {
        auto bytes =
            ModuleBytesAtRva(image, file, rva + uw::UnwindInfo::kCodes, uw::UnwindInfo::kSlotSize * count);
        if (!bytes) return std::nullopt;
        slots = *bytes;
    }
    ByteReader c(slots);
    for (unsigned i = 0; i < count;) {
        Code code;
        const auto offset = c.u8();
        const auto opAndInfo = c.u8();
        if (!offset || !opAndInfo) return std::nullopt;
        code.offset = *offset;
        code.op = *opAndInfo & 15;
        code.info = *opAndInfo >> 4;
        const unsigned n = uw::SlotCount(record.version, code.op, code.info);
        if (n == 0 || i + n > count) return std::nullopt;
        // The further slots: one 16-bit operand, or two for a 32-bit one.
        if (n > 1) {
            std::optional<std::uint32_t> operand;
            if (n == 2)
                operand = c.u16();
            else
                operand = c.u32();
            if (!operand) return std::nullopt;
            code.operand = *operand;
        }
        record.codes.push_back(code);
        i += n;
    }
    if (record.flags & uw::kFlagChainInfo) {
        record.chained =
            ReadFunction(image, file, rva + static_cast<std::uint32_t>(uw::UnwindInfo::TrailerOffset(count)));
        if (!record.chained) return std::nullopt;
    }
    return record;
}

// The entry whose [begin, end) holds the RVA, by binary search of the sorted table.
std::optional<FunctionRecord> FindFunction(const PeImage& image, std::span<const std::uint8_t> file,
                                           std::uint32_t rva) {
    const PeDataDirectory directory = image.Directory(kDirException);
    std::uint32_t low = 0, high = directory.size / uw::FunctionEntry::kSize;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        auto entry = ReadFunction(image, file, directory.rva + mid * uw::FunctionEntry::kSize);
        if (!entry) return std::nullopt;
        if (rva < entry->begin)
            high = mid;
        else if (rva >= entry->end)
            low = mid + 1;
        else
            return entry;
    }
    return std::nullopt;
}

// One instruction of an epilog, as the unwinder has to redo it.
struct EpilogStep {
    enum Kind { AddRsp, LeaRsp, Pop, Return } kind;
    std::int64_t value = 0;  // AddRsp: bytes; LeaRsp: displacement; Pop: register; Return: bytes popped after
};

// The epilog instructions from the start of `code` on, when these bytes are
// the rest of an epilog of the forms the x64 calling convention allows:
// "add rsp, n" or "lea rsp, [frame register + n]" (first, and only the
// latter with a frame register), "pop" of 64-bit registers (a REX prefix
// allowed), then "ret" (also "ret n" and "rep ret") or, when the rules let
// jumps end an epilog, a jump that leaves the function (direct, or indirect
// through a RIP-relative pointer).  `rva` is the RVA of the first byte.
std::optional<std::vector<EpilogStep>> MatchEpilog(std::span<const std::uint8_t> code, std::uint32_t rva,
                                                   const FunctionRecord& function, unsigned frameRegister,
                                                   const X64UnwindRules& rules) {
    std::vector<EpilogStep> steps;
    std::size_t at = 0;
    auto has = [&](std::size_t n) { return code.size() - at >= n; };
    auto s8 = [&](std::size_t i) { return std::int64_t(static_cast<std::int8_t>(code[i])); };
    auto s32 = [&](std::size_t i) { return std::int64_t(static_cast<std::int32_t>(LoadLE32(&code[i]))); };
    auto isRex = [&](std::size_t i) { return (code[i] & 0xF0) == 0x40; };

    if (has(4) && code[at] == 0x48 && code[at + 1] == 0x83 && code[at + 2] == 0xC4) {
        steps.push_back({EpilogStep::AddRsp, s8(at + 3)});
        at += 4;
    } else if (has(7) && code[at] == 0x48 && code[at + 1] == 0x81 && code[at + 2] == 0xC4) {
        steps.push_back({EpilogStep::AddRsp, s32(at + 3)});
        at += 7;
    } else if (frameRegister != 0 && has(4) && (code[at] & 0xFE) == 0x48 && code[at + 1] == 0x8D &&
               ((code[at + 2] >> 3) & 7) == kRegSp && (code[at + 2] & 7) == (frameRegister & 7) &&
               (code[at] & 1) == (frameRegister >> 3)) {
        // lea rsp, [base + disp8 / disp32]; a base of r12 needs its SIB byte.
        const unsigned mod = code[at + 2] >> 6;
        std::size_t length = 3 + ((frameRegister & 7) == 4 ? 1 : 0);
        if ((frameRegister & 7) == 4 && code[at + 3] != 0x24) return std::nullopt;
        if (mod == 1 && has(length + 1)) {
            steps.push_back({EpilogStep::LeaRsp, s8(at + length)});
            at += length + 1;
        } else if (mod == 2 && has(length + 4)) {
            steps.push_back({EpilogStep::LeaRsp, s32(at + length)});
            at += length + 4;
        } else {
            return std::nullopt;
        }
    }
    for (;;) {
        if (has(1) && code[at] >= 0x58 && code[at] <= 0x5F) {
            steps.push_back({EpilogStep::Pop, code[at] - 0x58});
            at += 1;
        } else if (has(2) && isRex(at) && code[at + 1] >= 0x58 && code[at + 1] <= 0x5F) {
            steps.push_back({EpilogStep::Pop, (code[at] & 1) * 8 + code[at + 1] - 0x58});
            at += 2;
        } else {
            break;
        }
    }
    auto leaves = [&](std::int64_t target) { return target < function.begin || target >= function.end; };
    const std::int64_t next = std::int64_t(rva) + std::int64_t(at);
    std::optional<std::int64_t> popped;  // bytes a "ret n" pops after the return address
    if (has(1) && code[at] == 0xC3)
        popped = 0;
    else if (has(2) && code[at] == 0xF3 && code[at + 1] == 0xC3)
        popped = 0;
    else if (has(3) && code[at] == 0xC2)
        popped = LoadLE16(&code[at + 1]);
    else if (rules.jumpsEndEpilogs && ((has(5) && code[at] == 0xE9 && leaves(next + 5 + s32(at + 1))) ||
                                       (has(2) && code[at] == 0xEB && leaves(next + 2 + s8(at + 1))) ||
                                       (has(6) && code[at] == 0xFF && code[at + 1] == 0x25) ||
                                       (has(7) && isRex(at) && code[at + 1] == 0xFF && code[at + 2] == 0x25)))
        popped = 0;
    if (!popped) return std::nullopt;
    steps.push_back({EpilogStep::Return, *popped});
    return steps;
}

// The module's bytes from the RVA on, as many as lie in the file up to `most`.
std::span<const std::uint8_t> BytesFrom(const PeImage& image, std::span<const std::uint8_t> file,
                                        std::uint32_t rva, std::uint32_t most) {
    for (std::uint32_t size = most; size > 0; --size)
        if (auto bytes = ModuleBytesAtRva(image, file, rva, size)) return *bytes;
    return {};
}

class Unwinder {
public:
    Unwinder(RegisterSet& regs, const ReadStack& read) : out_(regs), read_(read) {}

    bool Pop(unsigned reg) {
        auto value = read_(out_.reg[kRegSp]);
        if (!value) return false;
        out_.reg[kRegSp] += 8;
        out_.reg[reg] = *value;  // "pop rsp" takes the value read
        out_.known |= 1u << reg;
        return true;
    }
    bool Return() {
        auto value = read_(out_.reg[kRegSp]);
        if (!value) return false;
        out_.ip = *value;
        out_.reg[kRegSp] += 8;
        return true;
    }
    bool Known(unsigned reg) const { return out_.known & (1u << reg); }

    bool RunEpilog(const std::vector<EpilogStep>& steps, unsigned frameRegister) {
        for (const EpilogStep& step : steps) {
            switch (step.kind) {
                case EpilogStep::AddRsp:
                    out_.reg[kRegSp] += static_cast<std::uint64_t>(step.value);
                    break;
                case EpilogStep::LeaRsp:
                    if (!Known(frameRegister)) return false;
                    out_.reg[kRegSp] = out_.reg[frameRegister] + static_cast<std::uint64_t>(step.value);
                    break;
                case EpilogStep::Pop:
                    if (!Pop(static_cast<unsigned>(step.value))) return false;
                    break;
                case EpilogStep::Return:
                    if (!Return()) return false;
                    out_.reg[kRegSp] += static_cast<std::uint64_t>(step.value);
                    break;
            }
        }
        return true;
    }

    // Undoes the operations of one unwind information; `done(code)` tells
    // whether the function had run the code's instruction.  Sets `machine`
    // when a machine frame gave the caller's ip and stack pointer.
    template <typename Done>
    bool RunCodes(const UnwindRecord& record, Done done, bool& machine) {
        std::uint64_t& sp = out_.reg[kRegSp];
        // Saved registers are addressed from the frame base: where the stack
        // pointer was when the frame register was set, once it has been set,
        // so that a stack pointer moved after the prolog does not matter.
        std::uint64_t base = sp;
        if (record.frameRegister != 0)
            for (const Code& code : record.codes)
                if (code.op == uw::kSetFpreg && done(code)) {
                    if (!Known(record.frameRegister)) return false;
                    base = out_.reg[record.frameRegister] - 16 * std::uint64_t(record.frameOffset);
                }
        for (const Code& code : record.codes) {
            if (!done(code)) continue;
            switch (code.op) {
                case uw::kPushNonvol:
                    if (!Pop(code.info)) return false;
                    break;
                case uw::kAllocLarge:
                    sp += code.info == 0 ? std::uint64_t(code.operand) * 8 : code.operand;
                    break;
                case uw::kAllocSmall:
                    sp += std::uint64_t(code.info) * 8 + 8;
                    break;
                case uw::kSetFpreg:
                    sp = base;
                    break;
                case uw::kSaveNonvol:
                case uw::kSaveNonvolFar: {
                    const std::uint64_t offset =
                        code.op == uw::kSaveNonvol ? code.operand * 8ull : code.operand;
                    auto value = read_(base + offset);
                    if (!value) return false;
                    out_.reg[code.info] = *value;
                    out_.known |= 1u << code.info;
                    break;
                }
                case uw::kSaveXmm128:
                case uw::kSaveXmm128Far: {
                    const std::uint64_t offset =
                        code.op == uw::kSaveXmm128 ? code.operand * 16ull : code.operand;
                    auto low = read_(base + offset), high = read_(base + offset + 8);
                    if (!low || !high) return false;
                    out_.xmm[code.info] = {*low, *high};
                    out_.knownXmm |= 1u << code.info;
                    break;
                }
                case uw::kPushMachframe: {
                    // The processor pushed ip, cs, flags, sp and ss (after an
                    // error code when info is 1).
                    const std::uint64_t frame = sp + (code.info ? 8 : 0);
                    auto ip = read_(frame), newSp = read_(frame + 24);
                    if (!ip || !newSp) return false;
                    out_.ip = *ip;
                    sp = *newSp;
                    machine = true;
                    return true;
                }
                default:
                    break;  // version-2 epilog places, obsolete 64-bit XMM saves
            }
        }
        return true;
    }

private:
    RegisterSet& out_;
    const ReadStack& read_;
};

}  // namespace

std::optional<std::span<const std::uint8_t>> ModuleBytesAtRva(const PeImage& image,
                                                              std::span<const std::uint8_t> file,
                                                              std::uint32_t rva, std::uint32_t size) {
    auto offset = image.RvaToOffset(rva, size);
    if (!offset || *offset > file.size() || size > file.size() - *offset) return std::nullopt;
    return file.subspan(static_cast<std::size_t>(*offset), size);
}

bool HasFunctionEntry(const PeImage& image, std::span<const std::uint8_t> file, std::uint32_t rva) {
    return FindFunction(image, file, rva).has_value();
}

UnwindStep UnwindX64Frame(const PeImage& image, std::span<const std::uint8_t> file, std::uint64_t loadBase,
                          RegisterSet& regs, const ReadStack& read, const X64UnwindRules& rules) {
    if (regs.ip < loadBase || regs.ip - loadBase >= image.sizeOfImage) return UnwindStep::NoFunctionData;
    const std::uint32_t rva = static_cast<std::uint32_t>(regs.ip - loadBase);
    std::optional<FunctionRecord> function = FindFunction(image, file, rva);
    if (!function) return UnwindStep::NoFunctionData;
    std::optional<UnwindRecord> record = ReadUnwindInfo(image, file, function->unwindInfo);
    if (!record) return UnwindStep::Failed;

    RegisterSet out = regs;
    Unwinder unwinder(out, read);
    const std::uint32_t offsetInFunction = rva - function->begin;
    const bool inProlog = offsetInFunction < record->prologSize;

    // In an epilog the prolog's work is partly undone already: the rest of
    // the epilog is redone instead of the unwind codes.  The code bytes tell
    // an epilog, also for version 2, whose epilog codes the system's
    // unwinder does not go by either.  A function whose unwind information
    // holds no operation at all has not moved its stack pointer: as the
    // system's unwinder does, its return address is popped without looking
    // for an epilog (which matters for "ret n").
    const bool nothingToUndo = record->codes.empty() && !record->chained;
    if (!inProlog && !nothingToUndo) {
        auto steps = MatchEpilog(BytesFrom(image, file, rva, kLongestEpilog), rva, *function,
                                 record->frameRegister, rules);
        if (steps) {
            if (!unwinder.RunEpilog(*steps, record->frameRegister)) return UnwindStep::Failed;
            regs = out;
            return UnwindStep::Unwound;
        }
    }

    bool machine = false;
    bool primary = true;
    for (int link = 0;; ++link) {
        if (link == kMaxChain) return UnwindStep::Failed;
        // Inside the prolog only the operations already done are undone; a
        // chained part's prolog has run in full.
        auto done = [&](const Code& code) {
            return !primary || !inProlog || offsetInFunction >= code.offset;
        };
        if (!unwinder.RunCodes(*record, done, machine)) return UnwindStep::Failed;
        if (machine || !record->chained) break;
        record = ReadUnwindInfo(image, file, record->chained->unwindInfo);
        if (!record) return UnwindStep::Failed;
        primary = false;
    }
    if (!machine && !unwinder.Return()) return UnwindStep::Failed;
    regs = out;
    return UnwindStep::Unwound;
}

UnwindStep UnwindLeafFrame(RegisterSet& regs, const ReadStack& read) {
    auto returnAddress = read(regs.reg[kRegSp]);
    if (!returnAddress) return UnwindStep::Failed;
    regs.ip = *returnAddress;
    regs.reg[kRegSp] += 8;
    return UnwindStep::Unwound;
}

}  // namespace vorna
