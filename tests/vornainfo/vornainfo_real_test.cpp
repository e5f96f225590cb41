// vornainfo on real Delphi modules packed by the tool's own entry
// (RunVornaPack): for every public symbol and for line pairs of the MAP file,
// the answer at the symbol's address is the MAP file's own unit, public name
// and line.  MAP files without their module are checked through the same
// lookups on relative addresses.
#include <gtest/gtest.h>

#include <sstream>

#include "vornainfo/InfoReport.h"
#include "tests/vornainfo/InfoTestSupport.h"
#include "tests/support/MissingData.h"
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

// Compares vornainfo's answers with the MAP's for every code public and
// every `lineStep`-th code line (and one byte into it).
AgreementCount ExpectAgreement(const ModuleInfo& inspector, const MapOracle& oracle, bool byVa,
                               std::size_t lineStep) {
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
    for (const auto& [rel, names] : oracle.PublicsByAddress()) {
        check(rel);
        ++count.publics;
    }
    std::size_t i = 0;
    for (const auto& [rel, lines] : oracle.LinesByAddress()) {
        if (i++ % lineStep != 0) continue;
        check(rel);
        check(rel + 1);
        ++count.lines;
    }
    return count;
}

struct RealModule {
    const char* slug;
    const char* exe;
    const char* map;
    const char* base;  // the name the copies get (MAP and module must share it)
};

class RealModules : public ::testing::TestWithParam<RealModule> {};

TEST_P(RealModules, PackedByTheToolAndReadBack) {
    const RealModule& m = GetParam();
    const std::string exe = RealDir(m.slug) + "/" + m.exe, map = RealDir(m.slug) + "/" + m.map;
    if (!fs::exists(exe) || !fs::exists(map)) VORNA_MISSING_DATA() << "test data not present: " << exe;
    TempDir dir;
    std::string module = CopyModule(dir, exe, map, m.base);
    std::ostringstream out;
    ASSERT_EQ(RunVornaPack({module}, out), 0);
    EXPECT_EQ(out.str(), "");

    MapOracle oracle(dir / (std::string(m.base) + ".map"));
    for (bool cache : {true, false}) {
        SCOPED_TRACE(cache ? "cached" : "walking");
        auto inspector = ModuleInfo::FromFile(module, cache);
        const ModuleSummary& s = inspector->Summary();
        ASSERT_EQ(s.failure, InspectFailure::None) << s.failureMessage;
        EXPECT_EQ(s.containerTag, "UCL");
        EXPECT_EQ(s.storedModuleName, m.base);
        EXPECT_TRUE(s.moduleNameMatches);
        EXPECT_TRUE(s.debugData.checksumStamped);
        EXPECT_GT(s.debugData.procedures.entries, 1000u);
        EXPECT_GT(s.debugData.lines.entries, 100u);
        AgreementCount count = ExpectAgreement(*inspector, oracle, true, cache ? 1 : 7);
        EXPECT_GT(count.publics, 1000u);
        EXPECT_GT(count.lines, 50u);
        EXPECT_LT(count.outsideUnits, count.publics / 100 + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Delphi, RealModules,
                         ::testing::Values(RealModule{"bratpidd-circuit-calculator", "Project1.exe", "Project1.map", "Project1"},
                                           RealModule{"zweig1971-kickerflash", "KickerFlash.exe", "Project1.map", "KickerFlash"}),
                         [](const auto& info) { return std::string(info.param.base); });

// MAP files whose module is missing (or is another build): their data go
// into a real Delphi module of the set (any module carries any data), and
// lookups by relative address are compared.
class RealMaps : public ::testing::TestWithParam<const char*> {};

TEST_P(RealMaps, LookupsAgreeWithTheMapFile) {
    const std::string map = RealDir(GetParam());
    if (!fs::exists(map)) VORNA_MISSING_DATA() << "test data not present: " << map;
    const std::string host = RealDir("bratpidd-circuit-calculator/Project1.exe");
    if (!fs::exists(host)) VORNA_MISSING_DATA() << "test data not present: " << host;
    TempDir dir;
    std::string exe = CopyModule(dir, host, map, "module");
    EmbedContainer(exe, CompressString(DebugDataOfMap(dir / "module.map"), VornaScrambleBase, cfUCL));
    MapOracle oracle(dir / "module.map");
    auto inspector = ModuleInfo::FromFile(exe);
    ASSERT_EQ(inspector->Summary().failure, InspectFailure::None) << inspector->Summary().failureMessage;
    AgreementCount count = ExpectAgreement(*inspector, oracle, false, 1);
    EXPECT_GT(count.publics, 1000u);
    EXPECT_GT(count.lines, 100u);
    EXPECT_LT(count.outsideUnits, count.publics / 100 + 1);
}

INSTANTIATE_TEST_SUITE_P(Delphi, RealMaps,
                         ::testing::Values("jason2018-bdbdelphi/Project1.map", "erwan2212-libvdi/Project1.map",
                                           "bravesoftdz-getoddsdata/cefclient.map"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('-'));
                         });

}  // namespace
}  // namespace vorna
