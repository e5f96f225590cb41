#include "vornainfo/crashreport/X64Unwind.h"

#include "platform/pe/PeImage.h"

namespace vorna {

namespace {

constexpr std::uint32_t kFunctionEntrySize = 12;
constexpr std::uint8_t kFlagChainInfo = 4;
constexpr int kMaxChain = 32;

enum : std::uint8_t {
    kPushNonvol = 0,
    kAllocLarge = 1,
    kAllocSmall = 2,
    kSetFpreg = 3,
    kSaveNonvol = 4,
    kSaveNonvolFar = 5,
    kSaveXmmOrEpilog = 6,
    kSaveXmmFar = 7,
    kSaveXmm128 = 8,
    kSaveXmm128Far = 9,
    kPushMachframe = 10,
};

struct FunctionEntry {
    std::uint32_t begin = 0, end = 0, unwindInfo = 0;
};

// Slots (2-byte units) an unwind code takes, 0 for an unknown operation.
unsigned SlotCount(std::uint8_t op, std::uint8_t info) {
    switch (op) {
        case kPushNonvol: case kAllocSmall: case kSetFpreg: case kPushMachframe: return 1;
        case kAllocLarge: return info == 0 ? 2 : 3;
        case kSaveNonvol: case kSaveXmmOrEpilog: case kSaveXmm128: return 2;
        case kSaveNonvolFar: case kSaveXmmFar: case kSaveXmm128Far: return 3;
    }
    return 0;
}

std::optional<FunctionEntry> ReadEntry(const PeImage& image, std::span<const std::uint8_t> file, std::uint32_t rva) {
    auto bytes = ModuleBytesAtRva(image, file, rva, kFunctionEntrySize);
    if (!bytes) return std::nullopt;
    ByteReader r(*bytes);
    return FunctionEntry{*r.u32(), *r.u32(), *r.u32()};
}

// The entry whose [begin, end) holds the RVA, by binary search of the sorted table.
std::optional<FunctionEntry> FindEntry(const PeImage& image, std::span<const std::uint8_t> file, std::uint32_t rva) {
    const PeDataDirectory directory = image.Directory(kDirException);
    std::uint32_t low = 0, high = directory.size / kFunctionEntrySize;
    while (low < high) {
        const std::uint32_t mid = low + (high - low) / 2;
        auto entry = ReadEntry(image, file, directory.rva + mid * kFunctionEntrySize);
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

}  // namespace

std::optional<std::span<const std::uint8_t>> ModuleBytesAtRva(const PeImage& image, std::span<const std::uint8_t> file,
                                                              std::uint32_t rva, std::uint32_t size) {
    auto offset = image.RvaToOffset(rva, size);
    if (!offset || *offset > file.size() || size > file.size() - *offset) return std::nullopt;
    return file.subspan(static_cast<std::size_t>(*offset), size);
}

bool HasFunctionEntry(const PeImage& image, std::span<const std::uint8_t> file, std::uint32_t rva) {
    return FindEntry(image, file, rva).has_value();
}

UnwindStep UnwindX64Frame(const PeImage& image, std::span<const std::uint8_t> file, std::uint64_t loadBase,
                          RegisterSet& regs, const ReadStack& read) {
    if (regs.ip < loadBase || regs.ip - loadBase >= image.sizeOfImage) return UnwindStep::NoFunctionData;
    const std::uint32_t rva = static_cast<std::uint32_t>(regs.ip - loadBase);
    std::optional<FunctionEntry> entry = FindEntry(image, file, rva);
    if (!entry) return UnwindStep::NoFunctionData;

    RegisterSet out = regs;
    std::uint64_t& sp = out.reg[kRegSp];
    const std::uint32_t offsetInFunction = rva - entry->begin;
    std::uint32_t infoRva = entry->unwindInfo;
    bool primary = true;
    for (int link = 0;; ++link) {
        if (link == kMaxChain) return UnwindStep::Failed;
        auto head = ModuleBytesAtRva(image, file, infoRva, 4);
        if (!head) return UnwindStep::Failed;
        const std::uint8_t version = (*head)[0] & 7, flags = (*head)[0] >> 3;
        const std::uint8_t prologSize = (*head)[1], count = (*head)[2];
        const unsigned frameRegister = (*head)[3] & 15, frameOffset = (*head)[3] >> 4;
        if (version != 1 && version != 2) return UnwindStep::Failed;
        auto codes = ModuleBytesAtRva(image, file, infoRva + 4, 2u * count);
        if (!codes) return UnwindStep::Failed;
        const bool inProlog = primary && offsetInFunction < prologSize;

        for (unsigned i = 0; i < count;) {
            const std::uint8_t codeOffset = (*codes)[2 * i];
            const std::uint8_t op = (*codes)[2 * i + 1] & 15, info = (*codes)[2 * i + 1] >> 4;
            const unsigned slots = SlotCount(op, info);
            if (slots == 0 || i + slots > count) return UnwindStep::Failed;
            auto slot16 = [&](unsigned k) { return LoadLE16(codes->data() + 2 * (i + k)); };
            auto slot32 = [&](unsigned k) { return LoadLE32(codes->data() + 2 * (i + k)); };
            const bool done = !inProlog || offsetInFunction >= codeOffset;
            if (done && !(op == kSaveXmmOrEpilog && version == 2)) {
                switch (op) {
                    case kPushNonvol: {
                        auto value = read(sp);
                        if (!value) return UnwindStep::Failed;
                        out.reg[info] = *value;
                        out.known |= 1u << info;
                        sp += 8;
                        break;
                    }
                    case kAllocLarge: sp += info == 0 ? std::uint64_t(slot16(1)) * 8 : slot32(1); break;
                    case kAllocSmall: sp += std::uint64_t(info) * 8 + 8; break;
                    case kSetFpreg:
                        if (!(out.known & (1u << frameRegister))) return UnwindStep::Failed;
                        sp = out.reg[frameRegister] - std::uint64_t(frameOffset) * 16;
                        break;
                    case kSaveNonvol:
                    case kSaveNonvolFar: {
                        const std::uint64_t at = sp + (op == kSaveNonvol ? std::uint64_t(slot16(1)) * 8 : slot32(1));
                        auto value = read(at);
                        if (!value) return UnwindStep::Failed;
                        out.reg[info] = *value;
                        out.known |= 1u << info;
                        break;
                    }
                    case kPushMachframe: {
                        // The processor pushed a trap frame: ip, cs, flags, sp, ss
                        // (after an error code when info is 1).
                        const std::uint64_t frame = sp + (info ? 8 : 0);
                        auto ip = read(frame);
                        auto newSp = read(frame + 24);
                        if (!ip || !newSp) return UnwindStep::Failed;
                        out.ip = *ip;
                        sp = *newSp;
                        regs = out;
                        return UnwindStep::Unwound;
                    }
                    default: break;  // saved XMM registers: not needed for the walk
                }
            }
            i += slots;
        }
        if (!(flags & kFlagChainInfo)) break;
        auto chained = ModuleBytesAtRva(image, file, infoRva + 4 + 2u * ((count + 1u) & ~1u), kFunctionEntrySize);
        if (!chained) return UnwindStep::Failed;
        infoRva = LoadLE32(chained->data() + 8);
        primary = false;
    }
    auto returnAddress = read(sp);
    if (!returnAddress) return UnwindStep::Failed;
    out.ip = *returnAddress;
    sp += 8;
    regs = out;
    return UnwindStep::Unwound;
}

}  // namespace vorna
