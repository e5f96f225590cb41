// The PDB writer's bytes judged by LLVM's PDB reader, llvm-pdbutil (Debian's
// llvm; a Linux program, so these tests are built on Linux only): the MSF
// container's streams and free-block map read back, and a PDB of tens of MB
// (free-block maps in several intervals, a stream directory over several
// blocks) read back whole.
#include <gtest/gtest.h>

#include <regex>

#include "TestSystem.h"
#include "tests/pdb/MsfSamples.h"
#include "tests/pdb/PdbSamples.h"
#include "tests/support/HostTools.h"
#include "tests/support/MissingData.h"
#include "tests/support/TestFiles.h"

namespace vorna::testing {
namespace {

std::string PdbUtil() { return FindTool({"llvm-pdbutil", "llvm-pdbutil-14"}); }

void WriteContainer(const std::string& path, const MsfStreams& streams) {
    const ByteString bytes = WriteToMemory(streams);
    WriteBytes(path, bytes);
}

// The bytes of an llvm-pdbutil "bytes" dump, in order: the hex words of each
// line "  OFFSET: XXXXXXXX XXXXXXXX ...  |text|".
ByteString DumpedBytes(const std::string& text) {
    ByteString bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(':'), bar = line.find('|');
        if (colon == std::string::npos || bar == std::string::npos || bar < colon) continue;
        std::string hex;
        for (char c : line.substr(colon + 1, bar - colon - 1))
            if (c != ' ') hex += c;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// What "dump -streams -stream-blocks" lists: each stream's size and blocks.
struct ListedStream {
    std::uint64_t size = 0;
    std::vector<std::uint32_t> blocks;
};
std::vector<ListedStream> ListedStreams(const std::string& text) {
    std::vector<ListedStream> streams;
    const std::regex head(R"(^\s*Stream\s+(\d+)\s*\(\s*(\d+) bytes\))"),
        blocks(R"(^\s*Blocks: \[([^\]]*)\])");
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, m, head)) {
            EXPECT_EQ(std::stoul(m[1]), streams.size()) << line;
            streams.push_back({std::stoull(m[2]), {}});
        } else if (std::regex_search(line, m, blocks) && !streams.empty()) {
            std::istringstream numbers(m[1].str());
            std::string n;
            while (std::getline(numbers, n, ',')) streams.back().blocks.push_back(std::stoul(n));
        }
    }
    return streams;
}

void ExpectListedAsWritten(const std::string& pdbutil, const std::string& path, const MsfStreams& streams) {
    const RunResult dump = RunProgram(pdbutil, {"dump", "-streams", "-stream-blocks", path}, "");
    ASSERT_EQ(dump.status, 0) << dump.err.substr(0, 2000);
    const std::vector<ListedStream> listed = ListedStreams(dump.out);
    ASSERT_EQ(listed.size(), streams.size()) << dump.out.substr(0, 2000);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(listed[i].size, streams[i].size()) << "stream " << i;
        EXPECT_EQ(listed[i].blocks.size(), (streams[i].size() + kBlock - 1) / kBlock) << "stream " << i;
        for (std::uint32_t b : listed[i].blocks) EXPECT_FALSE(IsFreeBlockMapBlock(b)) << "stream " << i;
    }
}

// Each stream's size, blocks and bytes as llvm-pdbutil reads them (the
// streams hold no PDB data: it is the container alone that is read).
TEST(PdbJudges, PdbutilReadsEveryStreamBack) {
    const std::string pdbutil = PdbUtil();
    if (pdbutil.empty()) VORNA_MISSING_DATA() << "llvm-pdbutil is missing (Debian package llvm)";
    TempDir dir("pdb-msf");
    for (const StreamSet& set : {VariedStreams(), ManySmallStreams()}) {
        SCOPED_TRACE(set.name);
        const std::string path = dir / (set.name + ".msf");
        WriteContainer(path, set.streams);
        ExpectListedAsWritten(pdbutil, path, set.streams);
        for (std::size_t i = 0; i<set.streams.size(); i += set.streams.size()> 100 ? 499 : 1) {
            if (set.streams[i].empty()) continue;
            const RunResult data =
                RunProgram(pdbutil, {"bytes", "--stream-data=" + std::to_string(i), path}, "");
            ASSERT_EQ(data.status, 0) << data.err;
            EXPECT_TRUE(std::ranges::equal(DumpedBytes(data.out), set.streams[i])) << "stream " << i;
        }
    }
}

