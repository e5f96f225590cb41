// The vornapack program as a user runs it: real files in a temporary
// directory, exit status, exact output bytes, the files left afterwards.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <regex>

#include "platform/Errors.h"
#include "tests/support/MissingData.h"
#include "tests/tool/ToolTestSupport.h"

using namespace vorna::testing;

namespace {

std::string ChangeExt(const std::string& name, const std::string& ext) {
    return name.substr(0, name.rfind('.')) + ext;
}

const std::string kUsage =
    "VORNAPack \"ExeFileName.exe\"\r\n\r\nExeFileName.map must be present in the same directory.\r\n";

const std::string kGenerationFailed = "An error occured during generation of the JDBG info!.";
const std::string kEmbeddingFailed = "An error occured during embedding of the VORNA.";

std::string Program() { return BuiltProgram("vornapack"); }

// Bytes of a module that no stage will ever accept as a PE file.
const std::string kJunkModule = std::string("MZ not really a module\0\1\2", 25);

// A MAP the converter accepts: the sample's own, when the sample is there.
std::string SampleMapText() {
    const std::string text = ReadFile(std::string(VORNA_SOURCE_DIR) + "/sample/sample.map");
    return text.empty() ? std::string("\r\n Start         Length     Name                   Class\r\n")
                        : text;
}

// The failure report's lines: "Exception <class> dans le module vornapack
// dans <8 hex>." CR LF "<message>" CR LF.  Returns the message line.  An
// empty className admits any class.
std::string ReportMessage(const RunResult& run, const std::string& className = "Exception") {
    static const std::regex shape(std::string("Exception ([A-Za-z]+) dans le module vornapack") +
                                  (kWindows ? "\\.exe" : "") + " dans [0-9A-F]{8}\\.\r\n([^\r\n]*)\r\n");
    std::smatch m;
    if (!std::regex_match(run.err, m, shape)) {
        ADD_FAILURE() << "not a failure report: [" << run.err << "]";
        return {};
    }
    if (!className.empty()) {
        EXPECT_EQ(m[1].str(), className);
    }
    return m[2].str();
}

class VornaPackCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(Program())) VORNA_MISSING_DATA() << "vornapack not built at " << Program();
        // Whole even seconds, so the two-second resolution of file times cuts nothing.
        base = (std::time(nullptr) - 86400) & ~std::time_t(1);
    }
    RunResult Run(const std::vector<std::string>& args) { return RunProgram(Program(), args, dir.path()); }
    void Module(const std::string& name, std::time_t when) {
        WriteFile(dir / name, kJunkModule);
        SetModifiedTime(dir / name, when);
    }
    void Map(const std::string& name, std::time_t when) {
        WriteFile(dir / name, SampleMapText());
        SetModifiedTime(dir / name, when);
    }

    TempDir dir;
    std::time_t base = 0;
};

