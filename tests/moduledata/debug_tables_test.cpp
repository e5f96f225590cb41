// ReadDebugTables: the JDBG data expanded into the tables a converter needs,
// keeping the reader's rules (entries sorted by address, the last of equal
// addresses still last), procedure names as vornainfo prints them, names
// decoded to UTF-8 and kept in the tables' own arena, and data that fail a
// validity test refused.
#include <gtest/gtest.h>

#include "debuginfo/BinDebugFormat.h"
#include "moduledata/DebugTables.h"
#include "platform/Errors.h"
#include "tests/debuginfo/DebugDataSamples.h"

namespace vorna::testing {
namespace {

std::vector<std::pair<std::uint32_t, std::string>> Named(const std::vector<DebugTableEntry>& table) {
    std::vector<std::pair<std::uint32_t, std::string>> out;
    for (const auto& e : table) out.emplace_back(e.relative, std::string(e.name));
    return out;
}
using NamedList = std::vector<std::pair<std::uint32_t, std::string>>;

ByteString Stamped(ByteString data) {
    StampChecksum(data);
    return data;
}

// (A name of identifier characters alone is stored packed, one that is not
// as UTF-8: the source paths and the module name here.)
TEST(ReadDebugTables, NamesDecodedAndProceduresJoinedAsVornainfoPrintsThem) {
    testing::DebugTables t;
    t.units = {{0x0, u"System"}, {0x400, u"Unit2"}};
    t.sources = {{0x10, u"System.pas"}, {0x400, u"C:\\Src\\\u00DCber.pas"}};
    t.procs = {{0x10, u"System", u"Move"},
               {0x400, u"Unit2", u"TForm1.Button1Click"},
               {0x420, u"Unit2", u""},
               {0x430, u"", u"Orphan"}};
    t.lines = {{0x10, 12}, {0x400, 7}, {0x404, 8}};
    const vorna::DebugTables tables = ReadDebugTables(Stamped(WriteDebugData(u"Pr\u00FCf-Tool", t)));
    EXPECT_EQ(tables.moduleName,
              "Pr\xC3\xBC"
              "f-Tool");
    EXPECT_EQ(Named(tables.units), (NamedList{{0x0, "System"}, {0x400, "Unit2"}}));
    EXPECT_EQ(Named(tables.sources), (NamedList{{0x10, "System.pas"},
                                                {0x400,
                                                 "C:\\Src\\\xC3\x9C"
                                                 "ber.pas"}}));
    // "unit.rest"; the unit alone when the second part is empty; nothing
    // without a unit.
    EXPECT_EQ(
        Named(tables.procedures),
        (NamedList{
            {0x10, "System.Move"}, {0x400, "Unit2.TForm1.Button1Click"}, {0x420, "Unit2"}, {0x430, ""}}));
    ASSERT_EQ(tables.lines.size(), 3u);
    EXPECT_EQ(tables.lines[2].relative, 0x404u);
    EXPECT_EQ(tables.lines[2].line, 8);
}

// The names are views into the tables' own arena: they stay valid when the
// tables move (as they do out of the function and into a converter).
TEST(ReadDebugTables, NamesLiveAsLongAsTheTablesWhereverTheyMove) {
    testing::DebugTables t;
    std::vector<std::u16string> units(2000), procs(2000);
    for (std::uint32_t i = 0; i < 2000; ++i) {
        units[i] =
            u"Unit" + std::u16string(4, char16_t(u'A' + i % 26)) + std::u16string(1, char16_t(u'0' + i % 10));
        procs[i] = u"Procedure" + std::u16string(40, char16_t(u'a' + i % 26)) +
                   std::u16string(1, char16_t(u'0' + i / 26 % 10));
        t.units.push_back({i * 0x100, units[i]});
        t.procs.push_back({i * 0x100, units[i], procs[i]});
    }
    vorna::DebugTables moved = ReadDebugTables(Stamped(WriteDebugData(u"M", t)));
    const vorna::DebugTables tables = std::move(moved);
    ASSERT_EQ(tables.procedures.size(), 2000u);
    for (std::uint32_t i = 0; i < 2000; i += 97) {
        const std::string unit(units[i].begin(), units[i].end()), proc(procs[i].begin(), procs[i].end());
        EXPECT_EQ(tables.units[i].name, unit);
        EXPECT_EQ(tables.procedures[i].name, unit + "." + proc);
    }
}

// Data from elsewhere need not be sorted: each table comes back sorted by
// address, and entries at one address keep their order (the last one still
// wins a lookup, as in the reader).
TEST(ReadDebugTables, EntriesSortedByAddressEqualOnesInTableOrder) {
    testing::DebugTables t;
    t.units = {{0x200, u"B"}, {0x0, u"A"}, {0x200, u"C"}};
    t.procs = {
        {0x300, u"B", u"Late"}, {0x210, u"B", u"First"}, {0x210, u"B", u"Second"}, {0x10, u"A", u"Early"}};
    t.lines = {{0x30, 3}, {0x10, 1}, {0x30, 4}, {0x20, 2}};
    const vorna::DebugTables tables = ReadDebugTables(Stamped(WriteDebugData(u"M", t)));
    EXPECT_EQ(Named(tables.units), (NamedList{{0x0, "A"}, {0x200, "B"}, {0x200, "C"}}));
    EXPECT_EQ(Named(tables.procedures),
              (NamedList{{0x10, "A.Early"}, {0x210, "B.First"}, {0x210, "B.Second"}, {0x300, "B.Late"}}));
    std::vector<std::pair<std::uint32_t, std::int32_t>> lines;
    for (const auto& l : tables.lines) lines.emplace_back(l.relative, l.line);
    EXPECT_EQ(lines, (std::vector<std::pair<std::uint32_t, std::int32_t>>{
                         {0x10, 1}, {0x20, 2}, {0x30, 3}, {0x30, 4}}));
}

TEST(ReadDebugTables, DataThatFailAValidityTestAreRefused) {
    const ByteString good = Stamped(WorkedExampleBytes());
    ASSERT_NO_THROW(ReadDebugTables(good));
    ByteString badSignature = good;
    badSignature[0] = 'X';
    ByteString badChecksum = good;
    badChecksum[40] ^= 1;
    ByteString cut(good.begin(), good.begin() + 20);
    ByteString notWords = good;
    notWords.push_back(0);
    for (const ByteString& bad : {ByteString{}, badSignature, badChecksum, cut, notWords})
        EXPECT_THROW(ReadDebugTables(bad), Exception) << bad.size() << " bytes";
}

}  // namespace
}  // namespace vorna::testing
