// The Windows loader's view of rewritten modules, through Wine.
//
// The fixtures are built from checker.c (tests/fixtures), which lists the
// resources of a module through EnumResourceTypes/Names/Languages and
// FindResourceEx/LoadResource/SizeofResource.  After the "VORNA" resource has
// been embedded:
//   - each 64-bit program is run and lists its own resources: all the old
//     ones and "VORNA" byte for byte (size and FNV-1a hash of the data), and
//     its code still reads and writes its data, also the section placed
//     after the resources;
//   - the 64-bit DLL is loaded for execution by the checker: same listing,
//     and its exported function still computes the right value;
//   - the 32-bit modules, which cannot run here (the kernel refuses i386
//     programs), are loaded as data files by the 64-bit checker.
// The checker writes to a file, never a pipe (Wine's helper processes keep
// inherited pipes open).  One Wine prefix, in a temporary folder, serves the
// whole program; the first start in it takes about ten seconds.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/platform/pe/FixtureSupport.h"
#include "tests/support/MissingData.h"
#include "tests/support/TestFiles.h"
#include "tool/ResourceEmbedding.h"
#include "tests/platform/pe/RewriteChecks.h"

namespace vorna::fixtures {
namespace {

const std::vector<std::string> kFixtures = {"app.exe",       "applast.exe",   "lib.dll",   "nores.exe",
                                            "align1000.exe", "dataafter.exe", "signed.exe"};
const std::vector<std::string> kExeFixtures = {"app.exe",       "applast.exe",   "nores.exe",
                                               "align1000.exe", "dataafter.exe", "signed.exe"};
const char* const kMarkerLine = "marker 4d41524b 11111112 22222222 33333333";

fs::path FixturePath(const std::string& name) { return fs::path(VORNA_PE_FIXTURE_DIR) / name; }

using vorna::testing::WindowsPath;

// The value fixture_lib.c's FixtureValue() computes from its table.
uint32_t ExpectedFixtureValue() {
    const uint32_t table[4] = {0x0BADF00Du, 0x00C0FFEEu, 0x12345678u, 0x0000FFFFu};
    uint32_t v = 0;
    for (uint32_t t : table) v = (v << 1) ^ t;
    return v;
}

std::string Hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// One Wine prefix for the whole program, made on first use and removed at the end.
class Wine : public ::testing::Environment {
public:
    static Wine* instance;

    void TearDown() override {
        if (!prefix_) return;
        fs::path server = fs::path(VORNA_WINE64).parent_path() / "wineserver";
        if (fs::exists(server)) {
            TempDir logs("vorna-wine-stop");
            RunProgram({server.string(), "-k"}, logs / "out", logs / "err", std::chrono::seconds(30),
                       Environment());
        }
        prefix_.reset();
    }

    // Why Wine cannot be used here, or empty.
    std::string Unavailable() const {
        if (std::string(VORNA_WINE64).empty() || !fs::exists(VORNA_WINE64))
            return "wine64 not found (Debian package wine64; scripts/install-deps.sh installs it)";
        if (!VORNA_HAVE_PE64_FIXTURES)
            return "the x86_64 mingw-w64 toolchain was not found, no 64-bit fixtures";
        return "";
    }