TEST_F(VornaPackCli, UsageTextWhenTheArgumentNamesNoModule) {
    Module("App.txt", base);
    Module("App.map", base);
    Module("App", base);
    Module("App.exe.bak", base);
    Module("App.ex", base);
    Module("App.exe ", base);
    fs::create_directory(dir / "Folder.exe");
    Map("Folder.map", base);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {dir.path()},
        {"Folder.exe"},
        {"missing.exe"},
        {dir / "missing.dll"},
        {"/nonexistent/dir/App.exe"},
        {"App.txt"},
        {"App.map"},
        {"App"},
        {"App.exe.bak"},
        {"App.ex"},
        {"App.exe "},
        {"missing.exe", ".exe"},  // only the first argument counts
        {std::string(5000, 'a') + ".exe"},
        {"a/" + std::string(300, 'b') + "/c.exe"},
    };
    const auto before = Snapshot(dir.path());
    for (const auto& args : cases) {
        const std::string shown = args.empty() ? "(none)" : args[0].substr(0, 60);
        const RunResult run = Run(args);
        EXPECT_EQ(run.status, 0) << shown;
        EXPECT_EQ(run.out, kUsage) << shown;
        EXPECT_EQ(run.err, "") << shown;
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST_F(VornaPackCli, AcceptedExtensionsInAnyCaseLookForTheirMap) {
    std::vector<std::string> modules = {"App.exe",
                                        "APP.EXE",
                                        "lib.Dll",
                                        "pkg.bPL",
                                        ".exe",
                                        "x.DLL",
                                        "My App v2 Ünïcödé.exe",
                                        "Ελληνικά 中文.dll",
                                        std::string(240, 'L') + ".exe"};
    // A quote and bytes that are no UTF-8 are characters of a name on POSIX
    // systems only (Windows names are UTF-16 and exclude '"').
    if (!kWindows) {
        modules.push_back("My App \"v2\" Ünïcödé.exe");
        modules.push_back("bad\xff\xfe bytes.bpl");
    }
    for (const auto& name : modules) Module(name, base);
    // APP.EXE looks for APP.map, not APP.MAP (on Windows they are one name).
    if (!kWindows) Module("APP.MAP", base);
    const auto before = Snapshot(dir.path());
    std::string firstReport;
    for (const auto& name : modules) {
        const RunResult run = Run({name});
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(ReportMessage(run), "Map file not found.") << name;
        if (firstReport.empty()) firstReport = run.err;
        EXPECT_EQ(run.err, firstReport) << "the report is the same for every module";
    }
    EXPECT_EQ(Snapshot(dir.path()), before);

    // With absolute paths, and through further arguments that are ignored.
    const RunResult run = Run({dir / "App.exe", "ignored.exe", "--help"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(ReportMessage(run), "Map file not found.");
}

TEST_F(VornaPackCli, MapAgeToleranceIsFiveMinutesAtTwoSecondResolution) {
    struct Row {
        int mapOffset, moduleOffset;  // seconds relative to `base`
        bool tooOld;
    } rows[] = {
        {-302, 0, true},                                   // 5 min 2 s older
        {-3600, 0, true},                                  // an hour older
        {-301, 0, true},                                   // an odd second is cut to -302
        {-300, 0, false},                                  // exactly five minutes: accepted
        {-300, 1, false},                                  // the module's odd second is cut as well
        {-299, 0, false},                                  // cut to -300
        {-2, 0, false},   {0, 0, false}, {600, 0, false},  // newer MAP
    };
    for (const auto& row : rows) {
        TempDir case_dir;
        WriteFile(case_dir / "App.EXE", kJunkModule);
        WriteFile(case_dir / "App.map", SampleMapText());
        SetModifiedTime(case_dir / "App.EXE", base + row.moduleOffset);
        SetModifiedTime(case_dir / "App.map", base + row.mapOffset);
        const RunResult run = RunProgram(Program(), {"App.EXE"}, case_dir.path());
        const std::string label = std::to_string(row.mapOffset) + "/" + std::to_string(row.moduleOffset);
        EXPECT_EQ(run.status, 1) << label << ": a junk module never packs";
        EXPECT_EQ(run.out, "") << label;
        const std::string message = ReportMessage(run);
        if (row.tooOld) {
            EXPECT_EQ(message, "Map file too old.") << label;
            EXPECT_EQ(Snapshot(case_dir.path()).size(), 2u) << label << ": nothing created";
        } else {
            // Past the checks: the pipeline ran and stopped at a later stage.
            EXPECT_TRUE(message == kGenerationFailed || message == kEmbeddingFailed)
                << label << ": " << message;
            EXPECT_FALSE(fs::exists(case_dir / "App.jdbg")) << label;
            EXPECT_EQ(fs::exists(case_dir / "App.vorna"), message == kEmbeddingFailed) << label;
            EXPECT_EQ(ReadFile(case_dir / "App.EXE"), kJunkModule) << label;
        }
    }
}

TEST_F(VornaPackCli, BadPathsNeverCrash) {
    // Names the later stages cannot create: the ".jdbg" beside a 251-byte
    // ".map" name is one byte over the file system's name limit.
    const std::string longBase(251, 'x');
    Module(longBase + ".exe", base);
    Map(longBase + ".map", base);
    // Windows excludes '"' from names: the spaced name goes without it there.
    const std::string spaced = kWindows ? "spaced name.dll" : "quote\"d and spaced name.dll";
    Module(spaced, base);
    Map(ChangeExt(spaced, ".map"), base);
    // std::filesystem turns a narrow name into a Windows one through the ANSI
    // code page, not UTF-8: the test's own files keep to ASCII there.
    const std::string sub = kWindows ? "sub dir/u" : "sub dir/ü";
    fs::create_directories(dir / sub);
    Module(sub + "/M.bpl", base);
    Map(sub + "/M.map", base);
    for (const std::string& arg : {longBase + ".exe", spaced, sub + "/M.bpl", dir / sub + "/M.bpl",
                                   "./sub dir/../" + sub + "/M.bpl"}) {
        const RunResult run = Run({arg});
        EXPECT_EQ(run.signal, 0) << arg;
        EXPECT_EQ(run.status, 1) << arg;
        EXPECT_EQ(run.out, "") << arg;
        EXPECT_FALSE(ReportMessage(run, "").empty()) << arg;
    }
    EXPECT_EQ(ReadFile(dir / sub + "/M.bpl"), kJunkModule);
}

TEST_F(VornaPackCli, ReportNamesTheExecutableFile) {
    const std::string copy = std::string("packer-copy") + VORNA_EXE_SUFFIX;
    fs::copy_file(Program(), dir / copy);
    const RunResult run = RunProgram(dir / copy, {"App.exe"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kUsage);
    Module("App.exe", base);
    const RunResult failed = RunProgram(dir / copy, {"App.exe"}, dir.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(std::regex_match(failed.err, std::regex("Exception Exception dans le module " + copy +
                                                        " dans [0-9A-F]{8}\\.\r\n"
                                                        "Map file not found\\.\r\n")))
        << failed.err;
}

TEST_F(VornaPackCli, VerboseReportSaysWhyTheModuleWasRefused) {
    if (!fs::exists(std::string(VORNA_SOURCE_DIR) + "/sample/sample.map"))
        GTEST_SKIP() << "the sample MAP file is absent: the conversion would fail before the embedding";
    Module("App.exe", base);
    Map("App.map", base);
    vorna::testing::SetProcessEnvironment("VORNAPACK_VERBOSE", "1");
    const RunResult run = Run({"App.exe"});
    vorna::testing::SetProcessEnvironment("VORNAPACK_VERBOSE", nullptr);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(
        run.err, std::regex("Exception Exception dans le module vornapack(\\.exe)? dans [0-9A-F]{8}\\.\r\n"
                            "An error occured during embedding of the VORNA\\.\r\n"
                            "The file is too short to be a Windows module\\.\r\n")))
        << run.err;
    // Without the variable the report keeps its two lines.
    Map("App.map", base);
    EXPECT_EQ(ReportMessage(Run({"App.exe"})), kEmbeddingFailed);
}

TEST_F(VornaPackCli, UnsavablePackedFileGivesFileSaveReport) {
    // A directory where the ".vorna" file should go; a ".jdbg" file left from
    // an earlier run is what gets packed when the conversion writes nothing.
    Module("App.exe", base);
    Map("App.map", base);
    WriteFile(dir / "App.jdbg", "JDBG left over");
    fs::create_directory(dir / "App.vorna");
    const RunResult run = Run({"App.exe"});
    EXPECT_EQ(run.status, 1);
    const std::string message = ReportMessage(run, "EFileSave");
    EXPECT_EQ(message, "Couldn't SaveBufferToFile \"App.vorna\".#13#10" +
                           vorna::SysErrorMessage(kIsDirectoryError) + ".");
    EXPECT_TRUE(fs::exists(dir / "App.jdbg")) << "kept when the packed file cannot be written";
    EXPECT_EQ(ReadFile(dir / "App.exe"), kJunkModule);
}

TEST_F(VornaPackCli, ReportIsInTheConsoleCodePage) {
    // A MAP file that another program holds without sharing: the report's
    // "Erreur système" comes out in the console's OEM code page ("è" is 0x8A
    // in both 437 and 850).  On POSIX systems an unopenable MAP file is no
    // file at all ("Map file not found"); the UTF-8 report is checked by the
    // failure report's own tests.
    if (!kWindows) GTEST_SKIP() << "a MAP file that exists but cannot be opened: Windows only";
    Module("App.exe", base);
    const UnopenableFile held(dir / "App.map");
    const RunResult run = Run({"App.exe"});
    EXPECT_EQ(run.status, 1);
    const std::string expected = "Erreur syst\x8Ame. Code : ";
    EXPECT_NE(run.err.find(expected + std::to_string(UnopenableFile::kOpenError) + ".\r\n"),
              std::string::npos)
        << run.err;
}

}  // namespace
