// The program: reproducible output, binding that survives vornapack (and
// the reverse), the source rules, refusals that leave module and PDB as they
// were, and the symbol store.
#include <gtest/gtest.h>

#include "VornaPdbTestSupport.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/PeWriter.h"
#include "vornapdb/SymbolStore.h"

namespace vorna::testing {
namespace {

const std::string kSampleExe = std::string(VORNA_SOURCE_DIR) + "/sample/sample.exe";
const std::string kSampleMap = std::string(VORNA_SOURCE_DIR) + "/sample/sample.map";
const std::string kCrashExe =
    std::string(VORNA_SOURCE_DIR) + "/tests/vornainfo/crashreport/crashdemo/crash.exe";
const std::string kCrashMap =
    std::string(VORNA_SOURCE_DIR) + "/tests/vornainfo/crashreport/crashdemo/crash.map";

class VornaPdbProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"vornapack", "vornapdb", "vornainfo"})
            if (!fs::exists(Program(program))) VORNA_MISSING_DATA() << Program(program) << " is not built";
        symbolizer_ = FindTool({"llvm-symbolizer", "llvm-symbolizer-14"});
        if (symbolizer_.empty()) VORNA_MISSING_DATA() << "llvm-symbolizer is missing (Debian package llvm)";
    }
    RunResult Pdb(const std::vector<std::string>& args) { return RunProgram(Program("vornapdb"), args, ""); }
    // The CodeView record's GUID and path as the module holds it.
    static std::string CodeView(const std::string& module) {
        const ByteString bytes = LoadFileToBytes(module);
        const auto read = ReadPeImage(bytes);
        if (!read) return "not PE";
        const auto record = CodeViewRecord(bytes, *read.image);
        if (!record || record->size() < 25) return "none";
        return std::string(record->begin(), record->end());
    }
    // llvm-symbolizer's first line for the address (the procedure name).
    std::string NameAt(const std::string& module, std::uint64_t address) {
        const RunResult run = RunProgram(symbolizer_, {"--obj=" + module, Hex(address)}, "");
        return run.out.substr(0, run.out.find('\n'));
    }
    std::string symbolizer_;
};

TEST_F(VornaPdbProgramTest, TwoRunsGiveTheSameFilesAndARunOnABoundModuleChangesNothing) {
    TempDir a("vornapdb-a"), b("vornapdb-b");
    for (const TempDir* dir : {&a, &b}) {
        const std::string exe = CopyModule(*dir, kSampleExe, kSampleMap, "sample");
        ASSERT_EQ(Pdb({exe}).status, 0);
    }
    EXPECT_EQ(ReadBytes(a / "sample.pdb"), ReadBytes(b / "sample.pdb"));
    EXPECT_EQ(ReadBytes(a / "sample.exe"), ReadBytes(b / "sample.exe"));
    EXPECT_EQ(CodeView(a / "sample.exe").substr(0, 4), "RSDS");
    EXPECT_EQ(CodeView(a / "sample.exe").substr(24), std::string("sample.pdb") + '\0');
    // vornainfo shows the binding.
    const std::string summary = RunProgram(Program("vornainfo"), {a / "sample.exe"}, "").out;
    EXPECT_NE(summary.find("codeview        RSDS {"), std::string::npos) << summary;
    EXPECT_NE(summary.find("} age 1 \"sample.pdb\"\n"), std::string::npos) << summary;

    const ByteString module = ReadBytes(a / "sample.exe"), pdb = ReadBytes(a / "sample.pdb");
    const auto stamp = fs::last_write_time(a / "sample.exe");
    ASSERT_EQ(Pdb({a / "sample.exe"}).status, 0);
    EXPECT_EQ(ReadBytes(a / "sample.exe"), module);
    EXPECT_EQ(fs::last_write_time(a / "sample.exe"), stamp) << "an unchanged module is not rewritten";
    EXPECT_EQ(ReadBytes(a / "sample.pdb"), pdb);

    // Other data: another GUID.
    std::string map = ReadFile(kSampleMap);
    const std::size_t line = map.find("    16 0001:0000060C");
    ASSERT_NE(line, std::string::npos);
    map.replace(line, 6, "    17");
    WriteFile(b / "sample.map", map);
    ASSERT_EQ(Pdb({b / "sample.exe"}).status, 0);
    EXPECT_NE(CodeView(b / "sample.exe").substr(4, 16), CodeView(a / "sample.exe").substr(4, 16));
}

