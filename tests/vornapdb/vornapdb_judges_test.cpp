// The PDB readers judge vornapdb's output: llvm-pdbutil reads every stream,
// and llvm-symbolizer (finding the PDB through the module) and lldb (given
// the PDB) name the same procedure, file and line as vornainfo for
// procedure starts, line starts and addresses inside procedures: on the
// sample (PE32), the real Delphi modules of the shared test data and the
// crash demo (PE32+), each packed with vornapack first.  Wine's dbghelp does
// the same, and lldb names the frames of the crash demo's minidump as
// vornainfo --dump does.
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "VornaPdbTestSupport.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "moduledata/DebugTables.h"
#include "moduledata/VornaResource.h"
#include "tests/support/RealMaps.h"
#include "tests/vornainfo/crashreport/WineRun.h"

namespace vorna::testing {
namespace {

struct JudgedModule {
    std::string name;
    std::string module, map;
};
void PrintTo(const JudgedModule& m, std::ostream* os) { *os << m.name; }

JudgedModule FromSources(const std::string& name, const std::string& module, const std::string& map) {
    return {name, std::string(VORNA_SOURCE_DIR) + "/" + module, std::string(VORNA_SOURCE_DIR) + "/" + map};
}
const JudgedModule kSample = FromSources("sample", "sample/sample.exe", "sample/sample.map");
const JudgedModule kCrash64 = FromSources("crash64", "tests/vornainfo/crashreport/crashdemo/crash.exe",
                                          "tests/vornainfo/crashreport/crashdemo/crash.map");
const JudgedModule kRunGate = {"RunGate",
                               std::string(VORNA_TESTDATA_DIR) + "/real/98kmir2-rungate/RunGate.exe",
                               std::string(VORNA_TESTDATA_DIR) + "/real/98kmir2-rungate/RunGate.map"};
// Units whose lines change files often (generics, include files).
const JudgedModule kGuiClient = {
    "guiclient", std::string(VORNA_TESTDATA_DIR) + "/real/juniorabranches-cpfcheck/guiclient.exe",
    std::string(VORNA_TESTDATA_DIR) + "/real/juniorabranches-cpfcheck/guiclient.map"};

// The sample, the crash demo and every real module with its MAP file.
std::vector<JudgedModule> JudgedModules() {
    std::vector<JudgedModule> modules = {kSample, kCrash64};
    for (const RealModuleWithMap& real : RealModulesWithMaps()) {
        std::string name = real.module.parent_path().filename().string() + "_" + real.module.stem().string();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        modules.push_back({name, real.module.string(), real.map.string()});
    }
    return modules;
}

// Procedure starts, line starts and the middle of every procedure, in code
// sections; every k-th of them when there are more than `limit`.
std::vector<std::uint64_t> AddressesToJudge(const std::string& module, std::size_t limit) {
    const ByteString bytes = LoadFileToBytes(module);
    const auto image = ReadPeImage(bytes);
    if (!image) return {};
    const auto read = ReadVornaResource(bytes, *image.image);
    if (read.failure != VornaReadFailure::None) return {};
    const DebugTables tables = ReadDebugTables(read.container.data);
    std::set<std::uint64_t> picked;
    const std::uint64_t base = image.image->imageBase + 0x1000;
    for (std::size_t i = 0; i < tables.procedures.size(); ++i) {
        const std::uint32_t start = tables.procedures[i].relative;
        picked.insert(base + start);
        if (i + 1 < tables.procedures.size() && tables.procedures[i + 1].relative > start + 2)
            picked.insert(base + start + (tables.procedures[i + 1].relative - start) / 2);
    }
    for (const auto& l : tables.lines) picked.insert(base + l.relative);
    std::vector<std::uint64_t> all;
    for (std::uint64_t a : picked) {
        const std::uint64_t rva = a - image.image->imageBase;
        for (const auto& s : image.image->sections)
            if ((s.characteristics & kScnMemExecute) && rva >= s.virtualAddress &&
                rva < s.virtualAddress + s.MappedSize())
                all.push_back(a);
    }
    if (all.size() <= limit) return all;
    std::vector<std::uint64_t> some;
    const double step = double(all.size()) / double(limit);
    for (std::size_t i = 0; i < limit; ++i) some.push_back(all[static_cast<std::size_t>(i * step)]);
    return some;
}

// Pascal names without letter case: the debug data keep one spelling of
// names that differ only in case (vornainfo prints that one, and the
// procedure records carry it), the publics the MAP's own, which is what
// llvm-symbolizer prints ("CreateZIPFile" where vornainfo says
// "CreateZipFile", the name of another procedure of the module).
bool SameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

class JudgesTest : public ::testing::TestWithParam<JudgedModule> {};

TEST_P(JudgesTest, ReadersAgreeWithVornainfo) {
    const JudgedModule& m = GetParam();
    const std::string& module = m.module;
    const std::string& map = m.map;
    if (!fs::exists(module) || !fs::exists(map)) VORNA_MISSING_DATA() << module << " is absent";
    for (const char* program : {"vornapack", "vornapdb", "vornainfo"})
        if (!fs::exists(Program(program))) VORNA_MISSING_DATA() << Program(program) << " is not built";
    const std::string pdbutil = FindTool({"llvm-pdbutil", "llvm-pdbutil-14"});
    const std::string symbolizer = FindTool({"llvm-symbolizer", "llvm-symbolizer-14"});
    const std::string lldb = FindTool({"lldb", "lldb-14"});
    if (pdbutil.empty() || symbolizer.empty() || lldb.empty())
        VORNA_MISSING_DATA()
            << "llvm-pdbutil, llvm-symbolizer or lldb is missing (Debian packages llvm, lldb)";

    TempDir dir("vornapdb-judges");
    const std::string exe = CopyModule(dir, module, map, m.name);
    ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);
    const RunResult made = RunProgram(Program("vornapdb"), {exe}, "");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string pdb = dir / (std::string(m.name) + ".pdb");

