// The x64 unwinder, one row per unwind operation and per position in the
// function (before, inside and after the prolog; in the epilog), on a PE32+
// module made with the test PE builder: the functions' code in .text, their
// unwind information and function entries in .rdata.
//
// The stack is a formula: the 8 bytes at address a hold Value(a), so a
// restored register names the slot it was read from.  Registers a row does
// not expect restored must come out as they went in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/pe/PeImage.h"
#include "tests/platform/pe/pe_test_image.h"
#include "vornainfo/crashreport/UnwindLayout.h"
#include "vornainfo/crashreport/X64Unwind.h"

namespace vorna {
namespace {

namespace uw = unwind;

constexpr std::uint64_t kS = 0x100000;  // the stack pointer of most rows
std::uint64_t Value(std::uint64_t address) { return 0x5EED000000000000ull | address; }

enum Reg : unsigned { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

// Unwind code slots.
std::uint16_t Op(std::uint8_t offset, std::uint8_t op, std::uint8_t info = 0) {
    return static_cast<std::uint16_t>(offset | (op | info << 4) << 8);
}
std::vector<std::uint16_t> Far(std::uint8_t offset, std::uint8_t op, std::uint8_t info, std::uint32_t value) {
    return {Op(offset, op, info), static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value >> 16)};
}

struct Function {
    std::string name;
    ByteString code;
    std::uint8_t version = 1, prolog = 0, frameRegister = 0, frameOffset = 0;
    std::vector<std::uint16_t> slots;
    std::string chainTo;   // the function whose unwind information this one continues
    bool noEntry = false;  // a leaf: code without a function entry
};

Function Fn(std::string name, ByteString code, std::uint8_t version, std::uint8_t prolog,
            std::uint8_t frameRegister = 0, std::uint8_t frameOffset = 0,
            std::vector<std::uint16_t> slots = {}, std::string chainTo = "", bool noEntry = false) {
    Function f;
    f.name = std::move(name);
    f.code = std::move(code);
    f.version = version;
    f.prolog = prolog;
    f.frameRegister = frameRegister;
    f.frameOffset = frameOffset;
    f.slots = std::move(slots);
    f.chainTo = std::move(chainTo);
    f.noEntry = noEntry;
    return f;
}

struct Module {
    ByteString bytes;
    PeImage image;
    std::map<std::string, std::uint32_t> rva;  // of each function's first byte
};

Module BuildUnwindModule(const std::vector<Function>& functions) {
    petest::TestModule m;
    m.plus = true;
    m.sections = {{".text", petest::kCode, 0x1000}, {".rdata", petest::kReadOnly, 0x1000}};
    Module module;
    module.bytes = petest::BuildModule(m).bytes;
    PeReadResult first = ReadPeImage(module.bytes);
    if (!first) throw std::runtime_error(first.error);
    const PeSection& text = first.image->sections[0];
    const PeSection& rdata = first.image->sections[1];
    auto at = [&](const PeSection& s, std::uint32_t offset) { return s.pointerToRawData + offset; };

    std::uint32_t codeAt = 0;
    for (const Function& f : functions) {
        module.rva[f.name] = text.virtualAddress + codeAt;
        std::copy(f.code.begin(), f.code.end(), module.bytes.begin() + at(text, codeAt));
        codeAt += 0x40;
    }
    // Unwind information first, then the sorted function entries.
    std::map<std::string, std::uint32_t> infoRva;
    std::uint32_t dataAt = 0;
    for (const Function& f : functions) {
        if (f.noEntry) continue;
        infoRva[f.name] = rdata.virtualAddress + dataAt;
        ByteString info = {
            static_cast<std::uint8_t>(f.version | (f.chainTo.empty() ? 0 : uw::kFlagChainInfo) << 3),
            f.prolog, static_cast<std::uint8_t>(f.slots.size()),
            static_cast<std::uint8_t>(f.frameRegister | f.frameOffset << 4)};
        for (std::uint16_t slot : f.slots)
            info.insert(info.end(), {std::uint8_t(slot), std::uint8_t(slot >> 8)});
        info.resize(uw::UnwindInfo::TrailerOffset(f.slots.size()) +
                    (f.chainTo.empty() ? 0 : uw::FunctionEntry::kSize));
        std::copy(info.begin(), info.end(), module.bytes.begin() + at(rdata, dataAt));
        dataAt += static_cast<std::uint32_t>((info.size() + 3) & ~std::size_t(3));
    }
    auto entryBytes = [&](const Function& f, std::size_t to) {
        petest::Put32(module.bytes, to + uw::FunctionEntry::kBeginAddress, module.rva[f.name]);
        petest::Put32(module.bytes, to + uw::FunctionEntry::kEndAddress,
                      module.rva[f.name] + static_cast<std::uint32_t>(f.code.size()));
        petest::Put32(module.bytes, to + uw::FunctionEntry::kUnwindInfo, infoRva[f.name]);
    };
    for (const Function& f : functions)
        if (!f.chainTo.empty())
            for (const Function& parent : functions)
                if (parent.name == f.chainTo)
                    entryBytes(parent, at(rdata, infoRva[f.name] - rdata.virtualAddress) +
                                           uw::UnwindInfo::TrailerOffset(f.slots.size()));
    const std::uint32_t tableRva = rdata.virtualAddress + dataAt;
    std::uint32_t count = 0;
    for (const Function& f : functions)
        if (!f.noEntry) entryBytes(f, at(rdata, dataAt + uw::FunctionEntry::kSize * count++));
    const std::size_t directory = first.image->DataDirectoryOffset() + 8 * kDirException;
    petest::Put32(module.bytes, directory, tableRva);
    petest::Put32(module.bytes, directory + 4, count * uw::FunctionEntry::kSize);

    PeReadResult read = ReadPeImage(module.bytes);
    if (!read) throw std::runtime_error(read.error);
    module.image = std::move(*read.image);
    return module;
}

// The functions of the table, each with its prolog as the comment shows.
std::vector<Function> Functions() {
    std::vector<Function> f;
    // push rbp; push r12; sub rsp, 0x28; mov [rsp+0x20], rbx | nop x3 |
    // mov rbx, [rsp+0x20]; add rsp, 0x28; pop r12; pop rbp; ret
    f.push_back(Fn("pushes",
                   {0x55, 0x41, 0x54, 0x48, 0x83, 0xEC, 0x28, 0x48, 0x89, 0x5C, 0x24, 0x20, 0x90, 0x90,
                    0x90, 0x48, 0x8B, 0x5C, 0x24, 0x20, 0x48, 0x83, 0xC4, 0x28, 0x41, 0x5C, 0x5D, 0xC3},
                   1, 12, 0, 0,
                   {Op(12, uw::kSaveNonvol, rbx), 4, Op(7, uw::kAllocSmall, 4), Op(3, uw::kPushNonvol, r12),
                    Op(1, uw::kPushNonvol, rbp)}));
    // push rbp; push rsi; sub rsp, 0x40; lea rbp, [rsp+0x20]; mov [rbp+0x10], rbx |
    // sub rsp, rax (alloca); nop | mov rbx, [rbp+0x10]; lea rsp, [rbp+0x20]; pop rsi; pop rbp; ret
    f.push_back(Fn("framed",
                   {0x55, 0x56, 0x48, 0x83, 0xEC, 0x40, 0x48, 0x8D, 0x6C, 0x24, 0x20, 0x48, 0x89, 0x5D, 0x10,
                    0x48, 0x29, 0xC4, 0x90, 0x48, 0x8B, 0x5D, 0x10, 0x48, 0x8D, 0x65, 0x20, 0x5E, 0x5D, 0xC3},
                   1, 15, rbp, 2,
                   {Op(15, uw::kSaveNonvol, rbx), 6, Op(11, uw::kSetFpreg), Op(6, uw::kAllocSmall, 7),
                    Op(2, uw::kPushNonvol, rsi), Op(1, uw::kPushNonvol, rbp)}));
    // sub rsp, 0x1000; movaps [rsp+0x20], xmm6 | nop | add rsp, 0x1000; ret
    f.push_back(Fn("xmm", {0x48, 0x81, 0xEC, 0x00, 0x10, 0x00, 0x00, 0x0F, 0x29, 0x74, 0x24,
                           0x20, 0x90, 0x48, 0x81, 0xC4, 0x00, 0x10, 0x00, 0x00, 0xC3},
                   1, 12, 0, 0, {Op(12, uw::kSaveXmm128, 6), 2, Op(7, uw::kAllocLarge, 0), 0x200}));
    // sub rsp, 0x10000; mov [rsp+0x8000], rsi; movaps [rsp+0x8010], xmm7 | nop |
    // add rsp, 0x10000; ret
    {
        Function far = Fn("far", {0x48, 0x81, 0xEC, 0x00, 0x00, 0x01, 0x00, 0x48, 0x89, 0xB4, 0x24,
                                  0x00, 0x80, 0x00, 0x00, 0x0F, 0x29, 0xBC, 0x24, 0x10, 0x80, 0x00,
                                  0x00, 0x90, 0x48, 0x81, 0xC4, 0x00, 0x00, 0x01, 0x00, 0xC3},
                          1, 23);
        for (auto part : {Far(23, uw::kSaveXmm128Far, 7, 0x8010), Far(15, uw::kSaveNonvolFar, rsi, 0x8000),
                          Far(7, uw::kAllocLarge, 1, 0x10000)})
            far.slots.insert(far.slots.end(), part.begin(), part.end());
        f.push_back(far);
    }
    // (trap frame) push rbp | nop | pop rbp; iretq
    f.push_back(Fn("machframe", {0x55, 0x90, 0x5D, 0x48, 0xCF}, 1, 1, 0, 0,
                   {Op(1, uw::kPushNonvol, rbp), Op(0, uw::kPushMachframe, 0)}));
    // (trap frame with an error code) nop; iretq
    f.push_back(Fn("machframe-code", {0x90, 0x48, 0xCF}, 1, 0, 0, 0, {Op(0, uw::kPushMachframe, 1)}));
    // push rbx; sub rsp, 0x20 | nop; nop; add rsp, 0x20; pop rbx; ret
    f.push_back(Fn("parent", {0x53, 0x48, 0x83, 0xEC, 0x20, 0x90, 0x90, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3},
                   1, 5, 0, 0, {Op(5, uw::kAllocSmall, 3), Op(1, uw::kPushNonvol, rbx)}));
    // A part of "parent" placed apart: push rdi | nop; pop rdi; add rsp, 0x20; pop rbx; ret
    f.push_back(Fn("part", {0x57, 0x90, 0x5F, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3}, 1, 1, 0, 0,
                   {Op(1, uw::kPushNonvol, rdi)}, "parent"));
    // Version 2, two epilogs placed by epilog codes (6 bytes each, one at the end):
    // push rbx; sub rsp, 0x20 | test eax, eax; jnz +6; add rsp, 0x20; pop rbx; ret;
    // nop; add rsp, 0x20; pop rbx; ret
    f.push_back(Fn("v2", {0x53, 0x48, 0x83, 0xEC, 0x20, 0x85, 0xC0, 0x75, 0x06, 0x48, 0x83,
                          0xC4, 0x20, 0x5B, 0xC3, 0x90, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3},
                   2, 5, 0, 0,
                   {Op(6, uw::kEpilog, uw::kEpilogAtEnd), Op(13, uw::kEpilog, 0), Op(5, uw::kAllocSmall, 3),
                    Op(1, uw::kPushNonvol, rbx)}));
    // sub rsp, 0x28 | nop; add rsp, 0x28; jmp out (a tail call); add rsp, 0x28; jmp back
    f.push_back(Fn("tailcall", {0x48, 0x83, 0xEC, 0x28, 0x90, 0x48, 0x83, 0xC4, 0x28, 0xE9,
                                0x00, 0x10, 0x00, 0x00, 0x48, 0x83, 0xC4, 0x28, 0xEB, 0xF0},
                   1, 4, 0, 0, {Op(4, uw::kAllocSmall, 4)}));
    // push rbx; sub rsp, 0x20 | nop | add rsp, 0x20; rex.w pop rbx; ret 0x10; rep ret
    f.push_back(Fn("retn",
                   {0x53, 0x48, 0x83, 0xEC, 0x20, 0x90, 0x48, 0x83, 0xC4, 0x20, 0x48, 0x5B, 0xC2, 0x10, 0x00,
                    0xF3, 0xC3},
                   1, 5, 0, 0, {Op(5, uw::kAllocSmall, 3), Op(1, uw::kPushNonvol, rbx)}));
    f.push_back(Fn("leaf", {0x90, 0xC3}, 1, 0, 0, 0, {}, "", true));
    // Damaged: version 3; an operation whose operand slot is missing; an
    // unknown operation.
    f.push_back(Fn("version3", {0x90, 0xC3}, 3, 0, 0, 0, {Op(0, uw::kAllocSmall, 1)}));
    f.push_back(
        Fn("cut", {0x90, 0xC3}, 1, 0, 0, 0, {Op(0, uw::kAllocSmall, 1), Op(0, uw::kSaveNonvol, rbx)}));
    f.push_back(Fn("unknown-op", {0x90, 0xC3}, 1, 0, 0, 0, {Op(0, 11, 0)}));
    return f;
}

struct Expect {
    UnwindStep step = UnwindStep::Unwound;
    std::uint64_t ipFrom = 0;  // the caller's ip is Value(ipFrom)
    std::uint64_t sp = 0;
    std::vector<std::pair<unsigned, std::uint64_t>> regs = {};  // register, address it was read from
    std::vector<std::pair<unsigned, std::uint64_t>> xmm = {};
    bool spFromMemory = false;  // a machine frame: sp is Value(sp)
};

struct Row {
    const char* what;
    const char* function;
    std::uint32_t offset;
    std::uint64_t sp, rbpValue;  // rbpValue 0: rbp keeps its marker
    Expect expect;
};

TEST(X64Unwind, EveryOperationAtEveryPosition) {
    const Module module = BuildUnwindModule(Functions());
    const std::uint64_t loadBase = 0x7FF600000000;  // not the image base: unwinding works in RVAs
    const std::uint64_t B = kS;                     // the frame base of "framed"
    const Row rows[] = {
        // pushes, allocation and a register saved with a move
        {"before the prolog", "pushes", 0, kS, 0, {UnwindStep::Unwound, kS, kS + 8}},
        {"one push done", "pushes", 1, kS, 0, {UnwindStep::Unwound, kS + 8, kS + 16, {{rbp, kS}}}},
        {"two pushes done",
         "pushes",
         3,
         kS,
         0,
         {UnwindStep::Unwound, kS + 16, kS + 24, {{r12, kS}, {rbp, kS + 8}}}},
        {"allocated, rbx not yet saved",
         "pushes",
         7,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x38, kS + 0x40, {{r12, kS + 0x28}, {rbp, kS + 0x30}}}},
        {"after the prolog",
         "pushes",
         12,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x38, kS + 0x40, {{rbx, kS + 0x20}, {r12, kS + 0x28}, {rbp, kS + 0x30}}}},
        {"epilog: at add rsp",
         "pushes",
         20,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x38, kS + 0x40, {{r12, kS + 0x28}, {rbp, kS + 0x30}}}},
        {"epilog: at the first pop",
         "pushes",
         24,
         kS,
         0,
         {UnwindStep::Unwound, kS + 16, kS + 24, {{r12, kS}, {rbp, kS + 8}}}},
        {"epilog: at the last pop", "pushes", 26, kS, 0, {UnwindStep::Unwound, kS + 8, kS + 16, {{rbp, kS}}}},
        {"epilog: at ret", "pushes", 27, kS, 0, {UnwindStep::Unwound, kS, kS + 8}},
        // a frame register with an offset; rbx saved relative to the frame base
        {"frame set, stack pointer moved by alloca",
         "framed",
         18,
         B - 0x100,
         B + 0x20,
         {UnwindStep::Unwound, B + 0x50, B + 0x58, {{rbx, B + 0x30}, {rsi, B + 0x40}, {rbp, B + 0x48}}}},
        {"frame set, rbx not yet saved",
         "framed",
         11,
         B,
         B + 0x20,
         {UnwindStep::Unwound, B + 0x50, B + 0x58, {{rsi, B + 0x40}, {rbp, B + 0x48}}}},
        {"allocated, frame not yet set",
         "framed",
         6,
         B,
         0,
         {UnwindStep::Unwound, B + 0x50, B + 0x58, {{rsi, B + 0x40}, {rbp, B + 0x48}}}},
        {"epilog: at lea rsp, [rbp+0x20]",
         "framed",
         23,
         B - 0x100,
         B + 0x20,
         {UnwindStep::Unwound, B + 0x50, B + 0x58, {{rsi, B + 0x40}, {rbp, B + 0x48}}}},
        {"epilog: after lea",
         "framed",
         27,
         kS,
         B + 0x20,
         {UnwindStep::Unwound, kS + 16, kS + 24, {{rsi, kS}, {rbp, kS + 8}}}},
        // large allocation and XMM saves
        {"XMM saved",
         "xmm",
         12,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x1000, kS + 0x1008, {}, {{6, kS + 0x20}}}},
        {"allocated, XMM not yet saved", "xmm", 7, kS, 0, {UnwindStep::Unwound, kS + 0x1000, kS + 0x1008}},
        {"epilog: add rsp, imm32", "xmm", 13, kS, 0, {UnwindStep::Unwound, kS + 0x1000, kS + 0x1008}},
        {"far saves and a 32-bit allocation",
         "far",
         23,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x10000, kS + 0x10008, {{rsi, kS + 0x8000}}, {{7, kS + 0x8010}}}},
        {"far register saved, XMM not yet",
         "far",
         15,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x10000, kS + 0x10008, {{rsi, kS + 0x8000}}}},
        // machine frames
        {"machine frame under a push",
         "machframe",
         1,
         kS,
         0,
         {UnwindStep::Unwound, kS + 8, kS + 32, {{rbp, kS}}, {}, true}},
        {"machine frame, push not done",
         "machframe",
         0,
         kS,
         0,
         {UnwindStep::Unwound, kS, kS + 24, {}, {}, true}},
        {"machine frame with an error code",
         "machframe-code",
         0,
         kS,
         0,
         {UnwindStep::Unwound, kS + 8, kS + 32, {}, {}, true}},
        // chained information
        {"chained part after its own push",
         "part",
         1,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x30, kS + 0x38, {{rdi, kS}, {rbx, kS + 0x28}}}},
        {"chained part before its own push",
         "part",
         0,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x28, kS + 0x30, {{rbx, kS + 0x20}}}},
        {"epilog in a chained part",
         "part",
         3,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x28, kS + 0x30, {{rbx, kS + 0x20}}}},
        // version-2 epilog codes
        {"v2: in the body", "v2", 5, kS, 0, {UnwindStep::Unwound, kS + 0x28, kS + 0x30, {{rbx, kS + 0x20}}}},
        {"v2: in the first epilog", "v2", 13, kS, 0, {UnwindStep::Unwound, kS + 8, kS + 16, {{rbx, kS}}}},
        {"v2: in the epilog at the end",
         "v2",
         20,
         kS,
         0,
         {UnwindStep::Unwound, kS + 8, kS + 16, {{rbx, kS}}}},
        {"v2: at an epilog's first byte",
         "v2",
         16,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x28, kS + 0x30, {{rbx, kS + 0x20}}}},
        // epilogs ending in a jump
        {"epilog ending in a tail call", "tailcall", 5, kS, 0, {UnwindStep::Unwound, kS + 0x28, kS + 0x30}},
        {"at the tail call", "tailcall", 9, kS, 0, {UnwindStep::Unwound, kS, kS + 8}},
        {"a jump inside the function is no epilog",
         "tailcall",
         18,
         kS,
         0,
         {UnwindStep::Unwound, kS + 0x28, kS + 0x30}},
        // a REX prefix on a pop, "ret n", "rep ret"
        {"epilog: REX-prefixed pop",
         "retn",
         10,
         kS,
         0,
         {UnwindStep::Unwound, kS + 8, kS + 0x20, {{rbx, kS}}}},
        {"epilog: ret n", "retn", 12, kS, 0, {UnwindStep::Unwound, kS, kS + 0x18}},
        {"epilog: rep ret", "retn", 15, kS, 0, {UnwindStep::Unwound, kS, kS + 8}},
        // no unwind data, damaged unwind data
        {"leaf function", "leaf", 0, kS, 0, {UnwindStep::NoFunctionData}},
        {"version 3", "version3", 0, kS, 0, {UnwindStep::Failed}},
        {"operand slot missing", "cut", 1, kS, 0, {UnwindStep::Failed}},
        {"unknown operation", "unknown-op", 1, kS, 0, {UnwindStep::Failed}},
    };
    const ReadStack read = [](std::uint64_t address) -> std::optional<std::uint64_t> {
        return Value(address);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.function) + ": " + row.what);
        RegisterSet in;
        for (unsigned r = 0; r < 16; ++r) in.reg[r] = 0xEE00 + r;
        for (unsigned x = 0; x < 16; ++x) in.xmm[x] = {0xAA00u + x, 0xBB00u + x};
        in.knownXmm = 0xFFFF;
        in.reg[rsp] = row.sp;
        if (row.rbpValue) in.reg[rbp] = row.rbpValue;
        in.ip = loadBase + module.rva.at(row.function) + row.offset;
        RegisterSet out = in;
        const UnwindStep step = UnwindX64Frame(module.image, module.bytes, loadBase, out, read);
        ASSERT_EQ(step, row.expect.step);
        if (step != UnwindStep::Unwound) {
            EXPECT_EQ(out.ip, in.ip);  // left as it was
            continue;
        }
        EXPECT_EQ(out.ip, Value(row.expect.ipFrom));
        EXPECT_EQ(out.reg[rsp], row.expect.spFromMemory ? Value(row.expect.sp) : row.expect.sp);
        RegisterSet expected = in;
        for (auto [reg, from] : row.expect.regs) expected.reg[reg] = Value(from);
        for (auto [reg, from] : row.expect.xmm) expected.xmm[reg] = {Value(from), Value(from + 8)};
        for (unsigned r = 0; r < 16; ++r)
            if (r != rsp) {
                EXPECT_EQ(out.reg[r], expected.reg[r]) << "register " << r;
            }
        for (unsigned x = 0; x < 16; ++x) EXPECT_EQ(out.xmm[x], expected.xmm[x]) << "xmm" << x;
    }
}

