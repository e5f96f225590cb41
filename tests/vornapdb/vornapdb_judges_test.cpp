// The PDB readers judge vornapdb's output: llvm-pdbutil reads every stream,
// and llvm-symbolizer (finding the PDB through the module) and lldb (given
// the PDB) name the same procedure, file and line as vornainfo for
// procedure starts, line starts and addresses inside procedures, and no line
// where vornainfo names a procedure but no line: on the sample (PE32), the
// real Delphi modules of the shared test data and the crash demo (PE32+),
// each packed with vornapack first; the C++ linker's module, whose MAP names
// nothing, only has to be read.  Wine's dbghelp does the same, Sentry's
// sentry-cli calls every PDB usable, and lldb names the frames of the crash
// demo's minidump as vornainfo --dump does.  Microsoft's readers judge in
// vornapdb_microsoft_judges_test.cpp.
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "JudgedModules.h"
#include "VornaPdbTestSupport.h"
#include "WindowsReaders.h"

namespace vorna::testing {
namespace {

class JudgesTest : public ::testing::TestWithParam<JudgedModule> {};

TEST_P(JudgesTest, ReadersAgreeWithVornainfo) {
    const JudgedModule& m = GetParam();
    const std::string pdbutil = FindTool({"llvm-pdbutil", "llvm-pdbutil-14"});
    const std::string symbolizer = FindTool({"llvm-symbolizer", "llvm-symbolizer-14"});
    const std::string lldb = FindTool({"lldb", "lldb-14"});
    if (pdbutil.empty() || symbolizer.empty() || lldb.empty())
        VORNA_MISSING_DATA()
            << "llvm-pdbutil, llvm-symbolizer or lldb is missing (Debian packages llvm, lldb)";

    TempDir dir("vornapdb-judges");
    const BoundModule bound = PackAndBind(dir, m);
    if (bound.exe.empty()) return;
    const std::string& exe = bound.exe;
    const std::string& pdb = bound.pdb;

    const RunResult dump = RunProgram(pdbutil, {"dump", "-all", pdb}, "");
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");
    if (m.segmentsOnly) {
        // Nothing to name; lldb must still take the PDB for the module.
        const RunResult added = RunProgram(lldb, {"-b", "-o", "target symbols add " + pdb, exe}, "");
        EXPECT_NE(added.out.find("has been added to"), std::string::npos) << "lldb:\n"
                                                                          << added.out << added.err;
        return;
    }

    const auto addresses = AddressesToJudge(exe, 4000);
    ASSERT_FALSE(addresses.empty());
    // With a procedure: with a line, and without one (code before its unit's
    // first line, the C runtime of the mingw modules), where the reader must
    // name no line either.  Code without a procedure is not compared.
    const auto named = VornaInfoAnswers(exe, addresses, true);
    const auto withLine =
        std::count_if(named.begin(), named.end(), [](const auto& a) { return a.second.line != 0; });
    ASSERT_GE(withLine, 30) << "vornainfo named a line at too few addresses";

    const auto symbolized = SymbolizerAnswers(symbolizer, exe, addresses);
    // At an address without a line llvm-symbolizer names a public symbol,
    // not the procedure: one at the procedure's start (any of several
    // there), without a leading "_" or "@" (a C calling convention's
    // decoration, to it): "fpreset" for the mingw runtime's "_fpreset",
    // "FPower10" for "@Pow10" of the same address.
    const auto publicsAt = MapPublicsAt(m.map, ReadModuleDebugData(exe).image);
    auto publicThere = [&](std::uint64_t start, const std::string& got) {
        const auto it = publicsAt.find(start);
        if (it == publicsAt.end()) return false;
        return std::any_of(it->second.begin(), it->second.end(), [&](const std::string& p) {
            return p == got || ((p[0] == '_' || p[0] == '@') && p.substr(1) == got);
        });
    };
    Verdict symbolizerVerdict("llvm-symbolizer", m.name), symbolizerNoLine("llvm-symbolizer", m.name);
    for (const auto& [address, want] : named) {
        auto it = symbolized.find(address);
        Answer got = it == symbolized.end() ? Answer{} : it->second;
        if (got.file == "??" && got.line == 0) got.file.clear();
        Answer w = want;
        w.procedureOffset = 0;  // llvm-symbolizer 14 prints no displacement
        if (SameName(got.procedure, w.procedure)) got.procedure = w.procedure;
        if (want.line == 0 && publicThere(address - want.procedureOffset, got.procedure))
            got.procedure = w.procedure;
        (want.line ? symbolizerVerdict : symbolizerNoLine).Compare(got == w, Hex(address), got, w);
    }
    symbolizerVerdict.Report("agreed with vornainfo");
    symbolizerNoLine.Report("named the procedure and, as vornainfo, no line");

    // lldb is slower per lookup: every fourth address, up to 800.
    std::vector<std::uint64_t> fewer;
    for (std::size_t i = 0; i < addresses.size() && fewer.size() < 800; i += 4)
        if (named.count(addresses[i])) fewer.push_back(addresses[i]);
    const auto looked = LldbAnswers(lldb, exe, pdb, fewer, dir);
    // lldb 14 loses the line at the first address of a line block that starts
    // where another block of its unit ends.  A unit's lines are cut into
    // blocks where they change files (Wine's dbghelp reads one file per
    // block), so lldb naming the procedure but no line is taken there: where
    // vornainfo's file just before the address is another.
    std::vector<std::uint64_t> lineless, before;
    Verdict lldbVerdict("lldb", m.name), lldbNoLine("lldb", m.name);
    for (std::uint64_t address : fewer) {
        auto it = looked.find(address);
        Answer got = it == looked.end() ? Answer{} : it->second;
        const Answer& want = named.at(address);
        if (want.line == 0) {
            lldbNoLine.Compare(got == want, Hex(address), got, want);
            continue;
        }
        if (got != want && got.procedure == want.procedure && got.procedureOffset == want.procedureOffset &&
            got.line == 0) {
            lineless.push_back(address);
            before.push_back(address - 1);
            continue;
        }
        lldbVerdict.Compare(got == want, Hex(address), got, want);
    }
    const auto previous = VornaInfoAnswers(exe, before);
    std::size_t fileStarts = 0;
    for (std::uint64_t address : lineless) {
        const auto it = previous.find(address - 1);
        const bool fileStart = it != previous.end() && it->second.file != named.at(address).file;
        if (fileStart) ++fileStarts;
        lldbVerdict.Compare(fileStart, Hex(address), "names no line", named.at(address));
    }
    lldbVerdict.Report("agreed with vornainfo (naming the procedure but no line at " +
                       std::to_string(fileStarts) + " of them, where the unit's lines change files)");
    lldbNoLine.Report("named the procedure and, as vornainfo, no line");
}

INSTANTIATE_TEST_SUITE_P(Modules, JudgesTest, ::testing::ValuesIn(JudgedModules()),
                         [](const auto& info) { return info.param.name; });

// Sentry's reader (sentry-cli debug-files check, the Linux binary of the npm
// package @sentry/cli-linux-x64 that scripts/install-deps.sh installs) calls
// every PDB usable, with symbols and debug information, under the debug ID
// it reads from the module's CodeView record: the one a crash report names.
class SentryTest : public ::testing::TestWithParam<JudgedModule> {};

// "debug_id", "features", "is_usable" of sentry-cli's JSON answer.
struct SentryCheck {
    std::string debugId, features;
    bool usable = false;
};
SentryCheck SentryChecks(const std::string& sentry, const std::string& file) {
    const RunResult run = RunProgram(sentry, {"debug-files", "check", "--json", file}, "");
    auto field = [&](const std::string& key) -> std::string {
        const std::size_t at = run.out.find("\"" + key + "\":");
        if (at == std::string::npos) return {};
        const std::size_t from = run.out.find_first_not_of(' ', at + key.size() + 3);
        if (from == std::string::npos) return {};
        if (run.out[from] == '"') return run.out.substr(from + 1, run.out.find('"', from + 1) - from - 1);
        const std::string value = run.out.substr(from, run.out.find_first_of(",\n}", from) - from);
        return value;
    };
    SentryCheck check;
    check.debugId = field("debug_id");
    check.features = field("features");
    check.usable = field("is_usable") == "true";
    return check;
}

TEST_P(SentryTest, SentryCallsThePdbUsableUnderTheModulesDebugId) {
    const JudgedModule& m = GetParam();
    const std::string sentry = SentryCli();
    if (sentry.empty())
        VORNA_MISSING_DATA() << "sentry-cli is missing (scripts/install-deps.sh installs it with npm)";
    setenv("SENTRY_DISABLE_UPDATE_CHECK", "true", 1);
    TempDir dir("vornapdb-sentry");
    const BoundModule bound = PackAndBind(dir, m);
    if (bound.exe.empty()) return;

    const SentryCheck pdb = SentryChecks(sentry, bound.pdb);
    const SentryCheck module = SentryChecks(sentry, bound.exe);
    EXPECT_TRUE(pdb.usable) << m.name << ".pdb: " << pdb.features;
    std::set<std::string> features;
    std::istringstream words(pdb.features);
    for (std::string w; std::getline(words, w, ',');) features.insert(w.substr(w.find_first_not_of(' ')));
    EXPECT_TRUE(features.count("symtab") && features.count("debug")) << m.name << ".pdb: " << pdb.features;
    EXPECT_FALSE(module.debugId.empty()) << "sentry-cli reads no debug ID from the module";
    EXPECT_EQ(pdb.debugId, module.debugId) << "the PDB's debug ID is not the module's";
    std::printf("%s: sentry-cli: usable %s, %s, debug ID %s (the module's %s)\n", m.name.c_str(),
                pdb.usable ? "yes" : "no", pdb.features.c_str(), pdb.debugId.c_str(), module.debugId.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modules, SentryTest, ::testing::ValuesIn(JudgedModules()),
                         [](const auto& info) { return info.param.name; });

// Wine's dbghelp, called as a crash reporter calls it (tests/vornapdb/dbghelp/
// symquery.c, built here with mingw-w64), finds the PDB through the module,
// answers as vornainfo does, displacement included (no line where vornainfo
// names a procedure but no line), and refuses a PDB whose GUID is not the
// module's.
TEST(DbghelpTest, WineDbghelpAgreesWithVornainfoAndRefusesAForeignPdb) {
    const std::string wine = FindWine64();
    const std::string gcc = FindTool({"x86_64-w64-mingw32-gcc"});
    if (wine.empty() || !fs::exists(fs::path(wine).parent_path() / "wineserver") || gcc.empty())
        VORNA_MISSING_DATA() << "wine64 or the x86_64 mingw-w64 compiler is missing (Debian packages wine64, "
                                "gcc-mingw-w64-x86-64)";

    TempDir dir("vornapdb-dbghelp");
    const std::string query = BuildSymQuery(dir, gcc, false);
    if (query.empty()) return;
    WineSession wine64(wine);

    const JudgedModule judged[] = {kSample, kCrash64, kRunGate, kGuiClient};
    std::string foreignPdb;
    for (const JudgedModule& m : judged) {
        SCOPED_TRACE(m.name);
        const BoundModule bound = PackAndBind(dir, m);
        if (bound.exe.empty()) continue;
        const auto expected = VornaInfoAnswers(bound.exe, AddressesToJudge(bound.exe, 600), true);
        std::vector<std::uint64_t> asked;
        for (const auto& [address, answer] : expected) asked.push_back(address);
        const DbghelpAnswers got = AskDbghelp(wine64, query, false, bound.exe, asked);
        EXPECT_EQ(got.dll.find("ms-dbghelp"), std::string::npos) << "not Wine's dbghelp: " << got.dll;
        ASSERT_EQ(got.symbols, "pdb PDB") << got.text;
        Verdict verdict("Wine's dbghelp", m.name);
        for (const auto& [address, want] : expected) {
            const auto it = got.answers.find(address);
            const Answer answer = it == got.answers.end() ? Answer{} : it->second;
            verdict.Compare(answer == want, Hex(address), answer, want);
        }
        verdict.Report("agreed with vornainfo");
        if (foreignPdb.empty()) {
            foreignPdb = bound.pdb;
        } else {
            // Another module's PDB under this module's PDB name: refused.
            fs::copy_file(foreignPdb, bound.pdb, fs::copy_options::overwrite_existing);
            const DbghelpAnswers refused = AskDbghelp(wine64, query, false, bound.exe, {asked.front()});
            EXPECT_NE(refused.symbols, "pdb PDB") << refused.text;
        }
    }
}

// One frame of a backtrace: its address and what the reader named there.
struct Frame {
    std::uint64_t address = 0;
    Answer answer;           // procedure empty when the reader named none
    bool hasOffset = false;  // the reader printed the displacement
};

// vornainfo --dump: "  #N 0xADDRESS MODULE UNIT PROC+0xOFF FILE:LINE+0xOFF"
// ("??" where it knows nothing).
std::vector<Frame> VornaInfoFrames(const std::string& text) {
    std::vector<Frame> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string index, address, module, unit, proc, where;
        if (!(words >> index >> address >> module >> unit >> proc >> where) || index[0] != '#') continue;
        Frame f;
        f.address = std::stoull(address, nullptr, 16);
        const std::size_t plus = proc.rfind("+0x");
        if (proc != "??") {
            f.answer.procedure = proc.substr(0, plus);
            if (plus != std::string::npos) {
                f.answer.procedureOffset = std::stoull(proc.substr(plus + 3), nullptr, 16);
                f.hasOffset = true;
            }
        }
        const std::size_t colon = where.rfind(':');
        if (colon != std::string::npos && where.substr(0, colon) != "??") {
            f.answer.file = BaseName(where.substr(0, colon));
            f.answer.line = std::atoi(where.substr(colon + 1).c_str());
        }
        frames.push_back(f);
    }
    return frames;
}

// lldb's bt: "frame #N: 0xADDRESS MODULE`PROC [+ OFF] [at FILE:LINE]", or
// no name after the module.
std::vector<Frame> LldbFrames(const std::string& text) {
    std::vector<Frame> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find("frame #");
        if (at == std::string::npos) continue;
        const std::size_t address = line.find(": 0x", at);
        if (address == std::string::npos) continue;
        Frame f;
        f.address = std::stoull(line.substr(address + 2), nullptr, 16);
        const std::size_t tick = line.find('`', address);
        if (tick != std::string::npos) {
            std::string name = line.substr(tick + 1);
            const std::size_t in = name.rfind(" at ");
            if (in != std::string::npos) {
                const std::string where = name.substr(in + 4);
                name = name.substr(0, in);
                const std::size_t colon = where.find(':');
                f.answer.file = BaseName(where.substr(0, colon));
                if (colon != std::string::npos) f.answer.line = std::atoi(where.substr(colon + 1).c_str());
            }
            const std::size_t plus = name.rfind(" + ");
            f.answer.procedure = name.substr(0, plus);
            if (plus != std::string::npos) {
                f.answer.procedureOffset = std::stoull(name.substr(plus + 3));
                f.hasOffset = true;
            }
        }
        frames.push_back(f);
    }
    return frames;
}

// The crash demo (PE32+), packed and bound, crashes under wine64 and writes
// its own minidump; lldb, given the dump, the module and its PDB, must name
// every frame it names as vornainfo --dump names the frame at that address:
// procedure, displacement where lldb prints one, file and line where lldb
// prints them.  lldb 14 stops where the stack enters kernel32.dll (the dump
// holds no unwind data of Wine's DLLs), so it lists fewer frames.
TEST(LldbMinidumpTest, LldbNamesTheDumpsFramesAsVornainfoDoes) {
    const std::string wine = FindWine64();
    const std::string lldb = FindTool({"lldb", "lldb-14"});
    if (wine.empty() || !fs::exists(fs::path(wine).parent_path() / "wineserver") || lldb.empty())
        VORNA_MISSING_DATA() << "wine64 or lldb is missing (Debian packages wine64, lldb)";
    for (const char* program : {"vornapack", "vornapdb", "vornainfo"})
        if (!fs::exists(Program(program))) VORNA_MISSING_DATA() << Program(program) << " is not built";

    TempDir dir("vornapdb-minidump");
    const std::string demo = std::string(VORNA_SOURCE_DIR) + "/tests/vornainfo/crashreport/crashdemo";
    const std::string exe = CopyModule(dir, demo + "/crash.exe", demo + "/crash.map", "crash");
    ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);
    const RunResult made = RunProgram(Program("vornapdb"), {exe}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pdb = dir / "crash.pdb", dump = dir / "crash.dmp";
    {
        // The module the process loads is the bound one, as shipped.
        WineSession session(wine);
        const RunResult crashed = session.Run(exe, {WindowsPath(dump)});
        ASSERT_TRUE(fs::exists(dump))
            << "the program wrote no dump; wineboot " << session.Boot().status << ": " << session.Boot().err
            << "\nprogram " << crashed.status << ": " << crashed.err;
    }

    const RunResult info = RunProgram(Program("vornainfo"), {"--dump", dump, exe}, "");
    ASSERT_EQ(info.status, 0) << info.err;
    const auto expected = VornaInfoFrames(info.out);
    ASSERT_GE(expected.size(), 4u) << info.out;

    const RunResult bt =
        RunProgram(lldb, {"-b", exe, "-c", dump, "-o", "target symbols add " + pdb, "-o", "bt"}, dir.path());
    const auto frames = LldbFrames(bt.out);
    std::printf("vornainfo --dump:\n%s\nlldb:\n%s\n", info.out.c_str(), bt.out.c_str());
    ASSERT_FALSE(frames.empty()) << "lldb listed no frame:\n" << bt.out << bt.err;
    EXPECT_FALSE(frames[0].answer.procedure.empty()) << "lldb named no procedure at the crash:\n" << bt.out;
    std::size_t named = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame #" + std::to_string(i) + " at " + Hex(frames[i].address));
        ASSERT_LT(i, expected.size()) << "lldb lists more frames than vornainfo:\n" << bt.out << info.out;
        EXPECT_EQ(frames[i].address, expected[i].address);
        if (frames[i].answer.procedure.empty()) continue;
        ++named;
        Answer want = expected[i].answer;
        if (!frames[i].hasOffset) want.procedureOffset = 0;
        if (frames[i].answer.file.empty()) {
            want.file.clear();
            want.line = 0;
        }
        EXPECT_EQ(frames[i].answer, want)
            << "lldb: " << frames[i].answer << ", vornainfo: " << expected[i].answer;
    }
    std::printf("lldb listed %zu of vornainfo's %zu frames and named %zu, each as vornainfo does\n",
                frames.size(), expected.size(), named);
}

}  // namespace
}  // namespace vorna::testing
