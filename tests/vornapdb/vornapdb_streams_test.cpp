// The PDB's index structures as LLVM's reader checks them: the type
// streams' hash values (llvm-pdbutil computes its own and names any that
// differ) and index offsets (one at least per 8 KB of records, each at a
// record's start), the build information naming each unit's file, and a
// PDB of nothing at all (no units, no publics), whose empty tables
// llvm-pdbutil reads like any others.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "VornaPdbTestSupport.h"
#include "pdb/PdbWriter.h"
#include "tests/pdb/PdbSamples.h"
#include "platform/StringArena.h"

namespace vorna::testing {
namespace {

// `units` units of one procedure each, every one naming its own file.
PdbContent ManyUnits(StringArena& names, std::size_t units) {
    PdbContent c;
    c.machine = 0x14C;
    c.sections.push_back(CodeSection(0x100000));
    for (std::size_t u = 0; u < units; ++u) {
        PdbModule m;
        const std::string unit = "Vcl.Some.Longer.Unit.Name" + std::to_string(u);
        m.name = names.Add(unit);
        m.files = {names.Add(unit + ".inc"), names.Add(unit + ".pas")};
        m.sourceFile = 1;
        const auto at = static_cast<std::uint32_t>(16 * u);
        m.procedures.push_back({names.Add(unit + ".Run"), 1, at, 16});
        m.ranges.push_back({1, at, 16});
        c.modules.push_back(std::move(m));
    }
    return c;
}

std::string Dump(const std::string& tool, const PdbFile& pdb, const std::vector<std::string>& what) {
    TempDir dir("vornapdb-streams");
    const ByteString bytes = pdb.Bytes();
    WriteFile(dir / "t.pdb", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<std::string> args{"dump"};
    args.insert(args.end(), what.begin(), what.end());
    args.push_back(dir / "t.pdb");
    const RunResult run = RunProgram(tool, args, "");
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
    EXPECT_EQ(run.err, "");
    return run.out;
}

std::string PdbUtil() {
    const std::string tool = FindTool({"llvm-pdbutil", "llvm-pdbutil-14"});
    if (tool.empty()) ADD_FAILURE() << "llvm-pdbutil is missing (Debian package llvm)";
    return tool;
}

TEST(PdbStreamsTest, TypeHashesAndIndexOffsetsAreTheOnesReadersExpect) {
    const std::string pdbutil = PdbUtil();
    if (pdbutil.empty()) return;
    StringArena names;
    // 3,000 units: about 150 KB of IPI records, so index offsets in many 8 KB pieces.
    const PdbContent content = ManyUnits(names, 3000);
    const PdbFile pdb(content);
    const std::string out = Dump(pdbutil, pdb, {"-types", "-type-extras", "-ids", "-id-extras"});
    EXPECT_EQ(out.find("our hash"), std::string::npos) << "a hash value differs from llvm-pdbutil's";
    EXPECT_NE(out.find("Showing 6,003 records"), std::string::npos)
        << "three shared strings, two records per unit";

    // Every record's start, by type index, as llvm-pdbutil lists them.
    std::map<std::uint32_t, std::uint32_t> startOf;  // index -> offset
    {
        const std::size_t ipi = out.find("Types (IPI Stream)");
        ASSERT_NE(ipi, std::string::npos);
        std::istringstream lines(out.substr(ipi));
        const std::regex record(R"(^\s+0x([0-9A-F]+) \| LF_\w+ \[size = (\d+))");
        std::uint32_t offset = 0;
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, record)) {
                startOf[std::stoul(m[1], nullptr, 16)] = offset;
                offset += std::stoul(m[2]);
            }
        ASSERT_EQ(startOf.size(), 6003u);
    }
    // The IPI's index offsets (the second "Type Index Offsets" list).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
    {
        std::size_t at = out.find("Type Index Offsets:");
        at = out.find("Type Index Offsets:", at + 1);
        ASSERT_NE(at, std::string::npos);
        std::istringstream lines(out.substr(at));
        const std::regex entry(R"(TI: 0x([0-9A-F]+), Offset: (\d+))");
        std::smatch m;
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line) && std::regex_search(line, m, entry))
            offsets.emplace_back(std::stoul(m[1], nullptr, 16), std::stoul(m[2]));
    }
    ASSERT_GE(offsets.size(), 18u);
    EXPECT_EQ(offsets.front(), std::make_pair(0x1000u, 0u));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        ASSERT_TRUE(startOf.count(offsets[i].first)) << "no record " << offsets[i].first;
        EXPECT_EQ(startOf[offsets[i].first], offsets[i].second) << "not a record's start";
        if (i > 0) {
            EXPECT_LE(offsets[i].second - offsets[i - 1].second, 8192u + 64u);
        }
    }

    // Each unit's build information names its own source file.
    EXPECT_NE(out.find("`Vcl.Some.Longer.Unit.Name2999.pas`"), std::string::npos);
    EXPECT_EQ(out.find("`Vcl.Some.Longer.Unit.Name2999.inc`"), std::string::npos);
}

TEST(PdbStreamsTest, APdbOfNothingReadsBackWhole) {
    const std::string pdbutil = PdbUtil();
    if (pdbutil.empty()) return;
    PdbContent nothing;
    nothing.machine = 0x14C;
    nothing.sections.push_back(CodeSection(0x100000));
    const std::string out = Dump(pdbutil, PdbFile(nothing), {"-all"});
    EXPECT_NE(out.find("Public Symbols"), std::string::npos);
    EXPECT_EQ(out.find("rror"), std::string::npos) << out.substr(0, 4000);
}

}  // namespace
}  // namespace vorna::testing