    // Runs a Windows program; its listing file is returned through `output`.
    RunResult Start(const fs::path& program, const std::vector<std::string>& args, const fs::path& workDir) {
        if (!prefix_) prefix_ = std::make_unique<TempDir>("vorna-wineprefix");
        std::vector<std::string> argv = {VORNA_WINE64, program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // The first start in a fresh prefix sets it up.
        auto limit = std::chrono::seconds(first_ ? 180 : 60);
        first_ = false;
        lastStderr_ = workDir / "wine.err";
        return RunProgram(argv, workDir / "wine.out", lastStderr_, limit, Environment(),
                          {"DISPLAY", "WAYLAND_DISPLAY"});
    }

    std::string LastStderr() const { return ReadText(lastStderr_).substr(0, 2000); }

private:
    std::vector<std::string> Environment() const {
        return {"WINEPREFIX=" + (prefix_ ? prefix_->path().string() : std::string()), "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml=", "LC_ALL=C"};
    }
    std::unique_ptr<TempDir> prefix_;
    bool first_ = true;
    fs::path lastStderr_;
};
Wine* Wine::instance = static_cast<Wine*>(::testing::AddGlobalTestEnvironment(new Wine));

// The checker's listing, by module: resource lines sorted, other lines in order.
struct ModuleListing {
    std::vector<std::string> resources;
    std::vector<std::string> other;
};

std::map<std::string, ModuleListing> ParseListing(const std::string& text, bool* complete) {
    std::map<std::string, ModuleListing> out;
    std::istringstream in(text);
    std::string line, module;
    *complete = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // written in text mode
        if (line == "end") {
            *complete = true;
            break;
        }
        if (line.rfind("module ", 0) == 0) {
            module = line.substr(7);
            out[module];
        } else if (line.rfind("res ", 0) == 0) {
            out[module].resources.push_back(line);
        } else {
            out[module].other.push_back(line);
        }
    }
    for (auto& [name, listing] : out) std::sort(listing.resources.begin(), listing.resources.end());
    return out;
}

std::vector<std::string> ListingLines(const std::vector<Resource>& resources) {
    std::vector<std::string> lines;
    for (auto& r : resources) lines.push_back(ListingLine(r));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<Resource> ResourcesOf(const Bytes& file) {
    auto facts = ParseFacts(file);
    return facts ? WalkResources(file, *facts).resources : std::vector<Resource>{};
}

bool Embed(const fs::path& module, const Bytes& payload) {
    fs::path packed = module;
    packed.replace_extension(".vorna");
    WriteAll(packed, payload);
    return vorna::EmbedPackedData(module.string());
}

class WineRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = Wine::instance->Unavailable();
        if (!why.empty()) VORNA_MISSING_DATA() << why;
    }

    // Runs the checker program `program` with `args` and returns the parsed listing.
    std::map<std::string, ModuleListing> RunChecker(const fs::path& program, std::vector<std::string> args) {
        fs::path listing = dir_ / "listing.txt";
        args.insert(args.begin(), WindowsPath(listing));
        RunResult r = Wine::instance->Start(program, args, dir_.path());
        EXPECT_TRUE(r.started && !r.timedOut && r.signal == 0 && r.exitCode == 0)
            << program.filename() << " under Wine: " << r.Describe() << "\n"
            << Wine::instance->LastStderr();
        bool complete = false;
        auto parsed = ParseListing(ReadText(listing), &complete);
        EXPECT_TRUE(complete) << "the checker's listing is incomplete:\n"
                              << ReadText(listing) << Wine::instance->LastStderr();
        return parsed;
    }

    // Runs the 64-bit checker on the modules `expected` names (Windows paths),
    // each loaded as a data file: its listing must be exactly the expected
    // resource lines.
    void ExpectDataFileListings(const std::map<std::string, std::vector<std::string>>& expected) {
        std::vector<std::string> args;
        for (auto& [module, lines] : expected) args.insert(args.end(), {"-data", module});
        fs::copy_file(FixturePath("pe64-nores.exe"), dir_ / "checker.exe");
        auto listing = RunChecker(dir_ / "checker.exe", args);
        for (auto& [module, lines] : expected) {
            SCOPED_TRACE(module);
            ASSERT_TRUE(listing.count(module));
            EXPECT_TRUE(listing[module].other.empty()) << listing[module].other.front();
            EXPECT_EQ(listing[module].resources, lines);
        }
    }

