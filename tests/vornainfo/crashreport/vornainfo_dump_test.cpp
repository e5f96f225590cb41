// vornainfo on crash reports: minidumps (hand-made here, with the builder of
// tests/support), modules loaded at another base, 64-bit addresses of PE32+
// modules and the event log's application-error entry.
//
// The modules are the sample (PE32, x86) and the crashing test program of
// crashdemo/ (PE32+, x64, with unwind data), each with the debug data of its
// MAP file embedded.  Addresses below come from their MAP files and
// disassembly:
//   sample.exe  image base 0x400000; Checksum 0x40160C, Report 0x4016B9,
//               main 0x4016F9; 0x4016CB follows "call Checksum" in Report
//               (line 43), 0x401719 follows "call Report" in main (line 50)
//   crash.exe   image base 0x140000000; StoreValue 0x140001604, Compute
//               0x14000162D, Start 0x140001655, main 0x14000167E; 0x140001644
//               follows "call StoreValue" (line 37), 0x14000166D "call
//               Compute" (line 43), 0x1400016C4 "call Start" (line 52)
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "tests/vornainfo/InfoTestSupport.h"
#include "vornainfo/crashreport/Minidump.h"
#include "tests/support/MinidumpBuilder.h"
#include "platform/pe/PeImage.h"
#include "vornainfo/crashreport/StackWalk.h"
#include "tests/support/TestBytes.h"
#include "vornainfo/VornaInfo.h"
#include "vornainfo/crashreport/X64Unwind.h"

namespace vorna {
namespace {

using namespace vornainfo_testing;
using vorna::testing::MinidumpBuilder;

constexpr std::uint64_t kSampleBase = 0x400000;
constexpr std::uint64_t kCrashBase = 0x140000000;

struct Packed {
    std::string path;
    std::uint32_t sizeOfImage = 0, timeDateStamp = 0, checkSum = 0;
};

// A module with the debug data of its MAP file embedded (UCL container).
Packed PackModule(const TempDir& dir, const std::string& exe, const std::string& map,
                  const std::string& base) {
    Packed packed;
    packed.path = CopyModule(dir, exe, map, base);
    EmbedContainer(packed.path,
                   CompressString(DebugDataOfMap(dir / (base + ".map")), VornaScrambleBase, cfUCL));
    ByteString bytes = ReadBytes(packed.path);
    PeReadResult pe = ReadPeImage(bytes);
    if (!pe) throw std::runtime_error(pe.error);
    packed.sizeOfImage = pe.image->sizeOfImage;
    packed.timeDateStamp = pe.image->timeDateStamp;
    packed.checkSum = pe.image->checkSum;
    return packed;
}

std::string CrashDir() { return std::string(VORNA_SOURCE_DIR) + "/tests/vornainfo/crashreport/crashdemo"; }

class CrashReport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        sample_ = PackModule(*dir_, SampleDir() + "/sample.exe", SampleDir() + "/sample.map", "sample");
        crash_ = PackModule(*dir_, CrashDir() + "/crash.exe", CrashDir() + "/crash.map", "crash");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Runs vornainfo with the dump bytes written to a file.
    static int Run(const ByteString& dump, std::vector<std::string> args, std::string& out,
                   std::string& err) {
        std::string path = *dir_ / "test.dmp";
        WriteBytes(path, dump);
        args.insert(args.begin(), {"--dump", path});
        std::istringstream in;
        std::ostringstream o, e;
        int status = RunVornaInfo(args, in, o, e);
        out = o.str();
        err = e.str();
        return status;
    }
    static std::string RunOk(const ByteString& dump, std::vector<std::string> args) {
        std::string out, err;
        EXPECT_EQ(Run(dump, std::move(args), out, err), kInfoOk) << err;
        return out;
    }

    // The x86 dump of the sample: the exception in Checksum, the stack
    // holding two return addresses among values that are none.
    static MinidumpBuilder SampleDump(const std::string& moduleName, std::uint32_t timeDateStamp,
                                      std::uint32_t code = 0xC0000005u,
                                      std::vector<std::uint64_t> parameters = {0, 0x10}) {
        MinidumpBuilder b(MinidumpBuilder::kX86);
        b.Module("C:\\Program Files\\App\\" + moduleName, kSampleBase, sample_.sizeOfImage, timeDateStamp,
                 sample_.checkSum);
        b.Module("C:\\Windows\\system32\\kernel32.dll", 0x7C800000, 0x100000);
        const std::vector<std::uint64_t> stack = {
            0x00000000, 0x004016B9,  // points into the code, but not after a call
            0x12345678, 0x004016CB,  // Report, after "call Checksum"
            0x0012F100, 0x00401719,  // main, after "call Report"
            0x7C812AFB,              // kernel32: a module we were not given
        };
        MinidumpBuilder::Registers regs{0x401620, 0x12F000, 0x12F020};
        b.Thread(0x1A4, 0x12F000, b.Stack(stack), regs);
        b.Exception(0x1A4, code, 0x401620, std::move(parameters), regs);
        return b;
    }

