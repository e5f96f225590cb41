// Our x64 unwinder against the system's own: unwindprobe/unwind_probe.exe,
// run under wine64, calls RtlVirtualUnwind for every function of a module's
// exception directory at several offsets in each (the prolog byte by byte,
// the middle, the last 16 bytes), from a synthetic context over a stack
// whose every slot holds a known value, and writes the resulting contexts.
// UnwindX64Frame, on the same module bytes, stack and contexts, must give
// the same instruction pointer, stack pointer and non-volatile registers
// (rbx, rbp, rsi, rdi, r12-r15, xmm6-xmm15) for every row.  Rows where the
// system itself cannot unwind (it faults) are listed, not dropped.  One
// disagreement is known and checked to be the only one: an epilog that ends
// in a jump out of the function (a tail call), which the documentation
// allows and Wine's unwinder does not take as an epilog; such rows must
// agree once ours reads them the same way (X64UnwindRules), and are listed.
//
// The modules: unwind_shapes.dll (hand-written unwind data for every
// operation, frame registers with offsets, large frames, XMM saves, a
// handler, machine frames, chained parts, tail calls, version-2 epilog
// codes), the crash demo and the 64-bit PE fixtures (gcc's own prologs, and
// the C runtime's).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/pe/PeImage.h"
#include "tests/support/MissingData.h"
#include "tests/support/TestFiles.h"
#include "tests/vornainfo/crashreport/WineRun.h"
#include "vornainfo/crashreport/X64Unwind.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using vorna::testing::ReadBytes;
using vorna::testing::TempDir;
using vorna::testing::WindowsPath;

// As unwind_probe.c builds them.
constexpr std::uint64_t kStackSize = 0x400000;
std::uint64_t StackValue(std::uint64_t address) { return 0x5EED000000000000ull ^ address; }

RegisterSet InputContext(std::uint64_t stack) {
    RegisterSet regs;
    for (unsigned i = 0; i < 16; ++i) regs.reg[i] = stack + kStackSize / 2 + 0x100 + 0x40 * i;
    regs.reg[kRegSp] = stack + kStackSize / 2;
    for (unsigned i = 0; i < 16; ++i) regs.xmm[i] = {0xA000u + i, 0xB000u + i};
    regs.knownXmm = 0xFFFF;
    return regs;
}

// The 8 bytes at any address of the probe's stack buffer.
ReadStack ProbeStack(std::uint64_t stack) {
    return [stack](std::uint64_t address) -> std::optional<std::uint64_t> {
        if (address < stack || address > stack + kStackSize - 8) return std::nullopt;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < 8; ++i) {
            const std::uint64_t byte = address + i;
            value |= ((StackValue(byte & ~std::uint64_t(7)) >> (8 * (byte & 7))) & 0xFF) << (8 * i);
        }
        return value;
    };
}

struct ProbeRow {
    std::uint32_t rva = 0;
    bool fault = false;
    std::uint64_t values[10 + 20] = {};  // rip rsp rbx rbp rsi rdi r12-r15, xmm6-15 low/high
};

struct ProbeOutput {
    std::uint64_t stack = 0, image = 0;
    std::vector<ProbeRow> rows;
};

ProbeOutput ReadProbeOutput(const std::string& path) {
    ProbeOutput output;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind >> std::hex;
        if (kind == "stack") {
            words >> output.stack;
        } else if (kind == "image") {
            words >> output.image;
        } else if (kind == "row") {
            ProbeRow row;
            std::string status;
            words >> row.rva >> status;
            row.fault = status != "ok";
            for (std::uint64_t& value : row.values) words >> value;
            output.rows.push_back(row);
        }
    }
    return output;
}

const char* const kNames[] = {"rip",   "rsp",   "rbx",   "rbp",   "rsi",   "rdi",   "r12",   "r13",
                              "r14",   "r15",   "xmm6",  "xmm6",  "xmm7",  "xmm7",  "xmm8",  "xmm8",
                              "xmm9",  "xmm9",  "xmm10", "xmm10", "xmm11", "xmm11", "xmm12", "xmm12",
                              "xmm13", "xmm13", "xmm14", "xmm14", "xmm15", "xmm15"};

std::vector<std::uint64_t> Values(const RegisterSet& r) {
    std::vector<std::uint64_t> v{r.ip,     r.reg[4],  r.reg[3],  r.reg[5],  r.reg[6],
                                 r.reg[7], r.reg[12], r.reg[13], r.reg[14], r.reg[15]};
    for (unsigned x = 6; x < 16; ++x) v.insert(v.end(), {r.xmm[x].low, r.xmm[x].high});
    return v;
}

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