    TempDir dir_{"vorna-wine"};
};

// First, the checker and our reading agree on the unchanged fixtures of both
// sizes: otherwise the other tests would prove nothing.
TEST_F(WineRun, CheckerAgreesWithReaderOnOriginals) {
    std::map<std::string, std::vector<std::string>> expected;
    for (int arch : {32, 64}) {
        if (arch == 32 && !VORNA_HAVE_PE32_FIXTURES) {
            vorna::testing::NoteMissingData("the i686 mingw-w64 toolchain was not found, no 32-bit fixtures");
            continue;
        }
        for (auto& name : kFixtures) {
            std::string file = "pe" + std::to_string(arch) + "-" + name;
            Bytes bytes = ReadAll(FixturePath(file));
            ASSERT_FALSE(bytes.empty()) << file;
            fs::copy_file(FixturePath(file), dir_ / file);
            expected[WindowsPath(dir_ / file)] = ListingLines(ResourcesOf(bytes));
        }
    }
    ExpectDataFileListings(expected);
}

class WineExe : public WineRun, public ::testing::WithParamInterface<std::string> {};

// A rewritten 64-bit program runs, finds every resource through the Windows
// API ("VORNA" byte for byte) and still reads and writes its data.
TEST_P(WineExe, RewrittenProgramRunsAndFindsItsResources) {
    std::string file = "pe64-" + GetParam();
    Bytes original = ReadAll(FixturePath(file));
    ASSERT_FALSE(original.empty()) << file;
    fs::path module = dir_ / file;
    WriteAll(module, original);
    fs::permissions(module, fs::perms::owner_all);
    Bytes payload = Pattern(70001, 11);
    ASSERT_TRUE(Embed(module, payload));

    auto listing = RunChecker(module, {"-self"});
    ASSERT_TRUE(listing.count("self"));
    EXPECT_EQ(listing["self"].resources,
              ListingLines(ExpectedAfterEmbedding(ResourcesOf(original), payload)));
    EXPECT_EQ(listing["self"].other, std::vector<std::string>{kMarkerLine})
        << "the program's data are no longer where its code expects them";

    // A second run shrinks the payload again: the layout left by the first
    // rewrite is rewritten in turn.  Two fixtures suffice to show it.
    if (GetParam() != "app.exe" && GetParam() != "dataafter.exe") return;
    Bytes small = Pattern(3, 14);
    ASSERT_TRUE(Embed(module, small));
    listing = RunChecker(module, {"-self"});
    ASSERT_TRUE(listing.count("self"));
    EXPECT_EQ(listing["self"].resources, ListingLines(ExpectedAfterEmbedding(ResourcesOf(original), small)));
    EXPECT_EQ(listing["self"].other, std::vector<std::string>{kMarkerLine});
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WineExe, ::testing::ValuesIn(kExeFixtures),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string n = info.param;
                             for (auto& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// The rewritten 64-bit DLL, loaded for execution (relocated, DllMain run) and
// as a data file.
TEST_F(WineRun, RewrittenDllLoadsAndFindsItsResources) {
    Bytes original = ReadAll(FixturePath("pe64-lib.dll"));
    ASSERT_FALSE(original.empty());
    fs::path dll = dir_ / "pe64-lib.dll";
    WriteAll(dll, original);
    Bytes payload = Pattern(70001, 12);
    ASSERT_TRUE(Embed(dll, payload));
    fs::copy_file(FixturePath("pe64-nores.exe"), dir_ / "checker.exe");
    auto listing = RunChecker(dir_ / "checker.exe", {"-load", WindowsPath(dll), "-data", WindowsPath(dll)});
    auto expected = ListingLines(ExpectedAfterEmbedding(ResourcesOf(original), payload));
    ASSERT_TRUE(listing.count(WindowsPath(dll)));
    // Both loads report under the same module name, one after the other.
    auto& got = listing[WindowsPath(dll)];
    std::vector<std::string> twice;
    for (auto& line : expected) twice.push_back(line), twice.push_back(line);
    std::sort(twice.begin(), twice.end());
    EXPECT_EQ(got.resources, twice);
    EXPECT_EQ(got.other, std::vector<std::string>{"value " + Hex8(ExpectedFixtureValue())});
}

// The rewritten 32-bit modules, read through the Windows API as data files.
TEST_F(WineRun, Rewritten32BitModulesReadAsDataFiles) {
    if (!VORNA_HAVE_PE32_FIXTURES)
        VORNA_MISSING_DATA() << "the i686 mingw-w64 toolchain was not found, no 32-bit fixtures";
    std::map<std::string, std::vector<std::string>> expected;
    Bytes payload = Pattern(70001, 13);
    for (auto& name : kFixtures) {
        std::string file = "pe32-" + name;
        Bytes original = ReadAll(FixturePath(file));
        ASSERT_FALSE(original.empty()) << file;
        fs::path module = dir_ / file;
        WriteAll(module, original);
        ASSERT_TRUE(Embed(module, payload)) << file;
        expected[WindowsPath(module)] = ListingLines(ExpectedAfterEmbedding(ResourcesOf(original), payload));
    }
    ExpectDataFileListings(expected);
}

}  // namespace
}  // namespace vorna::fixtures
