// The PDB writer on its own: a PDB of tens of MB (free-block maps in several
// intervals, a stream directory over several blocks) read back whole by
// llvm-pdbutil, and the same content giving the same bytes and GUID.
#include <gtest/gtest.h>

#include "VornaPdbTestSupport.h"
#include "pdb/MsfWriter.h"
#include "pdb/PdbWriter.h"
#include "platform/StringArena.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "platform/pe/DebugDirectoryUpdate.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/PeWriter.h"

namespace vorna::testing {
namespace {

// Names live in `names`.
PdbContent LargeContent(StringArena& names, std::size_t units, std::size_t procsPerUnit,
                        std::size_t linesPerProc) {
    PdbContent c;
    c.machine = 0x14C;
    PeSection text;
    std::copy_n(".text", 5, text.name);
    text.virtualAddress = 0x1000;
    text.virtualSize = 0x7FFF0000;
    text.characteristics = kScnCntCode | kScnMemExecute | kScnMemRead;
    c.sections.push_back(text);
    std::uint32_t at = 0;
    for (std::size_t u = 0; u < units; ++u) {
        PdbModule m;
        const std::string unit = "Unit" + std::to_string(u);
        m.name = names.Add(unit);
        m.files = {names.Add(unit + ".pas"), names.Add(unit + ".inc")};
        const std::uint32_t start = at;
        for (std::size_t p = 0; p < procsPerUnit; ++p) {
            PdbProcedure proc{names.Add(unit + ".TClass.Method" + std::to_string(p)), 1, at,
                              16 * std::uint32_t(linesPerProc)};
            PdbLineBlock block{1, at, proc.size, c.lines.size(), linesPerProc};
            for (std::size_t l = 0; l < linesPerProc; ++l)
                c.lines.push_back(
                    {std::uint32_t(16 * l), std::uint32_t(100 + p * linesPerProc + l), std::uint32_t(l % 2)});
            m.procedures.push_back(proc);
            m.lineBlocks.push_back(block);
            c.publics.push_back({proc.name, 1, at, true});
            at += proc.size;
        }
        m.ranges.push_back({1, start, at - start});
        c.modules.push_back(std::move(m));
    }
    c.identity = {1, 2, 3};
    return c;
}

TEST(PdbWriterTest, LargePdbReadsBackWhole) {
    const std::string pdbutil = FindTool({"llvm-pdbutil", "llvm-pdbutil-14"});
    if (pdbutil.empty()) VORNA_MISSING_DATA() << "llvm-pdbutil is missing (Debian package llvm)";
    // 2,000 units, 100,000 procedures, 1.2 million lines.
    StringArena names;
    const PdbContent content = LargeContent(names, 2000, 50, 12);
    const PdbFile pdb(content);
    const ByteString bytes = pdb.Bytes();
    ASSERT_EQ(bytes.size(), pdb.FileSize());
    EXPECT_GT(bytes.size(), 4096u * 4096u * 2) << "must span several free-block-map intervals";
    const std::uint32_t directoryBytes = LoadLE32(&bytes[44]);
    EXPECT_GT(directoryBytes, 4096u) << "the stream directory must span several blocks";

    TempDir dir("vornapdb-writer");
    WriteFile(dir / "large.pdb", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const RunResult dump = RunProgram(
        pdbutil, {"dump", "-summary", "-modules", "-publics", "-globals", "-l", dir / "large.pdb"}, "");
    EXPECT_EQ(dump.status, 0) << dump.err.substr(0, 2000);
    EXPECT_EQ(dump.err, "");
    EXPECT_NE(dump.out.find("Unit1999.TClass.Method49"), std::string::npos);
    // The last unit's last line, from the last module stream.
    EXPECT_NE(dump.out.find(std::to_string(100 + 49 * 12 + 11)), std::string::npos);

    // The same content, the same file; other content, another GUID.
    EXPECT_EQ(PdbFile(content).Bytes(), bytes);
    PdbContent other = content;
    other.lines[other.modules[5].lineBlocks[3].firstLine + 2].line += 1;
    EXPECT_NE(PdbFile(other).Guid(), pdb.Guid());
}

TEST(PdbWriterTest, NameHashAndStoreKey) {
    // The name hash of the reference implementation: 32-bit words XORed,
    // the rest by 16 and 8 bits, case folded, then mixed.
    EXPECT_EQ(PdbNameHash(""),
              (0x20202020u ^ (0x20202020u >> 11)) ^ ((0x20202020u ^ (0x20202020u >> 11)) >> 16));
    EXPECT_EQ(PdbNameHash("ABCD"), PdbNameHash("abcd"));
    EXPECT_NE(PdbNameHash("abcd"), PdbNameHash("abce"));
    PdbGuid guid{};
    for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(GuidText(guid), "04030201-0605-0807-090A-0B0C0D0E0F10");
    EXPECT_EQ(PdbStoreKey(guid, 1), "0403020106050807090A0B0C0D0E0F101");
}

// A module that has a CodeView entry already (mingw's --build-id): binding
// replaces it, keeps the directory's other bytes and the module readable,
// and binutils' objdump, reading the module on its own, finds our record.
TEST(PdbWriterTest, BindingReplacesAnOldCodeViewEntry) {
    const std::string gcc = FindTool({"x86_64-w64-mingw32-gcc"});
    const std::string objdump = FindTool({"x86_64-w64-mingw32-objdump"});
    if (gcc.empty() || objdump.empty()) VORNA_MISSING_DATA() << "the x86_64 mingw-w64 toolchain is missing";
    TempDir dir("vornapdb-bind");
    WriteFile(dir / "m.c", "int main(void) { return 0; }\n");
    ASSERT_EQ(RunProgram(gcc, {"-O1", "-Wl,--build-id", "-o", dir / "m.exe", dir / "m.c"}, "").status, 0);
    ASSERT_NE(RunProgram(objdump, {"-p", dir / "m.exe"}, "").out.find("CodeView"), std::string::npos);

    ByteString record = {'R', 'S', 'D', 'S'};
    for (int i = 0; i < 16; ++i) record.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (std::uint8_t b : {1, 0, 0, 0}) record.push_back(b);
    for (char c : std::string("m.pdb")) record.push_back(static_cast<std::uint8_t>(c));
    record.push_back(0);
    CodeViewBinding binding;
    binding.recordSize = record.size();
    std::size_t sectionsSeen = 0;
    binding.makeRecord = [&](const std::vector<PeSection>& sections) {
        sectionsSeen = sections.size();
        return record;
    };
    std::string reason;
    ASSERT_EQ(BindCodeView(dir / "m.exe", binding, reason), BindResult::Written) << reason;
    const ByteString bound = LoadFileToBytes(dir / "m.exe");
    const auto read = ReadPeImage(bound);
    ASSERT_TRUE(read) << read.error;
    EXPECT_EQ(read.image->sections.size(), sectionsSeen);
    std::size_t codeView = 0;
    for (const auto& e : read.image->debugEntries) codeView += e.type == pe::kDebugTypeCodeView;
    EXPECT_EQ(codeView, 1u);
    const auto stored = CodeViewRecord(bound, *read.image);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ByteString(stored->begin(), stored->end()), record);
    const std::string dump = RunProgram(objdump, {"-p", dir / "m.exe"}, "").out;
    // objdump prints the GUID as Data1, Data2, Data3 (little-endian) and the rest.
    EXPECT_NE(dump.find("signature a3a2a1a0a5a4a7a6a8a9aaabacadaeaf age 1 pdb m.pdb"), std::string::npos)
        << dump;
    // The same record again: nothing to do.
    EXPECT_EQ(BindCodeView(dir / "m.exe", binding, reason), BindResult::Unchanged);
    EXPECT_EQ(LoadFileToBytes(dir / "m.exe"), bound);
}

}  // namespace
}  // namespace vorna::testing
