// ReadCodeViewFacts: the module's binding to its PDB as a reader finds it,
// from the first CodeView entry of the debug directory: the RSDS record's
// GUID (in the registry's form), age and path as stored; another signature
// named; a record too short, or no entry, nothing.  Where binutils' objdump
// is there (Linux), it reads the same RSDS record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "TestSystem.h"
#include "moduledata/CodeViewFacts.h"
#include "tests/platform/pe/pe_test_image.h"
#include "tests/support/HostTools.h"
#include "tests/support/MissingData.h"
#include "tests/support/TestFiles.h"

namespace vorna::testing {
namespace {

// A PE32+ module whose one CodeView entry holds `record` (at most 64 bytes),
// or without a debug directory when `record` is nothing.
ByteString ModuleWithRecord(const std::optional<ByteString>& record) {
    petest::TestModule m;
    m.plus = true;
    m.sections = {{".text", petest::kCode}, {".rdata", petest::kReadOnly}};
    m.debugDirectory = record.has_value();
    ByteString bytes = petest::BuildModule(m).bytes;
    if (!record) return bytes;
    const auto read = ReadPeImage(bytes);
    EXPECT_TRUE(read) << read.error;
    const auto stored = CodeViewRecord(bytes, *read.image);
    EXPECT_TRUE(stored && stored->size() >= record->size());
    const std::size_t at = static_cast<std::size_t>(stored->data() - bytes.data());
    std::copy(record->begin(), record->end(), bytes.begin() + std::ptrdiff_t(at));
    StoreLE32(&bytes[read.image->debugEntries.front().entryOffset + 16],
              static_cast<std::uint32_t>(record->size()));
    return bytes;
}

ByteString Rsds(std::uint32_t age, const std::string& path, bool terminated = true) {
    ByteString r = {'R', 'S', 'D', 'S'};
    for (int i = 1; i <= 16; ++i) r.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(age >> (8 * i)));
    r.insert(r.end(), path.begin(), path.end());
    if (terminated) r.push_back(0);
    return r;
}

std::optional<CodeViewFacts> FactsOf(const ByteString& module) {
    const auto read = ReadPeImage(module);
    EXPECT_TRUE(read) << read.error;
    if (!read) return std::nullopt;
    return ReadCodeViewFacts(module, *read.image);
}

constexpr const char* kGuidText = "04030201-0605-0807-090A-0B0C0D0E0F10";

TEST(ReadCodeViewFacts, RsdsRecordsAndOthers) {
    struct Case {
        const char* what;
        ByteString record;
        std::string signature;
        bool rsds;
        std::uint32_t age;
        std::string path;
    };
    ByteString noPath = Rsds(3, "", false);
    const std::vector<Case> cases = {
        {"RSDS with a Windows path", Rsds(7, "C:\\out\\m.pdb"), "RSDS", true, 7, "C:\\out\\m.pdb"},
        {"a UTF-8 path as stored",
         Rsds(1,
              "\xC3\x9C"
              "ber.pdb"),
         "RSDS", true, 1,
         "\xC3\x9C"
         "ber.pdb"},
        {"a path without its NUL ends with the record", Rsds(2, "m.pdb", false), "RSDS", true, 2, "m.pdb"},
        {"bytes after the NUL are not the path",
         [] {
             auto r = Rsds(2, "m.pdb");
             r.push_back('x');
             return r;
         }(),
         "RSDS", true, 2, "m.pdb"},
        {"RSDS without room for a path", noPath, "RSDS", false, 0, ""},
        {"an older NB10 record",
         {'N', 'B', '1', '0', 0, 0, 0, 0, 1, 2, 3, 4, 1, 0, 0, 0, 'm', 0},
         "NB10",
         false,
         0,
         ""},
        {"unprintable signature bytes", {0x01, 'A', 0x7F, 'B', 0, 0, 0, 0}, "?A?B", false, 0, ""},
    };
    for (const Case& c : cases) {
        const auto facts = FactsOf(ModuleWithRecord(c.record));
        ASSERT_TRUE(facts) << c.what;
        EXPECT_EQ(facts->signature, c.signature) << c.what;
        EXPECT_EQ(facts->rsds, c.rsds) << c.what;
        if (!c.rsds) continue;
        EXPECT_EQ(facts->guid, kGuidText) << c.what;
        EXPECT_EQ(facts->age, c.age) << c.what;
        EXPECT_EQ(facts->path, c.path) << c.what;
    }
}

TEST(ReadCodeViewFacts, NothingWithoutARecordOfFourBytes) {
    EXPECT_FALSE(FactsOf(ModuleWithRecord(std::nullopt)));
    EXPECT_FALSE(FactsOf(ModuleWithRecord(ByteString{'R', 'S', 'D'})));
}

// objdump prints the GUID as Data1, Data2, Data3 (each little-endian) and
// the rest: our registry form without its dashes, in lower case.
TEST(ReadCodeViewFacts, ObjdumpReadsTheSameRecord) {
    if (kWindows) GTEST_SKIP() << "objdump judges from the Linux build";
    const std::string objdump = FindTool({"x86_64-w64-mingw32-objdump"});
    if (objdump.empty())
        VORNA_MISSING_DATA()
            << "x86_64-w64-mingw32-objdump is missing (Debian package binutils-mingw-w64-x86-64)";
    const ByteString module = ModuleWithRecord(Rsds(7, "C:\\out\\m.pdb"));
    const auto facts = FactsOf(module);
    ASSERT_TRUE(facts && facts->rsds);
    TempDir dir("codeview-facts");
    WriteBytes(dir / "m.exe", module);
    const RunResult dump = RunProgram(objdump, {"-p", dir / "m.exe"}, "");
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::string hex;
    for (char c : facts->guid)
        if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string expected =
        "signature " + hex + " age " + std::to_string(facts->age) + " pdb " + facts->path;
    EXPECT_NE(dump.out.find(expected), std::string::npos) << expected << "\n" << dump.out;
}

}  // namespace
}  // namespace vorna::testing