    static TempDir* dir_;
    static Packed sample_, crash_;
};
TempDir* CrashReport::dir_ = nullptr;
Packed CrashReport::sample_, CrashReport::crash_;

TEST_F(CrashReport, X86StackIsScannedForReturnAddressesAfterCalls) {
    ByteString dump = SampleDump("SAMPLE.EXE", sample_.timeDateStamp).Build();
    EXPECT_EQ(RunOk(dump, {sample_.path}),
              "dump       test.dmp, x86, 1 thread, 2 modules\n"
              "exception  0xC0000005 access violation, flags 0x00000000, at 0x00401620\n"
              "           reading 0x00000010\n"
              "module     sample.exe: used, loaded at 0x00400000\n"
              "\n"
              "thread 0x000001A4 (the exception's thread)\n"
              "  #0 0x00401620 SAMPLE.EXE sample Checksum+0x14 sample.c:19+0x0\n"
              "  #1 0x004016CB SAMPLE.EXE sample Report+0x12 sample.c:43+0xB (found by scanning)\n"
              "  #2 0x00401719 SAMPLE.EXE sample main+0x20 sample.c:50+0xC (found by scanning)\n");
}

TEST_F(CrashReport, ModulesAreUsedOnlyWhenTheBuildMatches) {
    struct Row {
        const char* dumpName;
        std::uint32_t stampDelta;
        const char* moduleLine;
        bool named;
    };
    const Row rows[] = {
        {"sample.exe", 0, "module     sample.exe: used, loaded at 0x00400000\n", true},
        {"Sample.Exe", 0, "module     sample.exe: used, loaded at 0x00400000\n", true},
        {"sample.exe", 1,
         "module     sample.exe: not used: another build than the one the process had loaded (time stamp ",
         false},
        {"other.exe", 0,
         "module     sample.exe: not used: the dump's module list has no module of that name\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dumpName);
        std::string out =
            RunOk(SampleDump(row.dumpName, sample_.timeDateStamp + row.stampDelta).Build(), {sample_.path});
        EXPECT_NE(out.find(row.moduleLine), std::string::npos) << out;
        EXPECT_EQ(out.find("Checksum+0x14") != std::string::npos, row.named) << out;
        // Without the module nothing is known of the frames but the first.
        if (!row.named) {
            std::string first = "  #0 0x00401620 " + std::string(row.dumpName) + " ?? ?? ??:0\n";
            EXPECT_NE(out.find(first), std::string::npos) << out;
        }
    }
    // The size of image and the checksum count as much as the time stamp.
    MinidumpBuilder b(MinidumpBuilder::kX86);
    b.Module("sample.exe", kSampleBase, sample_.sizeOfImage + 0x1000, sample_.timeDateStamp,
             sample_.checkSum + 1);
    std::string out = RunOk(b.Build(), {sample_.path});
    EXPECT_NE(out.find("size of image "), std::string::npos) << out;
    EXPECT_NE(out.find("; checksum "), std::string::npos) << out;
}

TEST_F(CrashReport, ExceptionCodesAndAccessKindsAreNamed) {
    struct Row {
        std::uint32_t code;
        std::vector<std::uint64_t> parameters;
        const char* text;
    };
    const Row rows[] = {
        {0xC0000005u,
         {0, 0x10},
         "0xC0000005 access violation, flags 0x00000000, at 0x00401620\n           reading 0x00000010\n"},
        {0xC0000005u,
         {1, 0x4000},
         "access violation, flags 0x00000000, at 0x00401620\n           writing to 0x00004000\n"},
        {0xC0000005u, {8, 0x401620}, "\n           executing 0x00401620\n"},
        {0xC00000FDu, {}, "0xC00000FD stack overflow, flags"},
        {0x0EEDFADEu, {0x401620, 0x8A0010}, "0x0EEDFADE Delphi language exception, flags"},
        {0x20474343u, {}, "0x20474343, flags 0x00000000, at 0x00401620\nmodule"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::string out =
            RunOk(SampleDump("sample.exe", sample_.timeDateStamp, row.code, row.parameters).Build(),
                  {sample_.path});
        EXPECT_NE(out.find(row.text), std::string::npos) << out;
    }
}

TEST_F(CrashReport, X64ScansFromCodeWithoutUnwindDataAndJsonCarriesTheFrames) {
    // The exception in a system module we do not have; the stack holds the
    // return addresses of the three calls below main.  Every function of the
    // program keeps a frame pointer, which a frame found by scanning does not
    // know, so the walk goes on scanning.
    MinidumpBuilder b(MinidumpBuilder::kX64);
    b.Module("C:\\Windows\\System32\\ntdll.dll", 0x7FFA00000000, 0x200000);
    b.Module("C:\\app\\crash.exe", kCrashBase, crash_.sizeOfImage, crash_.timeDateStamp, crash_.checkSum);
    const std::vector<std::uint64_t> stack = {0x7FFA00001234, 0x140001604, 0x140001644, 0,
                                              0x14000166D,    0x5000,      0x1400016C4};
    MinidumpBuilder::Registers regs{0x7FFA00001200, 0x22F000, 0x22F0F0};
    b.Thread(7, 0x22F000, b.Stack(stack), regs)
        .Exception(7, 0xC0000005u, 0x7FFA00001200, {1, 0}, regs)
        .Memory64();
    ByteString dump = b.Build();
    EXPECT_EQ(RunOk(dump, {crash_.path}),
              "dump       test.dmp, x64, 1 thread, 2 modules\n"
              "exception  0xC0000005 access violation, flags 0x00000000, at 0x00007FFA00001200\n"
              "           writing to 0x0000000000000000\n"
              "module     crash.exe: used, loaded at 0x0000000140000000\n"
              "\n"
              "thread 0x00000007 (the exception's thread)\n"
              "  #0 0x00007FFA00001200 ntdll.dll ?? ?? ??:0\n"
              "  #1 0x0000000140001644 crash.exe crash Compute+0x17 crash.c:37+0xC (found by scanning)\n"
              "  #2 0x000000014000166D crash.exe crash Start+0x18 crash.c:43+0xD (found by scanning)\n"
              "  #3 0x00000001400016C4 crash.exe crash main+0x46 crash.c:52+0xA (found by scanning)\n");

    std::string json = RunOk(dump, {"--json", crash_.path});
    for (const char* part :
         {"\"architecture\": \"x64\"", "\"code\": 3221225477", "\"name\": \"access violation\"",
          "\"access\": \"write\"", "\"accessAddress\": 0", "\"status\": \"used\"",
          "\"loadAddress\": 5368709120", "\"exceptionThread\": true", "\"foundBy\": \"context\"",
          "\"module\": \"ntdll.dll\"", "\"foundBy\": \"scan\"", "\"procedure\": \"Compute\"",
          "\"procedureOffset\": 23", "\"line\": 37", "\"procedure\": \"main\"", "\"rva\": 5828"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

TEST_F(CrashReport, X64FramesAreUnwoundWithTheModulesUnwindData) {
    // The frames of StoreValue, Compute and Start as their prologs leave them
    // (push rbp; mov rbp, rsp; sub rsp, 0x20): rbp points at the saved rbp,
    // the return address lies above it.  Stopped inside StoreValue's prolog,
    // only the operations already done are undone.
    const std::vector<std::uint64_t> stack = {0, 0, 0, 0, 0x22F050, 0x140001644,
                                              0, 0, 0, 0, 0x22F080, 0x14000166D,
                                              0, 0, 0, 0, 0x22F0B0, 0x1400016C4};
    struct Row {
        MinidumpBuilder::Registers regs;
        const char* first;
    };
    const Row rows[] = {
        // after the prolog
        {{0x14000161E, 0x22F000, 0x22F020},
         "0x000000014000161E crash.exe crash StoreValue+0x1A crash.c:31+0x3"},
        // rbp pushed, the frame not yet set up
        {{0x140001605, 0x22F020, 0x5555}, "0x0000000140001605 crash.exe crash StoreValue+0x1 crash.c:29+0x1"},
        // at the first instruction
        {{0x140001604, 0x22F028, 0x22F050},
         "0x0000000140001604 crash.exe crash StoreValue+0x0 crash.c:29+0x0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.first);
        MinidumpBuilder b(MinidumpBuilder::kX64);
        b.Module("crash.exe", kCrashBase, crash_.sizeOfImage, crash_.timeDateStamp, crash_.checkSum);
        b.Thread(7, 0x22F000, b.Stack(stack), row.regs).Exception(7, 0xC0000005u, row.regs.ip, {}, row.regs);
        std::string out = RunOk(b.Build(), {crash_.path});
        const std::string frames = std::string("  #0 ") + row.first +
                                   "\n"
                                   "  #1 0x0000000140001644 crash.exe crash Compute+0x17 crash.c:37+0xC\n"
                                   "  #2 0x000000014000166D crash.exe crash Start+0x18 crash.c:43+0xD\n"
                                   "  #3 0x00000001400016C4 crash.exe crash main+0x46 crash.c:52+0xA\n";
        EXPECT_NE(out.find(frames), std::string::npos) << out;
    }
}

// x86 stacks as 32-bit Pascal code leaves them: procedures with the frame
// "push ebp; mov ebp, esp", each frame holding the caller's frame pointer at
// [ebp] and the return address at [ebp+4].  The chain runs through Checksum
// (locals 0x12FF00-0x12FF27, frame at 0x12FF28), Report (frame at 0x12FF48),
// main (frame at 0x12FF70) and the C runtime's start-up code (0x12FFA0),
// whose return address lies in kernel32, a module we were not given.  Each
// procedure's locals hold stale return addresses of earlier calls, all
// just after call instructions.  `shift` moves the module (and every code
// address on the stack) to another load base.
struct X86Stack {
    std::map<std::uint64_t, std::uint64_t> slots;
    std::uint64_t shift = 0;

    explicit X86Stack(std::uint64_t moduleShift) : shift(moduleShift) {
        auto code = [&](std::uint64_t address) { return address + shift; };
        slots = {
            {0x12FEF4, 3},
            {0x12FEF8, code(0x40A064)},  // a pointer to data, not code
            {0x12FF00, code(0x40A064)},
            {0x12FF04, 5},
            {0x12FF08, code(0x401635)},  // stale: after "call RotateLeft" in Checksum
            {0x12FF0C, code(0x401658)},  // stale: after "call strlen" in Checksum
            {0x12FF18, 2},
            {0x12FF1C, 0x9D},
            {0x12FF28, 0x12FF48},
            {0x12FF2C, code(0x4016CB)},  // Checksum's frame: into Report
            {0x12FF30, code(0x40A064)},
            {0x12FF34, code(0x4016D8)},  // stale: after "call CountWords" in Report
            {0x12FF3C, code(0x4016F3)},  // stale: after "call printf" in Report
            {0x12FF44, 1},
            {0x12FF48, 0x12FF70},
            {0x12FF4C, code(0x401719)},  // Report's frame: into main
            {0x12FF50, code(0x40A064)},
            {0x12FF54, code(0x401707)},  // stale: after "call __main" in main
            {0x12FF70, 0x12FFA0},
            {0x12FF74, code(0x40138E)},  // main's frame: into the start-up code
            {0x12FF80, 0x7C80B729},      // kernel32
            {0x12FFA0, 0x12FFF0},
            {0x12FFA4, 0x7C817077},  // the start-up code's frame: into kernel32
        };
    }
    ByteString Bytes(const MinidumpBuilder& b) const {
        std::vector<std::uint64_t> values;
        for (std::uint64_t a = kStart; a < kEnd; a += 4) values.push_back(slots.count(a) ? slots.at(a) : 0);
        return b.Stack(values);
    }
    static constexpr std::uint64_t kStart = 0x12FEF0, kEnd = 0x130000;
};

std::string Hex8(std::uint64_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// The frames the chain gives from Checksum up, the module moved by `shift`.
std::string ChainFrames(std::uint64_t shift, unsigned first) {
    const struct {
        std::uint64_t address;
        const char* names;
    } frames[] = {{0x4016CB, "Report+0x12 sample.c:43+0xB"},
                  {0x401719, "main+0x20 sample.c:50+0xC"},
                  {0x40138E, "?? ??:0"}};
    std::string text;
    for (const auto& f : frames)
        text += "  #" + std::to_string(first++) + " " + Hex8(f.address + shift) + " sample.exe " +
                (f.address == 0x40138E ? "crt2 " : "sample ") + f.names + " (found by the frame chain)\n";
    return text;
}

// The module at its preferred base and at another one.
const std::uint64_t kShifts[] = {0, 0x10000000 - kSampleBase};

class X86Chain : public CrashReport {
protected:
    // vornainfo --dump on the stack of X86Stack with these registers and
    // slots changed; the sample loaded at 0x400000 + shift.
    static std::string Walk(MinidumpBuilder::Registers regs,
                            const std::map<std::uint64_t, std::uint64_t>& changes, std::uint64_t shift = 0,
                            bool json = false) {
        MinidumpBuilder b(MinidumpBuilder::kX86);
        b.Module("C:\\App\\sample.exe", kSampleBase + shift, sample_.sizeOfImage, sample_.timeDateStamp,
                 sample_.checkSum);
        b.Module("C:\\Windows\\system32\\kernel32.dll", 0x7C800000, 0x100000);
        b.Module("C:\\Windows\\system32\\msvcrt.dll", 0x77C10000, 0x58000);
        X86Stack stack(shift);
        for (auto [address, value] : changes) stack.slots[address] = value;
        b.Thread(0x1A4, X86Stack::kStart, stack.Bytes(b), regs)
            .Exception(0x1A4, 0xC0000005u, regs.ip, {0, 0}, regs);
        std::vector<std::string> args{sample_.path};
        if (json) args.insert(args.begin(), "--json");
        const std::string out = RunOk(b.Build(), args);
        return json ? out : out.substr(out.find("thread "));
    }
};

TEST_F(X86Chain, FramesComeOutInOrderWithoutTheStaleReturnAddresses) {
    // In Checksum, reading text[i]; the same with the module at another base.
    for (std::uint64_t shift : kShifts) {
        SCOPED_TRACE(shift);
        const std::string out = Walk({0x401640 + shift, 0x12FF00, 0x12FF28}, {}, shift);
        EXPECT_EQ(out,
                  "thread 0x000001A4 (the exception's thread)\n"
                  "  #0 " +
                      Hex8(0x401640 + shift) + " sample.exe sample Checksum+0x34 sample.c:21+0x8\n" +
                      ChainFrames(shift, 1));
    }
    const std::string json = Walk({0x401640, 0x12FF00, 0x12FF28}, {}, 0, true);
    EXPECT_NE(json.find("\"foundBy\": \"frame\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\"foundBy\": \"scan\""), std::string::npos) << json;
}

TEST_F(X86Chain, ProceduresWithoutAFrameAreFoundByScanningTheGap) {
    struct Row {
        const char* what;
        MinidumpBuilder::Registers regs;
        std::map<std::uint64_t, std::uint64_t> changes;
        std::string frames;  // before those of the chain from Report up
    };
    for (std::uint64_t shift : kShifts) {
        SCOPED_TRACE(shift);
        auto code = [&](std::uint64_t address) { return address + shift; };
        auto frame = [&](unsigned n, std::uint64_t address, const std::string& rest) {
            return "  #" + std::to_string(n) + " " + Hex8(code(address)) + " sample.exe " + rest + "\n";
        };
        const Row rows[] = {
            // strlen of msvcrt.dll (no frame of its own) called by Checksum:
            // the chain starts in a module we were not given.
            {"in a system module",
             {0x77C478C0, 0x12FEF4, 0x12FF28},
             {{0x12FEFC, code(0x401658)}},
             "  #0 0x77C478C0 msvcrt.dll ?? ?? ??:0\n" +
                 frame(1, 0x401658, "sample Checksum+0x4C sample.c:19+0xB (found by scanning)")},
            // The module's own jump to strlen has no frame: Checksum's frame
            // pointer is still in ebp, and the call before Report's return
            // address calls Checksum, not the procedure at the ip.
            {"in a procedure of the module without a frame",
             {code(0x408110), 0x12FEFC, 0x12FF28},
             {{0x12FEFC, code(0x401658)}},
             frame(0, 0x408110, "libmsvcrt_defs01087 strlen+0x0 ??:0") +
                 frame(1, 0x401658, "sample Checksum+0x4C sample.c:19+0xB (found by scanning)")},
            // RotateLeft stopped before "push ebp" and before "mov ebp, esp".
            {"before push ebp",
             {code(0x4015EC), 0x12FEFC, 0x12FF28},
             {{0x12FEFC, code(0x401635)}},
             frame(0, 0x4015EC, "sample RotateLeft+0x0 sample.c:8+0x0") +
                 frame(1, 0x401635, "sample Checksum+0x29 sample.c:20+0x13 (found by the frame chain)")},
            {"before mov ebp, esp",
             {code(0x4015ED), 0x12FEF8, 0x12FF28},
             {{0x12FEF8, 0x12FF28}, {0x12FEFC, code(0x401635)}},
             frame(0, 0x4015ED, "sample RotateLeft+0x1 sample.c:8+0x1") +
                 frame(1, 0x401635, "sample Checksum+0x29 sample.c:20+0x13 (found by the frame chain)")},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            EXPECT_EQ(Walk(row.regs, row.changes, shift),
                      "thread 0x000001A4 (the exception's thread)\n" + row.frames + ChainFrames(shift, 2));
        }
    }
}

TEST_F(X86Chain, BadFramePointersStopTheChainWithoutLooping) {
    // Each time the chain is picked up again at the next frame whose call
    // calls the procedure below: the same frames, each once.
    struct Row {
        const char* what;
        std::uint64_t ebp;
        std::map<std::uint64_t, std::uint64_t> changes;
    };
    const Row rows[] = {
        {"ebp outside the stack", 0xDEAD0000, {}},
        {"ebp below the stack pointer", 0x12FE00, {}},
        {"a saved frame pointer pointing down", 0x12FF28, {{0x12FF48, 0x12FF30}}},
        {"a saved frame pointer pointing at its own slot", 0x12FF28, {{0x12FF28, 0x12FF28}}},
        {"a saved frame pointer beyond the stack", 0x12FF28, {{0x12FF70, 0x7FFE0000}}},
    };
    for (std::uint64_t shift : kShifts)
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.what) + ", shift " + std::to_string(shift));
            EXPECT_EQ(Walk({0x401640 + shift, 0x12FF00, row.ebp}, row.changes, shift),
                      "thread 0x000001A4 (the exception's thread)\n"
                      "  #0 " +
                          Hex8(0x401640 + shift) + " sample.exe sample Checksum+0x34 sample.c:21+0x8\n" +
                          ChainFrames(shift, 1));
        }
}

TEST_F(CrashReport, AllThreadsAndDumpsWithoutAnException) {
    MinidumpBuilder b(MinidumpBuilder::kX86);
    b.Module("sample.exe", kSampleBase, sample_.sizeOfImage, sample_.timeDateStamp, sample_.checkSum);
    b.Thread(1, 0x12F000, b.Stack({0x004016CB}), {0x401620, 0x12F000, 0});
    b.Thread(2, 0x22F000, b.Stack({0x00401719}), {0x4016B9, 0x22F000, 0});
    std::string out = RunOk(b.Build(), {sample_.path});
    EXPECT_NE(out.find("exception  none recorded in the dump\n"), std::string::npos) << out;
    EXPECT_NE(out.find("thread 0x00000001\n  #0 0x00401620 sample.exe sample Checksum+0x14"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("thread 0x00000002\n  #0 0x004016B9 sample.exe sample Report+0x0"), std::string::npos)
        << out;

    b.Exception(2, 0x80000003u, 0x4016B9, {}, {0x4016B9, 0x22F000, 0});
    out = RunOk(b.Build(), {sample_.path});
    EXPECT_EQ(out.find("thread 0x00000001"), std::string::npos) << out;
    EXPECT_NE(out.find("thread 0x00000002 (the exception's thread)"), std::string::npos) << out;
    out = RunOk(b.Build(), {"--all-threads", sample_.path});
    EXPECT_LT(out.find("thread 0x00000002 (the exception's thread)"), out.find("thread 0x00000001\n")) << out;
}

TEST_F(CrashReport, StackWalksEndOnEndlessStacks) {
    // A stack made only of return addresses gives at most kMaxFrames frames.
    MinidumpBuilder b(MinidumpBuilder::kX86);
    b.Module("sample.exe", kSampleBase, sample_.sizeOfImage, sample_.timeDateStamp, sample_.checkSum);
    MinidumpBuilder::Registers regs{0x401620, 0x100000, 0};
    b.Thread(1, 0x100000, b.Stack(std::vector<std::uint64_t>(100000, 0x004016CB)), regs);
    b.Exception(1, 0xC00000FDu, 0x401620, {}, regs);
    ByteString bytes = b.Build();
    MinidumpRead read = Minidump::Read(bytes);
    ASSERT_TRUE(read.dump) << read.error;
    ByteString module = ReadBytes(sample_.path);
    PeReadResult pe = ReadPeImage(module);
    ASSERT_TRUE(pe);
    const CodeModule code{kSampleBase, &*pe.image, module, {}};
    auto regsRead = read.dump->Registers(read.dump->exception->context);
    ASSERT_TRUE(regsRead);
    EXPECT_EQ(WalkStack(*read.dump, &read.dump->threads[0], *regsRead, {&code, 1}).size(), kMaxFrames);
}

TEST(StackScan, KnowsTheCallForms) {
    struct Row {
        const char* bytes;  // the bytes just before a return address
        bool call;
    };
    const Row rows[] = {
        {"E8 10 20 30 40", true},  // call rel32
        {"90 E8 10 20 30 40", true},
        {"FF D0", true},                 // call eax
        {"41 FF D3", true},              // call r11
        {"FF 10", true},                 // call [eax]
        {"FF 15 00 10 40 00", true},     // call [abs] / [rip+disp32]
        {"FF 55 08", true},              // call [ebp+8]
        {"FF 14 24", true},              // call [esp]
        {"FF 54 24 08", true},           // call [esp+8]
        {"FF 94 24 00 01 00 00", true},  // call [esp+0x100]
        {"FF 14 85 00 10 40 00", true},  // call [eax*4+abs]
        {"FF 90 00 01 00 00", true},     // call [eax+0x100]
        {"FF E0", false},                // jmp eax
        {"FF 25 00 10 40 00", false},    // jmp [abs]
        {"FF 15 00 10 40", false},       // call [abs] cut short: the address is inside it
        {"E8 10 20 30", false},
        {"C3", false},
        {"", false},
        {"FF 14 85", false},  // SIB with a displacement still to come
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(EndsWithCall(vorna::testing::Hex(row.bytes)), row.call);
    }
}

// The reader itself: every stream read back, and damage refused with a
// sentence that names it.
TEST(MinidumpReader, ReadsWhatTheBuilderWrote) {
    for (bool memory64 : {false, true}) {
        for (std::uint16_t arch : {MinidumpBuilder::kX86, MinidumpBuilder::kX64}) {
            SCOPED_TRACE(std::to_string(arch) + (memory64 ? " 64-bit memory list" : " memory list"));
            MinidumpBuilder b(arch);
            b.Module("C:\\a\\App.exe", 0x400000, 0x9000, 0x5F5E1000, 0x1234)
                .Module("B.dll", 0x10000000, 0x3000);
            b.Thread(5, 0x12F000, ByteString(64, 0xAB), {0x401000, 0x12F010, 0x12F030});
            b.Memory(0x500000, ByteString{1, 2, 3, 4, 5, 6, 7, 8}).Memory64(memory64);
            b.Exception(5, 0xC0000005u, 0x401000, {1, 0xDEAD}, {0x401002, 0x12F008, 0x12F040}, 1);
            ByteString bytes = b.Build();
            MinidumpRead read = Minidump::Read(bytes);
            ASSERT_TRUE(read.dump) << read.error;
            const Minidump& d = *read.dump;
            EXPECT_EQ(d.arch, arch == MinidumpBuilder::kX64 ? DumpArch::X64 : DumpArch::X86);
            ASSERT_EQ(d.modules.size(), 2u);
            EXPECT_EQ(d.modules[0].path, "C:\\a\\App.exe");
            EXPECT_EQ(d.modules[0].FileName(), "App.exe");
            EXPECT_EQ(d.modules[0].base, 0x400000u);
            EXPECT_EQ(d.modules[0].sizeOfImage, 0x9000u);
            EXPECT_EQ(d.modules[0].timeDateStamp, 0x5F5E1000u);
            EXPECT_EQ(d.modules[0].checkSum, 0x1234u);
            EXPECT_EQ(d.ModuleAt(0x10002FFF), &d.modules[1]);
            EXPECT_EQ(d.ModuleAt(0x10003000), nullptr);
            ASSERT_EQ(d.threads.size(), 1u);
            EXPECT_EQ(d.threads[0].id, 5u);
            EXPECT_EQ(d.threads[0].stackStart, 0x12F000u);
            EXPECT_EQ(d.threads[0].stackSize, 64u);
            ASSERT_TRUE(d.exception);
            EXPECT_EQ(d.exception->code, 0xC0000005u);
            EXPECT_EQ(d.exception->flags, 1u);
            EXPECT_EQ(d.exception->parameters, (std::vector<std::uint64_t>{1, 0xDEAD}));
            auto regs = d.Registers(d.exception->context);
            ASSERT_TRUE(regs);
            EXPECT_EQ(regs->ip, 0x401002u);
            EXPECT_EQ(regs->Sp(), 0x12F008u);
            EXPECT_EQ(regs->Fp(), 0x12F040u);
            // Memory: inside, at the edges, across the end, between blocks.
            EXPECT_TRUE(d.Memory(0x12F000, 64));
            EXPECT_FALSE(d.Memory(0x12F000, 65));
            EXPECT_FALSE(d.Memory(0x12EFFF, 1));
            ASSERT_TRUE(d.Memory(0x500007, 1));
            EXPECT_EQ((*d.Memory(0x500007, 1))[0], 8);
            EXPECT_FALSE(d.Memory(0x500008, 1));
            EXPECT_EQ(d.Pointer(0x500000), arch == MinidumpBuilder::kX64 ? 0x0807060504030201u : 0x04030201u);
        }
    }
    EXPECT_STREQ(ExceptionCodeName(0xC0000005u), "access violation");
    EXPECT_STREQ(ExceptionCodeName(0x12345678u), "");
}

TEST(MinidumpReader, RefusesDamagedDumpsWithAClearMessage) {
    MinidumpBuilder::Layout l;
    MinidumpBuilder b(MinidumpBuilder::kX64);
    b.Module("App.exe", 0x400000, 0x9000).Thread(5, 0x12F000, ByteString(64, 0), {0x401000, 0x12F000, 0});
    b.Exception(5, 0xC0000005u, 0x401000, {}, {0x401000, 0x12F000, 0});
    const ByteString good = b.Build(&l);
    struct Row {
        const char* what;
        std::function<void(ByteString&)> damage;
        const char* message;
    };
    auto put32 = [](std::size_t at, std::uint32_t v) {
        return [=](ByteString& d) { StoreLE32(d.data() + at, v); };
    };
    // Directory entries: 0 system info, 1 module list, 2 thread list, 3 exception, 4 memory list.
    auto entry = [&](unsigned i, unsigned field) { return l.directory + 12 * i + 4 * field; };
    const Row rows[] = {
        {"empty", [](ByteString& d) { d.clear(); }, "the header lies outside the file"},
        {"cut in the header", [](ByteString& d) { d.resize(31); }, "the header lies outside the file"},
        {"signature", put32(0, 0x504D4452u), "not a minidump (no \"MDMP\" signature)"},
        {"version", put32(4, 0xA794), "not a minidump of a known version"},
        {"stream count", put32(8, 0x20000000),
         "the stream directory (536870912 streams) lies outside the file"},
        {"stream offset", put32(entry(1, 2), 0xFFFFFF00u), "stream 1 (type 4) lies outside the file"},
        {"stream size", put32(entry(4, 1), 0x7FFFFFFF), "stream 4 (type 5) lies outside the file"},
        {"stream twice", put32(entry(0, 0), 4), "stream type 4 appears twice"},
        {"architecture", [&](ByteString& d) { StoreLE16(d.data() + l.systemInfo, 5); },
         "the processor architecture 5 is not supported"},
        {"module count", put32(l.moduleList, 1000), "the module list stream says it holds 1000 entries"},
        {"module name", put32(l.moduleList + 4 + 20, 0xFFFFFFF0u),
         "the name of module 0 lies outside the file"},
        {"module name length", put32(l.moduleNames[0], 0x40000000),
         "the name of module 0 lies outside the file"},
        {"module name of an odd byte count", put32(l.moduleNames[0], 13),
         "the name of module 0 has an odd byte count (13), not whole UTF-16 units"},
        {"thread count", put32(l.threadList, 0xFFFFFFFFu),
         "the thread list stream says it holds 4294967295 entries"},
        {"thread context", put32(l.threadList + 4 + 44, 0x7FFFFFF0),
         "the context of thread 5 lies outside the file"},
        {"memory block", put32(l.memoryList + 4 + 12, 0x7FFFFFF0),
         "memory block 0 at 0x12F000 lies outside the file"},
        {"memory block size", put32(l.memoryList + 4 + 8, 0x7FFFFFF0),
         "memory block 0 at 0x12F000 lies outside the file"},
        {"memory block address",
         [&](ByteString& d) { StoreLE64(d.data() + l.memoryList + 4, ~std::uint64_t(0) - 8); },
         "memory block 0 runs past the end of the address space"},
        {"exception size", put32(entry(3, 1), 100), "the exception stream is 100 bytes, too short"},
        {"exception context", put32(l.exception + 164, 0x7FFFFFF0),
         "the exception's context lies outside the file"},
        {"no system info, odd context",
         [&](ByteString& d) {
             StoreLE32(d.data() + entry(0, 0), 0xFFFF);
             StoreLE32(d.data() + l.exception + 160, 999);
         },
         "does not tell x86 from x64"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ByteString bad = good;
        row.damage(bad);
        MinidumpRead read = Minidump::Read(bad);
        EXPECT_FALSE(read.dump);
        EXPECT_NE(read.error.find(row.message), std::string::npos) << read.error;
    }
    // The 64-bit memory list, whose blocks follow one another from one offset.
    MinidumpBuilder::Layout l64;
    ByteString bad = b.Memory64().Build(&l64);
    StoreLE64(bad.data() + l64.memory64List + 16 + 8, 0xFFFFFFFFFFFF0000ull);
    MinidumpRead read = Minidump::Read(bad);
    EXPECT_NE(read.error.find("64-bit memory block 0 at 0x12F000 lies outside the file"), std::string::npos)
        << read.error;
    StoreLE64(bad.data() + l64.memory64List, 0x100000000ull);
    read = Minidump::Read(bad);
    EXPECT_NE(read.error.find("the 64-bit memory list stream says it holds 4294967296 entries"),
              std::string::npos)
        << read.error;
}

TEST(MinidumpReader, EveryCutOfADumpIsReadOrRefused) {
    MinidumpBuilder b(MinidumpBuilder::kX64);
    b.Module("App.exe", 0x400000, 0x9000)
        .Thread(5, 0x12F000, b.Stack({0x401005, 0x401010}), {0x401000, 0x12F000, 0});
    b.Exception(5, 0xC0000005u, 0x401000, {0, 0}, {0x401000, 0x12F000, 0});
    const ByteString good = b.Build();
    for (std::size_t size = 0; size < good.size(); ++size) {
        ByteString cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        MinidumpRead read = Minidump::Read(cut);
        if (!read.dump) {
            EXPECT_FALSE(read.error.empty()) << size;
            continue;
        }
        for (const DumpThread& thread : read.dump->threads)
            if (auto regs = read.dump->Registers(thread.context)) WalkStack(*read.dump, &thread, *regs, {});
    }
    EXPECT_TRUE(Minidump::Read(good).dump);
}

// Modules loaded elsewhere, 64-bit addresses and event-log entries.
TEST_F(CrashReport, LoadBaseGivesTheSameAnswersAsThePreferredBase) {
    struct Row {
        std::vector<std::string> args;
        const char* expected;
    };
    const Row rows[] = {
        {{sample_.path, "4016CB"}, "0x004016CB sample Report+0x12 sample.c:43+0xB\n"},
        {{"--base", "0x10000000", sample_.path, "100016CB"},
         "0x100016CB sample Report+0x12 sample.c:43+0xB\n"},
        {{sample_.path, "--base", "$00400000", "4016CB"}, "0x004016CB sample Report+0x12 sample.c:43+0xB\n"},
        {{"--base", "0x10000000", sample_.path, "4016CB"},
         "0x004016CB ?? ?? ??:0 (not in the module's code)\n"},
        {{crash_.path, "0x140001644"}, "0x0000000140001644 crash Compute+0x17 crash.c:38+0x0\n"},
        {{"--base", "7FF612340000", crash_.path, "7FF612341644"},
         "0x00007FF612341644 crash Compute+0x17 crash.c:38+0x0\n"},
        {{"--rva", crash_.path, "1644"}, "0x00001644 crash Compute+0x17 crash.c:38+0x0\n"},
        {{crash_.path, "0x1644"}, "0x0000000000001644 ?? ?? ??:0 (not in the module's code)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args.back());
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(RunVornaInfo(row.args, in, out, err), kInfoOk) << err.str();
        EXPECT_EQ(out.str(), row.expected);
    }
    // Addresses beyond 32 bits are refused for a PE32 module and as RVAs.
    const std::vector<std::string> refused[] = {{sample_.path, "0x140001644"},
                                                {"--rva", crash_.path, "0x100001644"},
                                                {"--base", "0x100000000", sample_.path, "1"}};
    for (const auto& args : refused) {
        std::istringstream in;
        std::ostringstream out, err;
        EXPECT_EQ(RunVornaInfo(args, in, out, err), kInfoUsageError);
        EXPECT_NE(err.str().find("larger than 32 bits (0xFFFFFFFF)"), std::string::npos) << err.str();
    }
}

TEST_F(CrashReport, StandardInputTakesAddressesAtTheBaseAndEventLogFaultOffsets) {
    std::istringstream log(
        "Faulting application name: crash.exe, version: 0.0.0.0, time stamp: 0x00000000\n"
        "Faulting module name: CRASH.exe, version: 0.0.0.0, time stamp: 0x00000000\n"
        "Exception code: 0xc0000005\n"
        "Fault offset: 0x0000000000001644\n"
        "Faulting process id: 0x1a2b\n"
        "Faulting module name: ntdll.dll, version: 10.0.19041.1\n"
        "Fault offset: 0x1644\n"
        "at 0x00007FF612341644 and 7FF61234166D\n");
    std::ostringstream out, err;
    ASSERT_EQ(RunVornaInfo({"--base", "0x7FF612340000", crash_.path, "-"}, log, out, err), kInfoOk)
        << err.str();
    EXPECT_EQ(out.str(),
              "Faulting application name: crash.exe, version: 0.0.0.0, time stamp: 0x00000000\n"
              "Faulting module name: CRASH.exe, version: 0.0.0.0, time stamp: 0x00000000\n"
              "Exception code: 0xc0000005\n"
              "Fault offset: 0x0000000000001644\n"
              "    => 0x00001644 crash Compute+0x17 crash.c:38+0x0\n"
              "Faulting process id: 0x1a2b\n"
              "Faulting module name: ntdll.dll, version: 10.0.19041.1\n"
              "Fault offset: 0x1644\n"
              "at 0x00007FF612341644 and 7FF61234166D\n"
              "    => 0x00007FF612341644 crash Compute+0x17 crash.c:38+0x0\n"
              "    => 0x00007FF61234166D crash Start+0x18 crash.c:44+0x0\n");

    std::ostringstream summary, summaryErr;
    std::istringstream none;
    ASSERT_EQ(RunVornaInfo({"--json", "--base", "7FF612340000", crash_.path, "7FF612341644"}, none, summary,
                           summaryErr),
              kInfoOk);
    for (const char* part : {"\"pe32Plus\": true", "\"loadBase\": 140694844080128",
                             "\"imageBase\": 5368709120", "\"address\": 140694844085828", "\"rva\": 5700"})
        EXPECT_NE(summary.str().find(part), std::string::npos) << part << "\n" << summary.str();

    std::istringstream again("Faulting module name: crash.exe\r\nFault offset: 0x1644\r\n");
    std::ostringstream json, jsonErr;
    ASSERT_EQ(RunVornaInfo({"--json", crash_.path, "-"}, again, json, jsonErr), kInfoOk);
    for (const char* part : {"\"input\": \"0x1644\"", "\"inputLine\": 2", "\"inputColumn\": 15",
                             "\"faultOffset\": true", "\"rva\": 5700", "\"procedure\": \"Compute\""})
        EXPECT_NE(json.str().find(part), std::string::npos) << part << "\n" << json.str();
}

}  // namespace
}  // namespace vorna