    const RunResult dump = RunProgram(pdbutil, {"dump", "-all", pdb}, "");
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");

    const auto addresses = AddressesToJudge(exe, 4000);
    ASSERT_FALSE(addresses.empty());
    const auto expected = VornaInfoAnswers(exe, addresses);
    // Code without lines (the C runtime of the mingw modules) is not compared.
    ASSERT_GE(expected.size(), 30u) << "vornainfo answered too few addresses";

    const auto symbolized = SymbolizerAnswers(symbolizer, exe, addresses);
    std::size_t compared = 0, wrong = 0;
    for (const auto& [address, want] : expected) {
        auto it = symbolized.find(address);
        Answer got = it == symbolized.end() ? Answer{} : it->second;
        Answer w = want;
        w.procedureOffset = 0;  // llvm-symbolizer 14 prints no displacement
        if (SameName(got.procedure, w.procedure)) got.procedure = w.procedure;
        ++compared;
        if (!(got == w) && ++wrong <= 10)
            ADD_FAILURE() << "llvm-symbolizer at " << Hex(address) << ": " << got << ", vornainfo: " << w;
    }
    EXPECT_EQ(wrong, 0u);
    std::printf("%s: llvm-symbolizer agreed with vornainfo at %zu of %zu addresses\n", m.name.c_str(),
                compared - wrong, compared);