TEST(X64UnwindAgainstTheSystem, EveryFunctionOfTheModulesUnwindsAsRtlVirtualUnwindDoes) {
    const std::string wine = vorna::testing::FindWine64();
    if (wine.empty())
        VORNA_MISSING_DATA()
            << "wine64 not found (Debian package wine64; scripts/install-deps.sh installs it)";
    const std::string probe = std::string(VORNA_UNWIND_PROBE_DIR) + "/unwind_probe.exe";
    const std::string fixtures = VORNA_PE_FIXTURE_DIR;
    const std::vector<std::string> modules = {
        std::string(VORNA_UNWIND_PROBE_DIR) + "/unwind_shapes.dll",
        std::string(VORNA_SOURCE_DIR) + "/tests/vornainfo/crashreport/crashdemo/crash.exe",
        fixtures + "/pe64-app.exe",
        fixtures + "/pe64-lib.dll",
    };
    for (const std::string& path : modules)
        if (!fs::exists(path) || !fs::exists(probe))
            VORNA_MISSING_DATA() << path << " or " << probe << " not built (mingw-w64 for x86_64 missing?)";

    vorna::testing::WineSession session(wine);
    if (!session.HasServer()) VORNA_MISSING_DATA() << "wineserver not found beside " << wine;
    TempDir dir;
    std::size_t functions = 0, rows = 0, compared = 0, faults = 0, jumpRows = 0;
    std::ostringstream differences, faultRows, jumpList;
    for (const std::string& path : modules) {
        const std::string name = fs::path(path).filename().string();
        const std::string outPath = dir / (name + ".rows");
        vorna::testing::RunResult run = session.Run(probe, {WindowsPath(path), WindowsPath(outPath)});
        ASSERT_EQ(run.status, 0) << name << ": " << run.err << "\nwineboot: " << session.Boot().err;
        const ProbeOutput output = ReadProbeOutput(outPath);
        ASSERT_NE(output.stack, 0u) << name;
        ASSERT_FALSE(output.rows.empty()) << name;

        const ByteString bytes = ReadBytes(path);
        PeReadResult pe = ReadPeImage(bytes);
        ASSERT_TRUE(pe) << name << ": " << pe.error;
        functions += pe.image->Directory(kDirException).size / 12;
        const ReadStack read = ProbeStack(output.stack);
        for (const ProbeRow& row : output.rows) {
            ++rows;
            RegisterSet regs = InputContext(output.stack);
            regs.ip = output.image + row.rva;
            const UnwindStep step = UnwindX64Frame(*pe.image, bytes, output.image, regs, read);
            const std::string where = name + " at RVA " + Hex(row.rva);
            if (row.fault) {
                ++faults;
                faultRows << "  " << where << ": the system faults; ours "
                          << (step == UnwindStep::Unwound ? "unwinds" : "fails") << '\n';
                continue;
            }
            ++compared;
            auto differs = [&](UnwindStep got, const RegisterSet& regsGot) {
                return got != UnwindStep::Unwound ||
                       Values(regsGot) !=
                           std::vector<std::uint64_t>(std::begin(row.values), std::end(row.values));
            };
            if (!differs(step, regs)) continue;
            // The one known disagreement: an epilog ending in a jump.
            RegisterSet again = InputContext(output.stack);
            again.ip = output.image + row.rva;
            const UnwindStep withoutJumps =
                UnwindX64Frame(*pe.image, bytes, output.image, again, read, {false});
            if (!differs(withoutJumps, again)) {
                ++jumpRows;
                jumpList << "  " << where << ": ours reads an epilog ending in a jump (rip " << Hex(regs.ip)
                         << "), the system the function's body (rip " << Hex(row.values[0]) << ")\n";
                continue;
            }
            if (step != UnwindStep::Unwound) {
                differences << "  " << where << ": the system unwinds to rip " << Hex(row.values[0])
                            << ", ours does not unwind\n";
                continue;
            }
            const std::vector<std::uint64_t> ours = Values(regs);
            for (std::size_t i = 0; i < ours.size(); ++i)
                if (ours[i] != row.values[i])
                    differences << "  " << where << ": " << kNames[i]
                                << (i >= 10 ? (i % 2 ? ".high" : ".low") : "") << " system "
                                << Hex(row.values[i]) << ", ours " << Hex(ours[i]) << '\n';
        }
    }
    std::cout
        << "compared with RtlVirtualUnwind: " << modules.size() << " modules, " << functions << " functions, "
        << rows << " rows (" << compared << " compared, " << faults << " where the system faults)\n"
        << faultRows.str() << jumpRows
        << " rows differ only because Wine's unwinder ends no epilog with a jump, which the documentation "
           "allows (the same with X64UnwindRules::jumpsEndEpilogs off):\n"
        << jumpList.str();
    EXPECT_EQ(differences.str(), "") << "rows where the system's unwinder and ours differ:\n"
                                     << differences.str();
}

}  // namespace
}  // namespace vorna