TEST_F(VornaPdbProgramTest, PackingAndBindingKeepEachOther) {
    struct Case {
        const char* name;
        std::string exe, map;
        std::uint64_t address;  // a procedure start
        const char* procedure;
    };
    const Case cases[] = {{"sample", kSampleExe, kSampleMap, 0x0040160C, "Checksum"},
                          {"crash", kCrashExe, kCrashMap, 0x140001604, "StoreValue"}};
    for (const Case& c : cases)
        for (bool pdbFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (pdbFirst ? ": vornapdb, then vornapack" : ": vornapack, then vornapdb"));
            TempDir dir("vornapdb-order");
            const std::string exe = CopyModule(dir, c.exe, c.map, c.name);
            const std::vector<std::string> pack{"vornapack"}, bind{"vornapdb"};
            for (const auto& step : pdbFirst ? std::vector{bind, pack} : std::vector{pack, bind}) {
                const RunResult run = RunProgram(Program(step[0]), {exe}, "");
                ASSERT_EQ(run.status, 0) << step[0] << ": " << run.err;
            }
            EXPECT_EQ(CodeView(exe).substr(0, 4), "RSDS");
            EXPECT_EQ(NameAt(exe, c.address), c.procedure);
            const RunResult info = RunProgram(Program("vornainfo"), {exe, Hex(c.address)}, "");
            EXPECT_EQ(info.status, 0);
            EXPECT_NE(info.out.find(std::string(" ") + c.procedure + "+0x0 "), std::string::npos) << info.out;
        }
}

TEST_F(VornaPdbProgramTest, SourceRules) {
    TempDir dir("vornapdb-source");
    const std::string exe = CopyModule(dir, kSampleExe, kSampleMap, "sample");
    // No resource, MAP too old: nothing to take.
    SetModifiedTime(dir / "sample.map", std::time(nullptr) - 3600);
    RunResult run = Pdb({exe});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("older than the module by more than five minutes"), std::string::npos) << run.err;
    run = Pdb({"--from-map", exe});
    EXPECT_NE(run.err.find("Map file too old."), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "sample.pdb"));
    // Packed long ago, MAP gone: the resource serves.
    SetModifiedTime(dir / "sample.map", std::time(nullptr));
    ASSERT_EQ(RunProgram(Program("vornapack"), {exe}, "").status, 0);
    fs::remove(dir / "sample.map");
    run = Pdb({exe});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(NameAt(exe, 0x0040167E), "CountWords");
    run = Pdb({"--from-map", exe});
    EXPECT_NE(run.err.find("Map file not found."), std::string::npos) << run.err;
    EXPECT_EQ(Pdb({"--from-map", "--from-resource", exe}).status, 2);
    EXPECT_EQ(Pdb({}).status, 2);
}

TEST_F(VornaPdbProgramTest, RefusalsLeaveModuleAndPdbAsTheyWere) {
    TempDir dir("vornapdb-bad");
    const std::string exe = CopyModule(dir, kSampleExe, kSampleMap, "sample");
    ASSERT_EQ(Pdb({exe}).status, 0);
    const ByteString module = ReadBytes(exe), pdb = ReadBytes(dir / "sample.pdb");

    struct Row {
        const char* what;
        std::function<void()> prepare;
        std::vector<std::string> args;
        const char* message;  // in the report (with VORNAPACK_VERBOSE=1)
        std::function<void()> undo;
    };
    std::string map = ReadFile(kSampleMap);
    const Row rows[] = {
        {"units outside the module's sections",
         [&] {
             // The code class grown far beyond the module, one unit moved there.
             std::string shifted = map;
             shifted.replace(shifted.find("0001:00000000 00007264H"), 23, "0001:00000000 7FFFFFFFH");
             const std::size_t unit = shifted.find("M=Sample ");
             const std::size_t colon = shifted.rfind("0001:", unit);
             shifted.replace(colon + 5, 1, "7");
             WriteFile(dir / "sample.map", shifted);
             SetModifiedTime(dir / "sample.map", std::time(nullptr));
         },
         {exe},
         "lies outside the module's sections",
         [&] {
             WriteFile(dir / "sample.map", map);
             SetModifiedTime(dir / "sample.map", std::time(nullptr));
         }},
        {"a read-only module",
         [&] { fs::permissions(exe, fs::perms::owner_write, fs::perm_options::remove); },
         {exe},
         "may not be written",
         [&] { fs::permissions(exe, fs::perms::owner_write, fs::perm_options::add); }},
        {"a PDB path that cannot be written",
         [] {},
         {"--pdb", dir / "no/such/folder/x.pdb", exe},
         "cannot be written",
         [] {}},
    };
    SetProcessEnvironment("VORNAPACK_VERBOSE", "1");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.prepare();
        const RunResult run = Pdb(row.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
        row.undo();
        EXPECT_EQ(ReadBytes(exe), module);
        EXPECT_EQ(ReadBytes(dir / "sample.pdb"), pdb);
    }
    SetProcessEnvironment("VORNAPACK_VERBOSE", nullptr);

    // No slot for a debug directory: a module whose optional header lists
    // fewer than seven data directories.
    ByteString shortHeader = LoadFileToBytes(kSampleExe);
    const auto read = ReadPeImage(shortHeader);
    ASSERT_TRUE(read);
    const std::uint64_t count = read.image->OptionalHeaderOffset() + 92;  // NumberOfRvaAndSizes, PE32
    StoreLE32(&shortHeader[count], 6);
    WriteFile(dir / "short.exe",
              std::string_view(reinterpret_cast<const char*>(shortHeader.data()), shortHeader.size()));
    fs::copy_file(kSampleMap, dir / "short.map");
    fs::permissions(dir / "short.map", fs::perms::owner_write, fs::perm_options::add);
    SetModifiedTime(dir / "short.map", std::time(nullptr));
    SetProcessEnvironment("VORNAPACK_VERBOSE", "1");
    const RunResult run = Pdb({dir / "short.exe"});
    SetProcessEnvironment("VORNAPACK_VERBOSE", nullptr);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no entry for a debug directory"), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(dir / "short.exe"), shortHeader);
}