    // lldb is slower per lookup: every fourth address, up to 600.
    std::vector<std::uint64_t> fewer;
    for (std::size_t i = 0; i < addresses.size() && fewer.size() < 600; i += 4)
        if (expected.count(addresses[i])) fewer.push_back(addresses[i]);
    const auto looked = LldbAnswers(lldb, exe, pdb, fewer, dir);
    // lldb 14 loses the line at the first address of a line block that starts
    // where another block of its unit ends.  A unit's lines are cut into
    // blocks where they change files (Wine's dbghelp reads one file per
    // block), so lldb naming the procedure but no line is taken there: where
    // vornainfo's file just before the address is another.
    std::vector<std::uint64_t> lineless, before;
    std::size_t lldbWrong = 0;
    for (std::uint64_t address : fewer) {
        auto it = looked.find(address);
        Answer got = it == looked.end() ? Answer{} : it->second;
        const Answer& want = expected.at(address);
        if (got == want) continue;
        if (got.procedure == want.procedure && got.procedureOffset == want.procedureOffset && got.line == 0) {
            lineless.push_back(address);
            before.push_back(address - 1);
            continue;
        }
        if (++lldbWrong <= 10)
            ADD_FAILURE() << "lldb at " << Hex(address) << ": " << got << ", vornainfo: " << want;
    }
    const auto previous = VornaInfoAnswers(exe, before);
    std::size_t fileStarts = 0;
    for (std::uint64_t address : lineless) {
        const auto it = previous.find(address - 1);
        if (it != previous.end() && it->second.file != expected.at(address).file) {
            ++fileStarts;
        } else if (++lldbWrong <= 10) {
            ADD_FAILURE() << "lldb names no line at " << Hex(address)
                          << ", vornainfo: " << expected.at(address);
        }
    }
    EXPECT_EQ(lldbWrong, 0u);
    std::printf(
        "%s: lldb agreed with vornainfo at %zu of %zu addresses (and named the procedure but no line "
        "at %zu where the unit's lines change files)\n",
        m.name.c_str(), fewer.size() - lldbWrong - fileStarts, fewer.size(), fileStarts);
}

INSTANTIATE_TEST_SUITE_P(Modules, JudgesTest, ::testing::ValuesIn(JudgedModules()),
                         [](const auto& info) { return info.param.name; });

std::string WindowsPathOf(const std::string& path) {
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Wine's dbghelp, called as a crash reporter calls it (tests/vornapdb/dbghelp/
// symquery.c, built here with mingw-w64), finds the PDB through the module,
// answers as vornainfo does, displacement included, and refuses a PDB whose
// GUID is not the module's.
TEST(DbghelpTest, WineDbghelpAgreesWithVornainfoAndRefusesAForeignPdb) {
    const std::string wine =
        fs::exists("/usr/lib/wine/wine64") ? "/usr/lib/wine/wine64" : FindTool({"wine64"});
    const std::string wineserver = wine.empty() ? "" : (fs::path(wine).parent_path() / "wineserver").string();
    const std::string gcc = FindTool({"x86_64-w64-mingw32-gcc"});
    if (wine.empty() || !fs::exists(wineserver) || gcc.empty())
        VORNA_MISSING_DATA() << "wine64 or the x86_64 mingw-w64 compiler is missing (Debian packages wine64, "
                                "gcc-mingw-w64-x86-64)";
    for (const char* program : {"vornapack", "vornapdb", "vornainfo"})
        if (!fs::exists(Program(program))) VORNA_MISSING_DATA() << Program(program) << " is not built";

    TempDir dir("vornapdb-dbghelp");
    const std::string query = dir / "symquery.exe";
    const RunResult built =
        RunProgram(gcc,
                   {"-O1", "-municode", "-o", query,
                    std::string(VORNA_SOURCE_DIR) + "/tests/vornapdb/dbghelp/symquery.c", "-ldbghelp"},
                   "");
    ASSERT_EQ(built.status, 0) << built.err;

    setenv("WINEPREFIX", (dir / "prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    RunProgram(wineserver, {"-p"}, "");
    RunProgram(wine, {"wineboot"}, "");
    auto ask = [&](const std::string& exe, const std::vector<std::uint64_t>& addresses) {
        const std::string answers = dir / "answers.txt";
        fs::remove(answers);
        std::vector<std::string> args{query, WindowsPathOf(answers), WindowsPathOf(exe)};
        for (std::uint64_t a : addresses) args.push_back(Hex(a).substr(2));
        RunProgram(wine, args, "");
        return ReadFile(answers);
    };

    const JudgedModule judged[] = {kSample, kCrash64, kRunGate, kGuiClient};
    std::string foreignPdb;
    for (const JudgedModule& m : judged) {
        SCOPED_TRACE(m.name);
        const std::string& module = m.module;
        const std::string& map = m.map;
        if (!fs::exists(module)) {
            NoteMissingData(module + " is absent");
            continue;
        }
        const std::string exe = CopyModule(dir, module, map, m.name);
        ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);
        ASSERT_EQ(RunProgram(Program("vornapdb"), {exe}, "").status, 0);
        const auto addresses = AddressesToJudge(exe, 600);
        const auto expected = VornaInfoAnswers(exe, addresses);
        std::vector<std::uint64_t> asked;
        for (const auto& [address, answer] : expected) asked.push_back(address);
        const std::string text = ask(exe, asked);
        ASSERT_EQ(text.rfind("pdb PDB\n", 0), 0u) << text.substr(0, 200);
        std::istringstream lines(text.substr(8));
        std::size_t wrong = 0;
        for (std::uint64_t address : asked) {
            std::string line;
            std::getline(lines, line);
            std::istringstream words(line);
            std::string at, symbol, where;
            words >> at >> symbol;
            std::getline(words, where);
            Answer got;
            const std::size_t plus = symbol.rfind('+');
            got.procedure = symbol.substr(0, plus);
            if (plus != std::string::npos) got.procedureOffset = std::stoull(symbol.substr(plus + 1));
            const std::size_t colon = where.rfind(':');
            if (colon != std::string::npos) {
                got.file = BaseName(where.substr(1, colon - 1));
                got.line = std::atoi(where.substr(colon + 1).c_str());
            }
            if (!(got == expected.at(address)) && ++wrong <= 10)
                ADD_FAILURE() << "dbghelp at " << Hex(address) << ": " << got
                              << ", vornainfo: " << expected.at(address);
        }
        EXPECT_EQ(wrong, 0u);
        std::printf("%s: Wine dbghelp agreed with vornainfo at %zu of %zu addresses\n", m.name.c_str(),
                    asked.size() - wrong, asked.size());
        if (foreignPdb.empty()) {
            foreignPdb = dir / (std::string(m.name) + ".pdb");
        } else {
            // Another module's PDB under this module's PDB name: refused.
            fs::copy_file(foreignPdb, dir / (std::string(m.name) + ".pdb"),
                          fs::copy_options::overwrite_existing);
            const std::string refused = ask(exe, {asked.front()});
            EXPECT_EQ(refused.rfind("pdb PDB", 0), std::string::npos) << refused;
        }
    }
    RunProgram(wineserver, {"-k"}, "");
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