// A file of more than 32,768 blocks: the free-block map llvm-pdbutil reads
// (the live map's pieces of the first two intervals, blocks 1 and 4097)
// marks every block of the file in use and none past it; every stream is
// listed with its blocks, none on a free-block map block, the last one's
// end read back.
TEST(PdbJudges, PdbutilReadsTheFreeBlockMapOfALargeFile) {
    const std::string pdbutil = PdbUtil();
    if (pdbutil.empty()) VORNA_MISSING_DATA() << "llvm-pdbutil is missing (Debian package llvm)";
    const StreamSet set = LargeStreams();
    const MsfLayout layout(set.streams);
    TempDir dir("pdb-msf-large");
    const std::string path = dir / "large.msf";
    WriteContainer(path, set.streams);

    const RunResult fpm = RunProgram(pdbutil, {"bytes", "--fpm", path}, "");
    ASSERT_EQ(fpm.status, 0) << fpm.err;
    const ByteString map = DumpedBytes(fpm.out);
    ASSERT_GE(map.size() * 8, layout.BlockCount()) << fpm.out.substr(0, 2000);
    for (std::size_t block = 0; block < map.size() * 8; ++block) {
        const bool free = (map[block / 8] >> (block % 8)) & 1;
        if (free != (block >= layout.BlockCount())) {
            ADD_FAILURE() << "block " << block << (free ? " free" : " in use") << " of "
                          << layout.BlockCount();
            break;
        }
    }

    ExpectListedAsWritten(pdbutil, path, set.streams);
    const std::size_t last = set.streams.size() - 1, tail = 3 * kBlock + 5;
    const std::size_t start = set.streams[last].size() - tail;
    const RunResult data = RunProgram(
        pdbutil,
        {"bytes",
         "--stream-data=" + std::to_string(last) + ":" + std::to_string(start) + "@" + std::to_string(tail),
         path},
        "");
    ASSERT_EQ(data.status, 0) << data.err;
    EXPECT_TRUE(std::ranges::equal(DumpedBytes(data.out), set.streams[last].subspan(start)));
}

// The publics' address map as llvm-pdbutil lists it ("off = N": where each
// public's record starts, in the map's order).
std::vector<std::uint32_t> ListedAddressMap(const std::string& text) {
    std::vector<std::uint32_t> offsets;
    const std::size_t map = text.find("Address Map");
    if (map == std::string::npos) return offsets;
    std::istringstream lines(text.substr(map));
    std::string line;
    std::getline(lines, line);
    const std::regex entry(R"(^\s*off = (\d+)\s*$)");
    std::smatch m;
    while (std::getline(lines, line) && std::regex_search(line, m, entry))
        offsets.push_back(std::stoul(m[1]));
    return offsets;
}

// The address map orders the publics by section, offset and name, ties
// kept in table order: for publics in address order but for names at one
// address (what a MAP gives), and for publics in no order at all.  Each
// record of a one-letter public takes 16 bytes, in table order.
TEST(PdbJudges, PublicsAddressMapIsByAddressThenName) {
    const std::string pdbutil = PdbUtil();
    if (pdbutil.empty()) VORNA_MISSING_DATA() << "llvm-pdbutil is missing (Debian package llvm)";
    struct Case {
        const char* name;
        std::vector<PdbPublic> publics;
        std::vector<std::uint32_t> expected;  // record offsets, in the map's order
    };
    const std::vector<Case> cases = {
        {"by address, names at one address not",
         {{"z", 1, 0x10, true},
          {"y", 1, 0x10, true},
          {"x", 1, 0x30, true},
          {"y", 1, 0x30, true},
          {"a", 1, 0x30, true}},
         {16, 0, 64, 32, 48}},
        {"in no order",
         {{"b", 1, 0x20, true}, {"a", 1, 0x20, true}, {"c", 1, 0x10, true}, {"b", 1, 0x20, true}},
         {32, 16, 0, 48}},
        {"by address already",
         {{"a", 1, 0x10, true}, {"b", 1, 0x10, true}, {"a", 1, 0x20, true}},
         {0, 16, 32}},
    };
    TempDir dir("pdb-address-map");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdbContent content;
        content.machine = 0x14C;
        content.sections.push_back(CodeSection(0x1000));
        content.publics = c.publics;
        const std::string path = dir / "map.pdb";
        const ByteString bytes = PdbFile(content).Bytes();
        WriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const RunResult dump = RunProgram(pdbutil, {"dump", "-publics", "-public-extras", path}, "");
        ASSERT_EQ(dump.status, 0) << dump.err;
        EXPECT_EQ(ListedAddressMap(dump.out), c.expected) << dump.out.substr(0, 3000);
    }
}

TEST(PdbJudges, LargePdbReadsBackWhole) {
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

    TempDir dir("pdb-writer");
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

}  // namespace
}  // namespace vorna::testing