// A module's key as symbol servers spell it: the time stamp in 8 upper-case
// digits, the image size in lower case without leading zeros; and the key
// earlier builds wrote, whose folders filing renames.
TEST(SymbolStoreKeys, ModuleKeyAndTheEarlierOne) {
    struct Key {
        std::uint32_t stamp, size;
        const char* key;
        const char* legacy;
    };
    for (const Key& k : {Key{0x5A1DBA89, 0x1FE000, "5A1DBA891fe000", "5A1DBA891FE000"},
                         Key{0, 0xC000, "00000000c000", "00000000C000"},
                         Key{0xABCDEF, 0x13000, "00ABCDEF13000", "00ABCDEF13000"},
                         Key{0xFFFFFFFF, 0xFFFFFFFF, "FFFFFFFFffffffff", "FFFFFFFFFFFFFFFF"},
                         Key{1, 0, "000000010", "000000010"}}) {
        EXPECT_EQ(ModuleStoreKey(k.stamp, k.size), k.key);
        EXPECT_EQ(LegacyModuleStoreKey(k.stamp, k.size), k.legacy);
    }
}

// The files of a folder tree, by path from `root` (as the names are listed,
// letter case and all).
std::vector<std::string> FilesBelow(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path().lexically_relative(root).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

// The crash demo's image size once bound, 0xD000 (binding adds a page), has a
// letter in it: the module's key is 00000000d000 as symbol servers spell it.
TEST_F(VornaPdbProgramTest, SymbolStoreLayoutAndRefiling) {
    TempDir dir("vornapdb-store");
    const std::string exe = CopyModule(dir, kCrashExe, kCrashMap, "crash");
    const fs::path store = dir / "store";
    ASSERT_EQ(Pdb({"--store", dir / "store", exe}).status, 0);
    const std::string record = CodeView(exe);
    char guidKey[40];
    const auto* g = reinterpret_cast<const std::uint8_t*>(record.data() + 4);
    std::snprintf(guidKey, sizeof guidKey, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X1", LoadLE32(g),
                  LoadLE16(g + 4), LoadLE16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    const std::string pdbFiled = std::string("crash.pdb/") + guidKey + "/crash.pdb";
    const std::string moduleFiled = "crash.exe/00000000d000/crash.exe";
    EXPECT_EQ(FilesBelow(store), (std::vector<std::string>{moduleFiled, pdbFiled}));
    EXPECT_EQ(ReadBytes(store / pdbFiled), ReadBytes(dir / "crash.pdb"));
    EXPECT_EQ(ReadBytes(store / moduleFiled), ReadBytes(exe));

    // Filed again: nothing is rewritten.
    const auto stamp = fs::last_write_time(store / pdbFiled);
    ASSERT_EQ(Pdb({"--store", dir / "store", exe}).status, 0);
    EXPECT_EQ(fs::last_write_time(store / pdbFiled), stamp);
    EXPECT_EQ(FilesBelow(store), (std::vector<std::string>{moduleFiled, pdbFiled}));

    // A store an earlier version wrote (the image size in upper case): filing
    // the module renames its folder, and the file in it stays as it was.
    fs::rename(store / "crash.exe/00000000d000", store / "crash.exe/00000000D000");
    const auto moduleStamp = fs::last_write_time(store / "crash.exe/00000000D000/crash.exe");
    ASSERT_EQ(Pdb({"--store", dir / "store", exe}).status, 0);
    EXPECT_EQ(FilesBelow(store), (std::vector<std::string>{moduleFiled, pdbFiled}));
    EXPECT_EQ(fs::last_write_time(store / moduleFiled), moduleStamp);

    // Both spellings there (a case-sensitive store filed by both versions):
    // the earlier one is left alone, the documented one is the one filed.
    fs::create_directories(store / "crash.exe/00000000D000");
    fs::copy_file(store / moduleFiled, store / "crash.exe/00000000D000/crash.exe");
    ASSERT_EQ(Pdb({"--store", dir / "store", exe}).status, 0);
    EXPECT_EQ(FilesBelow(store),
              (std::vector<std::string>{"crash.exe/00000000D000/crash.exe", moduleFiled, pdbFiled}));
}

}  // namespace
}  // namespace vorna::testing
