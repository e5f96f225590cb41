// vornainfo on real Delphi modules packed by the tool's own entry
// (RunVornaPack): for every public symbol and for line pairs of the MAP file,
// the answer at the symbol's address is the MAP file's own unit, public name
// and line.  MAP files without their module are checked through the same
// lookups on relative addresses.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "vornainfo/InfoReport.h"
#include "tests/vornainfo/InfoTestSupport.h"
#include "tests/platform/pe/RewriteChecks.h"
#include "tests/support/MissingData.h"
#include "tests/support/RealMaps.h"
#include "vornainfo/ModuleInfo.h"
#include "tool/UVORNA.h"

namespace vorna {
namespace {

using namespace vornainfo_testing;

struct AgreementCount {
    std::size_t publics = 0;
    std::size_t lines = 0;
    std::size_t outsideUnits = 0;
};

// Compares vornainfo's answers with the MAP's for every `step`-th code
// public and code line (and one byte into the line).
AgreementCount ExpectAgreement(const ModuleInfo& inspector, const MapOracle& oracle, bool byVa,
                               std::size_t step) {
    AgreementCount count;
    const std::uint64_t base = inspector.Summary().imageBase;
    auto check = [&](std::uint32_t rel) {
        MapAnswer expected = oracle.At(rel);
        if (!expected.inUnit) {
            ++count.outsideUnits;
            return;
        }
        AddressAnswer got = byVa ? inspector.LookUp(static_cast<std::uint32_t>(base + 0x1000 + rel), false)
                                 : inspector.LookUpRelative(rel);
        SCOPED_TRACE(FormatAnswerText(got));
        EXPECT_EQ(got.relative, rel);
        EXPECT_TRUE(got.inCode);
        EXPECT_EQ(Fold(got.unit), expected.unit);
        EXPECT_TRUE(expected.procedures.contains(Fold(got.procedure)))
            << "expected one of " << ::testing::PrintToString(expected.procedures);
        if (!got.procedure.empty()) {
            EXPECT_EQ(got.procedureOffset, expected.procedureOffset);
        }
        EXPECT_TRUE(expected.lines.contains(got.line)) << ::testing::PrintToString(expected.lines);
        if (got.line != 0) {
            EXPECT_EQ(got.lineOffset, expected.lineOffset);
        }
        EXPECT_EQ(Fold(got.sourceFile), expected.sourceFile);
        EXPECT_EQ(got.error, "");
    };
    std::size_t i = 0;
    for (const auto& [rel, names] : oracle.PublicsByAddress()) {
        if (i++ % step != 0) continue;
        check(rel);
        ++count.publics;
    }
    i = 0;
    for (const auto& [rel, lines] : oracle.LinesByAddress()) {
        if (i++ % step != 0) continue;
        check(rel);
        check(rel + 1);
        ++count.lines;
    }
    return count;
}

// A test name made of the data's folder and file: letters, digits and '_'.
std::string InstanceName(const fs::path& file) {
    std::string name = file.parent_path().filename().string() + "_" + file.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Every module of the real data with its MAP file, packed by the tool's own
// entry: the module is rewritten faithfully around the packed data that the
// conversion and packing make of the MAP, and vornainfo's answers agree with
// the MAP file.
class RealModules : public ::testing::TestWithParam<testing::RealModuleWithMap> {
public:
    static std::vector<testing::RealModuleWithMap> Rows() {
        auto rows = testing::RealModulesWithMaps();
        if (rows.empty()) rows.push_back({});  // reported as missing data
        return rows;
    }
};

TEST_P(RealModules, PackedByTheToolAndReadBack) {
    const testing::RealModuleWithMap& m = GetParam();
    if (m.module.empty())
        VORNA_MISSING_DATA() << "no real module with its MAP file under " << testing::RealMapFolder();
    const std::string base = m.module.stem().string();
    TempDir dir;
    const std::string module = CopyModule(dir, m.module.string(), m.map.string(), base);
    const ByteString before = ReadBytes(module);
    // The packed data the run must embed, made apart from it from a copy of
    // the MAP file of the same name.
    fs::create_directory(dir / "expected");
    fs::copy_file(m.map, dir / ("expected/" + base + ".map"));
    const ByteString payload =
        CompressString(DebugDataOfMap(dir / ("expected/" + base + ".map")), VornaScrambleBase, cfUCL);

    std::ostringstream out;
    ASSERT_EQ(RunVornaPack({module}, out), 0);
    EXPECT_EQ(out.str(), "");
    fixtures::ExpectFaithfulEmbedding(before, ReadBytes(module), payload);

    MapOracle oracle(dir / (base + ".map"));
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cached" : "walking");
        auto inspector = ModuleInfo::FromFile(module, cache);
        const ModuleSummary& s = inspector->Summary();
        ASSERT_EQ(s.failure, InspectFailure::None) << s.failureMessage;
        EXPECT_EQ(s.containerTag, "UCL");
        EXPECT_EQ(s.storedModuleName, base);
        EXPECT_TRUE(s.moduleNameMatches);
        EXPECT_TRUE(s.debugData.checksumStamped);
        EXPECT_TRUE(s.lookupsPossible);
        EXPECT_GT(s.debugData.procedures.entries, 0u);
        EXPECT_GT(s.debugData.lines.entries, 0u);
        // Without the cache every lookup walks the tables: some 2,000
        // addresses spread over the module show it answers the same.
        const std::size_t all = oracle.PublicsByAddress().size() + oracle.LinesByAddress().size();
        AgreementCount count = ExpectAgreement(*inspector, oracle, true, cache ? 1 : 1 + all / 2000);
        EXPECT_GT(count.publics, 0u);
        EXPECT_GT(count.lines, 0u);
        EXPECT_LT(count.outsideUnits, count.publics / 100 + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Delphi, RealModules, ::testing::ValuesIn(RealModules::Rows()), [](const auto& info) {
    return info.param.module.empty() ? std::string("missing") : InstanceName(info.param.module);
});

// MAP files whose module is missing (or is another build): their data go
// into a real Delphi module of the set (any module carries any data), and
// lookups by relative address are compared.
class RealMaps : public ::testing::TestWithParam<fs::path> {
public:
    static std::vector<fs::path> Rows() {
        auto rows = testing::RealMapsWithoutModule(testing::RealModulesWithMaps());
        if (rows.empty()) rows.push_back({});  // reported as missing data
        return rows;
    }
};

TEST_P(RealMaps, LookupsAgreeWithTheMapFile) {
    const fs::path& map = GetParam();
    if (map.empty())
        VORNA_MISSING_DATA() << "no real MAP file without its module under " << testing::RealMapFolder();
    const std::string host = RealDir("bratpidd-circuit-calculator/Project1.exe");
    if (!fs::exists(host)) VORNA_MISSING_DATA() << "test data not present: " << host;
    TempDir dir;
    std::string exe = CopyModule(dir, host, map.string(), "module");
    EmbedContainer(exe, CompressString(DebugDataOfMap(dir / "module.map"), VornaScrambleBase, cfUCL));
    MapOracle oracle(dir / "module.map");
    auto inspector = ModuleInfo::FromFile(exe);
    ASSERT_EQ(inspector->Summary().failure, InspectFailure::None) << inspector->Summary().failureMessage;
    AgreementCount count = ExpectAgreement(*inspector, oracle, false, 1);
    EXPECT_GT(count.publics, 0u);
    EXPECT_GT(count.lines, 0u);
    EXPECT_LT(count.outsideUnits, count.publics / 100 + 1);
}

INSTANTIATE_TEST_SUITE_P(Delphi, RealMaps, ::testing::ValuesIn(RealMaps::Rows()), [](const auto& info) {
    return info.param.empty() ? std::string("missing") : InstanceName(info.param);
});

// MAP files of the same vendor's C++ linker, handed to the tool as users do:
// the run succeeds and embeds what the MAP yields, and vornainfo then tells
// what the data can answer.  A segments-only MAP (the C++ linker's default),
// or one whose code class is 12 bytes long, leaves no unit, and the summary
// says that no lookup is possible; a full C++Builder 6 MAP gives its object
// paths as unit names, cut at the first space as every MAP word is, and no
// line (it has no line-number blocks).  Modules missing from the data are
// stood in for by a real Delphi module.
struct CppMapRow {
    const char* slug;
    std::size_t units, sources, procedures, lines;
    const char* lookups;     // the summary's "lookups" line, or none
    std::uint32_t probeRva;  // an address in the code, and its answer
    const char* probeAnswer;
};

void PrintTo(const CppMapRow& row, std::ostream* os) { *os << row.slug; }

class CppLinkerMaps : public ::testing::TestWithParam<CppMapRow> {};

TEST_P(CppLinkerMaps, PackedAndReadBack) {
    const CppMapRow& row = GetParam();
    const fs::path folder = fs::path(VORNA_TESTDATA_DIR) / "cbuilder" / row.slug;
    if (!fs::is_directory(folder)) VORNA_MISSING_DATA() << "test data not present: " << folder;
    const fs::path own = folder / "Project1.exe";
    const std::string exe =
        fs::exists(own) ? own.string() : RealDir("bratpidd-circuit-calculator/Project1.exe");
    TempDir dir;
    const std::string module = CopyModule(dir, exe, (folder / "Project1.map").string(), "Project1");
    const ByteString before = ReadBytes(module);
    std::ostringstream out;
    ASSERT_EQ(RunVornaPack({module}, out), 0);
    EXPECT_FALSE(fs::exists(dir / "Project1.jdbg"));
    EXPECT_FALSE(fs::exists(dir / "Project1.vorna"));

    auto inspector = ModuleInfo::FromFile(module);
    const ModuleSummary& s = inspector->Summary();
    ASSERT_EQ(s.failure, InspectFailure::None) << s.failureMessage;
    EXPECT_EQ(s.debugData.units.entries, row.units);
    EXPECT_EQ(s.debugData.sources.entries, row.sources);
    EXPECT_EQ(s.debugData.procedures.entries, row.procedures);
    EXPECT_EQ(s.debugData.lines.entries, row.lines);
    EXPECT_EQ(s.lookupsPossible, row.lookups == nullptr);
    const std::string summary = FormatSummaryText(s);
    const std::size_t at = summary.find("lookups ");
    if (row.lookups) {
        ASSERT_NE(at, std::string::npos) << summary;
        EXPECT_EQ(summary.substr(summary.find_first_not_of(' ', at + 8)), std::string(row.lookups) + "\n");
    } else {
        EXPECT_EQ(at, std::string::npos) << summary;
    }
    EXPECT_EQ(FormatAnswerText(inspector->LookUp(row.probeRva, true)), row.probeAnswer);

    // The run rewrote the module around the packed data, as for a Pascal MAP.
    fs::create_directory(dir / "expected");
    fs::copy_file(folder / "Project1.map", dir / "expected/Project1.map");
    fixtures::ExpectFaithfulEmbedding(
        before, ReadBytes(module),
        CompressString(DebugDataOfMap(dir / "expected/Project1.map"), VornaScrambleBase, cfUCL));
}

constexpr const char* kNoUnit = "none possible: the debug data hold no unit";

INSTANTIATE_TEST_SUITE_P(CBuilder, CppLinkerMaps,
                         ::testing::Values(CppMapRow{"marcosfabiomartins-questao1-win64", 0, 0, 0, 0, kNoUnit,
                                                     0x1000, "0x00001000 ?? ?? ??:0"},
                                           CppMapRow{"parkseeyoung-autoupdate-bcb", 0, 0, 0, 0, kNoUnit,
                                                     0x1C08, "0x00001C08 ?? ?? ??:0"},
                                           CppMapRow{"sonaric-fuzzy-logic", 0, 0, 0, 0, kNoUnit, 0x1000,
                                                     "0x00001000 ?? ?? ??:0"},
                                           CppMapRow{"wanggang-calid-pc", 351, 0, 15355, 0, nullptr, 0x1C08,
                                                     "0x00001C08 C:\\PROGRAM @Sysinit@VclExit$qv+0x18 ??:0"}),
                         [](const auto& info) {
                             std::string name = info.param.slug;
                             return name.substr(0, name.find('-'));
                         });

}  // namespace
}  // namespace vorna
