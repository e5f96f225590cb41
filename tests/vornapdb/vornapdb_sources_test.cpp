// vornapdb --source-path and --source-map, judged by the PDB readers: DIA
// (dia_query --files: each found file by its full path with its SHA-256,
// checked against sha256sum), llvm-symbolizer and Wine's dbghelp (the full
// path at an address of a found file) and sentry-cli (each found file
// available on the local disk); on the sample with its sample.c and on a
// real Delphi module with sources made up here (some of its units, two of
// one name at different depths, one in other letter case, one through the
// MAP's relative path, a folder and an unreadable file of a unit's name, a
// link back up the tree).  Without the options the PDB is the one written
// before; the same sources give the same PDB, another source byte another
// GUID.
#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "VornaPdbTestSupport.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "moduledata/DebugTables.h"
#include "moduledata/VornaResource.h"
#include "platform/pe/PeImage.h"
#include "tests/vornainfo/crashreport/WineRun.h"

namespace vorna::testing {
namespace {

const std::string kJudges = std::string(VORNA_SOURCE_DIR) + "/../shared/judges";

std::string Sha256Sum(const std::string& file) {
    const RunResult run = RunProgram("/usr/bin/sha256sum", {file}, "");
    return run.out.substr(0, run.out.find(' '));
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string WindowsPathOf(const std::string& path) {
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

struct SourceCase {
    std::string name, module, map;
    std::vector<std::string> folders;          // given as one --source-path each
    std::map<std::string, std::string> found;  // the MAP's name -> the file found
    std::vector<std::string> unresolved;       // names that must stay as they are
    std::string chosenNote;                    // VORNAPACK_VERBOSE names this choice
};

void Put(const std::string& file, const std::string& text) {
    fs::create_directories(fs::path(file).parent_path());
    WriteFile(file, text);
}

// RunGate's made-up sources under `root`.
SourceCase RunGateCase(const std::string& root) {
    SourceCase c;
    c.name = "RunGate";
    c.module = std::string(VORNA_TESTDATA_DIR) + "/real/98kmir2-rungate/RunGate.exe";
    c.map = std::string(VORNA_TESTDATA_DIR) + "/real/98kmir2-rungate/RunGate.map";
    const std::string src = root + "/src";
    Put(src + "/WinSock2.pas", "unit WinSock2;\n");
    Put(src + "/net/iocptypedef.pas", "unit IOCPTypeDef;\n");  // other letter case, deeper
    Put(src + "/SHSocket.pas", "unit SHSocket; { the one }\n");
    Put(src + "/old/backup/SHSocket.pas", "unit SHSocket; { an old copy }\n");  // same name, deeper
    Put(root + "/Common/MD5.pas", "unit MD5;\n");                               // "..\Common\MD5.pas"
    Put(root + "/lib/MD5.pas", "unit MD5; { not this one }\n");   // the MAP's path wins over the name
    fs::create_directories(src + "/Misc.pas");                    // a folder of a unit's name
    fs::create_symlink("/proc/self/mem", src + "/TableDef.pas");  // a file that cannot be read
    fs::create_directory_symlink("..", src + "/net/up");          // back up the tree
    Put(root + "/lib/Base64.pas", "unit Base64;\n");
    c.folders = {src, root + "/lib"};
    c.found = {{"WinSock2.pas", src + "/WinSock2.pas"},
               {"IOCPTypeDef.pas", src + "/net/iocptypedef.pas"},
               {"SHSocket.pas", src + "/SHSocket.pas"},
               {"..\\Common\\MD5.pas", root + "/Common/MD5.pas"},
               {"Base64.pas", root + "/lib/Base64.pas"}};
    c.unresolved = {"Misc.pas", "TableDef.pas", "SyncObj.pas"};
    c.chosenNote = src + "/SHSocket.pas taken, not " + src + "/old/backup/SHSocket.pas";
    return c;
}

SourceCase SampleCase() {
    SourceCase c;
    c.name = "sample";
    c.module = std::string(VORNA_SOURCE_DIR) + "/sample/sample.exe";
    c.map = std::string(VORNA_SOURCE_DIR) + "/sample/sample.map";
    const std::string sample = fs::canonical(std::string(VORNA_SOURCE_DIR) + "/sample").string();
    c.folders = {sample};
    c.found = {{"sample.c", sample + "/sample.c"}};
    return c;
}

// dia_query --files: name -> {type, hex}, every line kept.
std::vector<std::array<std::string, 3>> DiaFiles(const WineSession& wine, const std::string& exe) {
    const ByteString bytes = LoadFileToBytes(exe);
    const auto image = ReadPeImage(bytes);
    const std::string imageBase = Hex(image.image->imageBase).substr(2);
    const RunResult run = wine.Run(kJudges + "/dia_query.exe",
                                   {WindowsPathOf(fs::canonical(kJudges + "/msdia140.dll").string()),
                                    WindowsPathOf(exe), imageBase, "--files"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::array<std::string, 3>> files;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("file ", 0) != 0) continue;
        // "file NAME TYPE HEX" (a space in NAME is %20)
        std::istringstream words(line.substr(5));
        std::array<std::string, 3> f;
        words >> f[0] >> f[1] >> f[2];
        std::string name;
        for (std::size_t i = 0; i < f[0].size(); ++i) {
            if (f[0].compare(i, 3, "%20") == 0) {
                name += ' ';
                i += 2;
            } else {
                name += f[0][i];
            }
        }
        f[0] = name;
        files.push_back(f);
    }
    return files;
}

std::vector<std::string> SourceArgs(const SourceCase& c) {
    std::vector<std::string> args;
    for (const std::string& folder : c.folders) args.insert(args.end(), {"--source-path", folder});
    return args;
}

class SourcesJudgedTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SourcesJudgedTest, ReadersOpenTheFoundFilesByFullPathAndChecksum) {
    const std::string wine64 = FindWine64();
    const std::string symbolizer = FindTool({"llvm-symbolizer", "llvm-symbolizer-14"});
    const std::string gcc = FindTool({"x86_64-w64-mingw32-gcc"});
    if (wine64.empty() || symbolizer.empty() || gcc.empty() || !fs::exists(kJudges + "/dia_query.exe"))
        VORNA_MISSING_DATA() << "wine64, llvm-symbolizer, x86_64 mingw-w64 gcc or the judges are missing";
    const std::string sentry = SentryCli();
    if (sentry.empty()) VORNA_MISSING_DATA() << "sentry-cli is missing (scripts/install-deps.sh installs it)";
    TempDir dir("vornapdb-sources");
    const SourceCase c = GetParam() == "sample" ? SampleCase() : RunGateCase(dir / "tree");
    if (!fs::exists(c.module)) VORNA_MISSING_DATA() << c.module << " is absent";
    const std::string exe = CopyModule(dir, c.module, c.map, c.name);
    ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);

    std::vector<std::string> args = SourceArgs(c);
    args.push_back(exe);
    setenv("VORNAPACK_VERBOSE", "1", 1);
    const RunResult made = RunProgram(Program("vornapdb"), args, "");
    unsetenv("VORNAPACK_VERBOSE");
    ASSERT_EQ(made.status, 0) << made.err;
    if (!c.chosenNote.empty()) {
        EXPECT_NE(made.err.find(c.chosenNote), std::string::npos) << made.err;
    }
    const RunResult quiet = RunProgram(Program("vornapdb"), args, "");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");  // a successful run prints nothing
    const std::string pdb = dir / (c.name + ".pdb");

    // DIA: every found file by its full path, SHA-256 (type 3) of its bytes;
    // the others by their name, without a checksum.
    WineSession wine(wine64);
    const auto files = DiaFiles(wine, exe);
    ASSERT_FALSE(files.empty());
    std::map<std::string, std::string> want;  // path -> checksum
    for (const auto& [name, path] : c.found) want[path] = Lower(Sha256Sum(path));
    std::set<std::string> seen;
    for (const auto& [name, type, hex] : files) {
        const auto it = want.find(name);
        if (it != want.end()) {
            EXPECT_EQ(type, "3") << name;
            EXPECT_EQ(Lower(hex), it->second) << name;
            seen.insert(name);
            continue;
        }
        EXPECT_EQ(type, "0") << name << " has a checksum but was not to be found";
        for (const auto& [bare, path] : c.found) EXPECT_NE(name, bare) << "found, but written by its name";
    }
    for (const auto& [path, sum] : want) EXPECT_TRUE(seen.count(path)) << "DIA does not list " << path;
    for (const std::string& name : c.unresolved)
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& f) { return f[0] == name; }))
            << name << " is not listed by its name";
    std::printf("%s: DIA lists %zu files; for instance %s %s %s\n", c.name.c_str(), files.size(),
                want.begin()->first.c_str(), "3", want.begin()->second.c_str());

    // sentry-cli: each found file available on the local disk.
    const RunResult sources = RunProgram(sentry, {"debug-files", "print-sources", pdb}, "");
    EXPECT_EQ(sources.status, 0) << sources.err;
    for (const auto& [path, sum] : want) {
        const std::size_t at = sources.out.find("  " + path + "\n");
        ASSERT_NE(at, std::string::npos) << path << " is not named:\n" << sources.out;
        const std::size_t next = sources.out.find('\n', at + path.size() + 3);
        EXPECT_NE(sources.out.substr(at, next - at).find("available on the local disk"), std::string::npos)
            << sources.out.substr(at, next - at);
    }

    // llvm-symbolizer and Wine's dbghelp: the full path at an address in
    // each found file that has lines.
    const ByteString bytes = LoadFileToBytes(exe);
    std::vector<std::uint64_t> addresses;
    {
        const auto image = ReadPeImage(bytes);
        const DebugTables tables = ReadDebugTables(ReadVornaResource(bytes, *image.image).container.data);
        for (const auto& l : tables.lines) addresses.push_back(image.image->imageBase + 0x1000 + l.relative);
    }
    const auto answers = VornaInfoAnswers(exe, addresses);
    std::map<std::string, std::uint64_t> oneAddress;  // path -> an address of its lines
    for (const auto& [address, answer] : answers)
        for (const auto& [name, path] : c.found)
            if (Lower(BaseName(name)) == Lower(answer.file) && !oneAddress.count(path))
                oneAddress[path] = address;
    ASSERT_FALSE(oneAddress.empty());
    const std::string query = dir / "symquery.exe";
    ASSERT_EQ(RunProgram(gcc,
                         {"-O1", "-municode", "-o", query,
                          std::string(VORNA_SOURCE_DIR) + "/tests/vornapdb/dbghelp/symquery.c", "-ldbghelp"},
                         "")
                  .status,
              0);
    for (const auto& [path, address] : oneAddress) {
        SCOPED_TRACE(path + " at " + Hex(address));
        const RunResult sym = RunProgram(symbolizer, {"--obj=" + exe, Hex(address)}, "");
        EXPECT_NE(sym.out.find("\n" + path + ":"), std::string::npos) << sym.out;
        const std::string answersFile = dir / "answers.txt";
        fs::remove(answersFile);
        wine.Run(query, {WindowsPathOf(answersFile), WindowsPathOf(exe), Hex(address).substr(2)});
        const std::string text = ReadFile(answersFile);
        // Wine's dbghelp names the file as Windows programs under Wine see it.
        EXPECT_NE(text.find(" " + WindowsPathOf(path) + ":"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, SourcesJudgedTest, ::testing::Values("sample", "RunGate"),
                         [](const auto& info) { return info.param; });

// The PDB of a run that finds nothing is the one written without the
// options, byte for byte; the same sources give the same PDB; one byte more
// in one source file, another PDB and another GUID; --source-map rewrites
// the paths written, checksums kept.
TEST(SourcesTest, ReproducibleAndUnchangedWhenNothingIsFound) {
    TempDir dir("vornapdb-sources-same");
    const std::string exe = CopyModule(dir, std::string(VORNA_SOURCE_DIR) + "/sample/sample.exe",
                                       std::string(VORNA_SOURCE_DIR) + "/sample/sample.map", "sample");
    ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);
    const std::string bound = dir / "bound.exe";
    fs::copy_file(exe, bound);
    auto pdbOf = [&](std::vector<std::string> args) {
        const std::string pdb = dir / "out.pdb";
        fs::remove(pdb);
        args.insert(args.end(), {"--no-bind", "--pdb", pdb, exe});
        const RunResult run = RunProgram(Program("vornapdb"), args, "");
        EXPECT_EQ(run.status, 0) << run.err;
        return ReadFile(pdb);
    };
    fs::create_directories(dir / "empty");
    const std::string plain = pdbOf({});
    EXPECT_EQ(pdbOf({"--source-path", dir / "empty"}), plain);

    Put(dir / "src/sample.c", ReadFile(std::string(VORNA_SOURCE_DIR) + "/sample/sample.c"));
    const std::string withSource = pdbOf({"--source-path", dir / "src"});
    EXPECT_NE(withSource, plain);
    EXPECT_EQ(pdbOf({"--source-path", dir / "src"}), withSource);
    std::ofstream(dir / "src/sample.c", std::ios::app) << "\n";
    const std::string edited = pdbOf({"--source-path", dir / "src"});
    EXPECT_NE(edited, withSource);
    // The GUID sits in the info stream; compare through the bound module.
    auto guidAfterBinding = [&](const std::vector<std::string>& sourceArgs) {
        fs::copy_file(dir / "bound.exe", exe, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = sourceArgs;
        args.push_back(exe);
        EXPECT_EQ(RunProgram(Program("vornapdb"), args, "").status, 0);
        const RunResult info = RunProgram(Program("vornainfo"), {exe}, "");
        const std::size_t at = info.out.find("RSDS {");
        return at == std::string::npos ? std::string() : info.out.substr(at, 44);
    };
    const std::string editedGuid = guidAfterBinding({"--source-path", dir / "src"});
    std::ofstream(dir / "src/sample.c", std::ios::app) << "\n";
    EXPECT_NE(guidAfterBinding({"--source-path", dir / "src"}), editedGuid);

    const std::string mapped =
        pdbOf({"--source-path", dir / "src", "--source-map", dir.path() + "=C:\\work"});
    EXPECT_NE(mapped.find("C:\\work\\src\\sample.c"), std::string::npos);
    EXPECT_EQ(mapped.find(dir.path()), std::string::npos);
}

// Bad input: a source folder that is not there, or not a folder, is a
// failure that names it; a wrong --source-map is a wrong command line.
TEST(SourcesTest, BadFoldersAndMappings) {
    TempDir dir("vornapdb-sources-bad");
    const std::string exe = CopyModule(dir, std::string(VORNA_SOURCE_DIR) + "/sample/sample.exe",
                                       std::string(VORNA_SOURCE_DIR) + "/sample/sample.map", "sample");
    ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);
    const std::string file = dir.Write("file.txt", "x");
    for (const std::string& folder : {dir / "absent", file}) {
        const RunResult run = RunProgram(Program("vornapdb"), {"--source-path", folder, exe}, "");
        EXPECT_EQ(run.status, 1) << folder;
        EXPECT_NE(run.err.find(folder), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "sample.pdb"));
    }
    for (const char* map : {"nothing", "=C:\\x"}) {
        const RunResult run = RunProgram(Program("vornapdb"), {"--source-map", map, exe}, "");
        EXPECT_EQ(run.status, 2) << map;
    }
}

}  // namespace
}  // namespace vorna::testing