TEST(X64Unwind, LeafFunctionsAndUnreadableStacks) {
    const Module module = BuildUnwindModule(Functions());
    RegisterSet regs;
    regs.ip = module.image.imageBase + module.rva.at("leaf");
    regs.reg[rsp] = kS;
    const ReadStack read = [](std::uint64_t address) -> std::optional<std::uint64_t> {
        if (address >= kS + 0x20) return std::nullopt;  // the dump holds only 32 bytes of stack
        return Value(address);
    };
    ASSERT_EQ(UnwindLeafFrame(regs, read), UnwindStep::Unwound);
    EXPECT_EQ(regs.ip, Value(kS));
    EXPECT_EQ(regs.reg[rsp], kS + 8);

    // The saved registers of "pushes" lie beyond the memory the dump holds:
    // the unwinding fails and leaves the registers as they were.
    RegisterSet deep;
    deep.ip = module.image.imageBase + module.rva.at("pushes") + 12;
    deep.reg[rsp] = kS;
    const RegisterSet before = deep;
    EXPECT_EQ(UnwindX64Frame(module.image, module.bytes, module.image.imageBase, deep, read),
              UnwindStep::Failed);
    EXPECT_EQ(deep.ip, before.ip);
    EXPECT_EQ(deep.reg[rsp], before.reg[rsp]);

    // A frame found by scanning knows only its stack pointer: a frame
    // register it would need stops the unwinding.
    RegisterSet scanned;
    scanned.ip = module.image.imageBase + module.rva.at("framed") + 18;
    scanned.reg[rsp] = kS;
    scanned.known = 1u << rsp;
    const ReadStack all = [](std::uint64_t address) -> std::optional<std::uint64_t> {
        return Value(address);
    };
    EXPECT_EQ(UnwindX64Frame(module.image, module.bytes, module.image.imageBase, scanned, all),
              UnwindStep::Failed);
}

}  // namespace
}  // namespace vorna
