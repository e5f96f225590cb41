// The debug data reader: validation, lookups (walked and cached), and its
// behaviour on malformed data.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "debuginfo/BinDebugScanner.h"
#include "tests/debuginfo/DebugDataSamples.h"
#include "platform/Errors.h"

namespace vorna {
namespace {

// FindUnitStart returns this when no unit covers the address or the block is invalid. The largest
// 32-bit value is used because 0 is a real unit start in the worked example.
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// Takes its argument by value, so the caller's block keeps its old checksum bytes and can be
// damaged and stamped again.
ByteString Stamped(ByteString data) {
    StampChecksum(data);
    return data;
}

ByteString StampedExample() { return Stamped(testing::WorkedExampleBytes()); }

struct Expected {
    std::uint32_t addr;
    std::uint32_t unitStart;
    std::u16string unit;
    std::u16string proc;
    std::uint32_t procOffset;
    std::int32_t line;
    std::uint32_t lineOffset;
    std::u16string source;
};

// Runs the same rows through a walking and a caching reader, so it fits only addresses for which
// both modes owe the same answer. Where they differ, the test has to query two readers itself.
void CheckLookups(const ByteString& data, const std::vector<Expected>& rows) {
    for (bool cached : {false, true}) {
        TBinDebugScanner reader(data, cached);
        // A failed ASSERT returns from this helper only; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(reader.IsValid());
        for (const auto& r : rows) {
            SCOPED_TRACE(::testing::Message()
                         << "addr 0x" << std::hex << r.addr << (cached ? " cached" : " walked"));
            EXPECT_EQ(reader.FindUnitStart(r.addr), r.unitStart);
            EXPECT_EQ(reader.FindUnitName(r.addr), r.unit);
            // 77 is no expected offset in the tables here, so a lookup that misses without writing
            // 0 to the offset shows up as a failure.
            std::uint32_t offset = 77;
            EXPECT_EQ(reader.FindProcName(r.addr, offset), r.proc);
            EXPECT_EQ(offset, r.procOffset);
            offset = 77;
            EXPECT_EQ(reader.FindLineNumber(r.addr, offset), r.line);
            EXPECT_EQ(offset, r.lineOffset);
            EXPECT_EQ(reader.FindSourceName(r.addr), r.source);
        }
    }
}

TEST(BinDebugScanner, WorkedExampleLookups) {
    const ByteString data = StampedExample();
    TBinDebugScanner reader(data, false);
    ASSERT_TRUE(reader.IsValid());
    EXPECT_EQ(reader.StoredModuleName(), u"Project1");
    // The last source block is found also where the end marker ends the walk.
    CheckLookups(data,
                 {
                     {0x00, 0, u"Unit1", u"", 0, 0, 0, u""},
                     {0x0F, 0, u"Unit1", u"", 0, 0, 0, u""},
                     {0x10, 0, u"Unit1", u"Unit1.Foo", 0, 12, 0, u"Unit1.pas"},
                     {0x17, 0, u"Unit1", u"Unit1.Foo", 7, 12, 7, u"Unit1.pas"},
                     {0x18, 0, u"Unit1", u"Unit1.Foo", 8, 13, 0, u"Unit1.pas"},
                     {0x1F, 0, u"Unit1", u"Unit1.Foo", 15, 13, 7, u"Unit1.pas"},
                     {0x20, 0, u"Unit1", u"Unit1.TForm1.Bar", 0, 20, 0, u"Unit1.pas"},
                     {0x1000, 0, u"Unit1", u"Unit1.TForm1.Bar", 0xFE0, 20, 0xFE0, u"Unit1.pas"},
                     {0xFFFFFFFF, 0, u"Unit1", u"Unit1.TForm1.Bar", 0xFFFFFFDF, 20, 0xFFFFFFDF, u"Unit1.pas"},
                 });
}

// Two units; the second has no procedures, lines or sources of its own.
ByteString TwoUnits(bool stamp = true) {
    // Unit A starts at 0x100 but its first entries are at 0x110, which leaves a gap where a unit
    // is known and nothing else. The unstamped form serves the damage tests, which change bytes
    // first and stamp afterwards.
    const ByteString data =
        testing::WriteDebugData(u"Mod", {.units = {{0x100, u"A"}, {0x200, u"B"}},
                                         .sources = {{0x110, u"a.pas"}},
                                         .procs = {{0x110, u"A", u"P"}, {0x120, u"A", u"Q"}},
                                         .lines = {{0x110, 5}, {0x120, 9}}});
    return stamp ? Stamped(data) : data;
}

// Below 0x100 no unit is found, so the later lookups have nothing to report either. Addresses in
// unit B are kept out of the shared rows because the two modes answer differently there; they are
// queried one by one further down.
TEST(BinDebugScanner, AddressesOutsideEveryUnitOrEntry) {
    const ByteString data = TwoUnits();
    CheckLookups(data, {
                           {0x00, kNone, u"", u"", 0, 0, 0, u""},
                           {0xFF, kNone, u"", u"", 0, 0, 0, u""},
                           {0x100, 0x100, u"A", u"", 0, 0, 0, u""},
                           {0x110, 0x100, u"A", u"A.P", 0, 5, 0, u"a.pas"},
                           {0x1FF, 0x100, u"A", u"A.Q", 0xDF, 9, 0xDF, u"a.pas"},
                       });
    // In unit B, which has nothing of its own: the walks that end at the
    // marker still answer for procedures and lines, the cached arrays and the
    // source walk compare with the unit's start and do not.
    TBinDebugScanner walked(data, false);
    TBinDebugScanner cached(data, true);
    std::uint32_t offset = 0;
    EXPECT_EQ(walked.FindUnitName(0x250), u"B");
    EXPECT_EQ(walked.FindProcName(0x250, offset), u"A.Q");
    EXPECT_EQ(offset, 0x130u);
    EXPECT_EQ(walked.FindLineNumber(0x250, offset), 9);
    EXPECT_EQ(offset, 0x130u);
    EXPECT_EQ(walked.FindSourceName(0x250), u"");
    EXPECT_EQ(cached.FindProcName(0x250, offset), u"");
    // The previous lookup left 0x130 here, so this also shows that a cached miss resets the
    // offset.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(cached.FindLineNumber(0x250, offset), 0);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(cached.FindSourceName(0x250), u"");
}

// The counterpart to the unit B case above: here the walk stops at the entry at 0x300 instead of
// at the end marker. For 0x2FF the last entry not above it is at 0x100, below the start of unit B
// at 0x200, so both modes refuse it and the shared rows can be used.
TEST(BinDebugScanner, AnEntryAboveTheAddressEndsTheWalkInAnotherUnit) {
    // Unit B's address lies between procedures of unit A and unit C: the
    // entry found below it belongs to A and is no answer.
    const ByteString data =
        Stamped(testing::WriteDebugData(u"M", {.units = {{0x100, u"A"}, {0x200, u"B"}, {0x300, u"C"}},
                                               .sources = {{0x100, u"a.pas"}, {0x300, u"c.pas"}},
                                               .procs = {{0x100, u"A", u"X"}, {0x300, u"C", u"Y"}},
                                               .lines = {{0x100, 1}, {0x300, 2}}}));
    CheckLookups(data, {
                           {0x1FF, 0x100, u"A", u"A.X", 0xFF, 1, 0xFF, u"a.pas"},
                           {0x200, 0x200, u"B", u"", 0, 0, 0, u""},
                           {0x2FF, 0x200, u"B", u"", 0, 0, 0, u""},
                           {0x300, 0x300, u"C", u"C.Y", 0, 2, 0, u"c.pas"},
                           {0x400, 0x300, u"C", u"C.Y", 0x100, 2, 0x100, u"c.pas"},
                       });
}

TEST(BinDebugScanner, FallingColumnsAndEqualAddresses) {
    // Line numbers fall (five-byte differences); several entries share an
    // address, the last of them answers.
    const ByteString data = Stamped(testing::WriteDebugData(
        u"M", {.units = {{0x10, u"U"}},
               .sources = {},
               .procs = {{0x20, u"U", u"First"},
                         {0x20, u"U", u"Second"},
                         {0x30, u"", u"NoFirstPart"},  // no unit part: reference 0
                         {0x40, u"Solo", u""}},
               .lines = {{0x20, 900}, {0x20, 3}, {0x24, 2}, {0x28, 0x7FFFFFFF}, {0x2C, 1}}}));
    CheckLookups(data, {
                           {0x20, 0x10, u"U", u"U.Second", 0, 3, 0, u""},
                           {0x25, 0x10, u"U", u"U.Second", 5, 2, 1, u""},
                           {0x28, 0x10, u"U", u"U.Second", 8, 0x7FFFFFFF, 0, u""},
                           {0x2C, 0x10, u"U", u"U.Second", 12, 1, 0, u""},
                           {0x31, 0x10, u"U", u"", 1, 1, 5, u""},
                           {0x40, 0x10, u"U", u"Solo", 0, 1, 0x14, u""},
                       });
}

// Each row is meant to fail for one reason, so a block damaged elsewhere is either left unstamped
// or has its flag cleared, which keeps the checksum out of the verdict. Bytes 29 to 32 hold the
// sum and byte 33 the flag that says whether it counts.
TEST(BinDebugScanner, Validation) {
    const ByteString good = StampedExample();
    struct Row {
        const char* what;
        ByteString data;
        bool valid;
    };
    std::vector<Row> rows;
    rows.push_back({"stamped example", good, true});
    ByteString unstamped = testing::WorkedExampleBytes();
    rows.push_back({"unstamped, any sum", unstamped, true});
    // The rows hold copies, so changing this block does not alter the row pushed before it.
    unstamped[29] = 0x12;
    unstamped[32] = 0x34;
    rows.push_back({"unstamped, junk in the sum", unstamped, true});
    // Copied after the junk was written, so that setting the flag makes a wrong sum count.
    ByteString flag = unstamped;
    flag[33] = 0x80;
    rows.push_back({"any non-zero flag means stamped", flag, false});
    ByteString flagOff = good;
    flagOff[33] = 0;
    rows.push_back({"flag cleared on stamped data", flagOff, true});
    ByteString sum = good;
    sum[30] ^= 1;
    rows.push_back({"sum changed", sum, false});
    ByteString pad = good;
    pad.push_back(0);
    rows.push_back({"size not a multiple of 4", pad, false});
    // The size goes from 108 to 112, still a multiple of 4, and zero bytes add nothing to the sum.
    // Thus zero padding passes while a single 1 in the same place does not.
    ByteString four = good;
    four.insert(four.end(), {0, 0, 0, 0});
    rows.push_back({"four more bytes break the sum only if non-zero", four, true});
    four.back() = 1;
    rows.push_back({"a non-zero padding byte", four, false});
    // Built from the unstamped example, as is the version row, so that the changed byte is refused
    // for itself and not through the checksum.
    ByteString magic = testing::WorkedExampleBytes();
    magic[3] = 'H';
    rows.push_back({"wrong signature", magic, false});
    ByteString version = testing::WorkedExampleBytes();
    version[4] = 2;
    rows.push_back({"wrong version", version, false});
    rows.push_back({"header alone", ByteString(good.begin(), good.begin() + 34), false});
    // 38 is above the header's 34 bytes but leaves a remainder of 2 when divided by 4. The flag is
    // cleared so that the size is the reason for the refusal.
    ByteString header38(good.begin(), good.begin() + 38);
    header38[33] = 0;
    rows.push_back({"header and four bytes", header38, false});
    // 36 is the smallest size accepted: more than the 34 header bytes and a multiple of 4. The
    // flag must be cleared, because the stored sum was taken over the full block.
    ByteString header36(good.begin(), good.begin() + 36);
    header36[33] = 0;
    rows.push_back({"header and two bytes", header36, true});
    rows.push_back({"empty", ByteString{}, false});
    for (const auto& r : rows) EXPECT_EQ(TBinDebugScanner(r.data, false).IsValid(), r.valid) << r.what;
    // 108 is the example's own size and would pass, so the null pointer has to be what is refused.
    EXPECT_FALSE(TBinDebugScanner(nullptr, 108, false).IsValid());
}

// Fixes the order of the tests as well as their names. Changing byte 0 or 4 of stamped data also
// breaks the sum, yet signature and version are reported, so both must be tested before the
// checksum. Code that reorders the tests changes what the user is told.
TEST(BinDebugScanner, FailedCheckNamesTheTest) {
    const ByteString good = StampedExample();
    auto changed = [&](std::size_t at, std::uint8_t value) {
        ByteString d = good;
        d[at] = value;
        return d;
    };
    ByteString pad = good;
    pad.push_back(0);
    struct Row {
        const char* what;
        ByteString data;
        DebugDataCheck check;
        const char* name;
    };
    const Row rows[] = {
        {"stamped example", good, DebugDataCheck::None, ""},
        {"unstamped", testing::WorkedExampleBytes(), DebugDataCheck::None, ""},
        {"empty", ByteString{}, DebugDataCheck::Size, "size"},
        {"header alone", ByteString(good.begin(), good.begin() + 34), DebugDataCheck::Size, "size"},
        {"not a multiple of 4", pad, DebugDataCheck::Size, "size"},
        {"wrong signature", changed(0, 'j'), DebugDataCheck::Signature, "signature"},
        {"wrong version (before the checksum)", changed(4, 2), DebugDataCheck::Version, "version"},
        {"sum changed", changed(30, good[30] ^ 1), DebugDataCheck::Checksum, "checksum"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(CheckDebugData(r.data), r.check);
        const TBinDebugScanner reader(r.data, false);
        EXPECT_EQ(reader.FailedCheck(), r.check);
        // Validity and the reported check must agree: a reader is valid exactly when no check
        // failed.
        EXPECT_EQ(reader.IsValid(), r.check == DebugDataCheck::None);
        EXPECT_STREQ(DebugDataCheckName(r.check), r.name);
    }
}

// A count carries a flag telling whether the table was read up to its end marker. Damage to one
// table must not spoil the count of another, and a table that starts outside the block counts as
// empty and incomplete, not as empty and whole.
TEST(BinDebugScanner, CountEntries) {
    using Table = TBinDebugScanner::Table;
    const Table tables[] = {Table::Units, Table::Sources, Table::Procedures, Table::Lines};
    const ByteString example = StampedExample();
    // In the order of the tables above: one unit, one source, two procedures and three lines.
    const std::size_t exampleCounts[] = {1, 1, 2, 3};
    const TBinDebugScanner reader(example, true);
    for (int t = 0; t < 4; ++t) {
        const auto count = reader.CountEntries(tables[t]);
        EXPECT_EQ(count.entries, exampleCounts[t]) << t;
        EXPECT_TRUE(count.complete) << t;
    }
    // Lines that start inside the last name run into the end of the block.
    ByteString cut = testing::WorkedExampleBytes();
    // The last name starts at byte 97, so 101 is in the middle of it. From there to the end of the
    // block at 108 no end marker turns up.
    StoreLE32(&cut[17], 101);
    // Without a new stamp the reader would refuse the block, and the counts would say nothing
    // about the tables.
    StampChecksum(cut);
    const TBinDebugScanner damaged(cut, false);
    EXPECT_FALSE(damaged.CountEntries(Table::Lines).complete);
    EXPECT_TRUE(damaged.CountEntries(Table::Units).complete);
    StoreLE32(&cut[5], 500);  // units beyond the block
    StampChecksum(cut);
    const auto beyond = TBinDebugScanner(cut, false).CountEntries(Table::Units);
    EXPECT_EQ(beyond.entries, 0u);
    EXPECT_FALSE(beyond.complete);
}

// The tables' values are read without a bounds check per byte where five
// bytes are left: the same values and positions as DecodeValue for values
// of every length (up to seven bytes, the bits past 31 dropped), at every
// distance from the block's end.
TEST(BinDebugScanner, TableValuesDecodeAsDecodeValue) {
    // The fixed seed gives the same byte strings in each run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 20000; ++round) {
        ByteString bytes(1 + random() % 12);
        for (auto& b : bytes) {
            const unsigned kind = random() % 4;  // mostly ends of values, then continuations
            // On average one byte in four has its top bit clear and ends a value; the others
            // continue it. This gives long values, and often runs that reach the end of the block
            // without an end.
            b = static_cast<std::uint8_t>(kind == 0 ? random() % 0x80 : 0x80 | random());
        }
        // In half of the rounds one byte is forced to be an end.
        if (random() % 2) bytes[random() % bytes.size()] &= 0x7F;
        for (std::size_t start = 0; start < bytes.size(); ++start) {
            // The two outputs start with different values, 1 and 2, so a decoder that left its
            // output unwritten would not pass by chance.
            std::size_t expectedPos = start, pos = start;
            std::uint32_t expected = 1, value = 2;
            const bool expectedEnd = DecodeValue(bytes, expectedPos, expected);
            ASSERT_EQ(detail::DecodeTableValue(bytes, pos, value), expectedEnd);
            // The position must match after a failed read too, since callers go on from where the
            // decoder stopped.
            ASSERT_EQ(pos, expectedPos);
            ASSERT_EQ(value, expected);
        }
    }
}

// The room for a table's entries: from its extent where the tables lie in
// the writer's order, never below the count there; the count where they do
// not; nothing for an invalid block.
TEST(BinDebugScanner, EntryRoom) {
    using Table = TBinDebugScanner::Table;
    const ByteString example = StampedExample();
    const TBinDebugScanner reader(example, false);
    // The extent divided by the smallest entry: 7 / 2 = 3 for units and sources, 11 / 3 = 3 for
    // procedures, which hold three values, and 11 / 2 = 5 for lines. The end marker's bytes are
    // counted in, so the room may exceed the real number, here 1, 1, 2 and 3.
    const std::size_t exampleRoom[] = {3, 3, 3, 5};  // 7, 7, 11 and 11 bytes
    for (int t = 0; t < 4; ++t) EXPECT_EQ(reader.EntryRoom(kDebugTableKinds[t]), exampleRoom[t]) << t;

    ByteString swapped = testing::WorkedExampleBytes();  // the sources first, then the units
    // The header offsets are exchanged while the table bytes stay put. The next table's offset
    // then no longer marks the end of this one, so the reader has to count.
    StoreLE32(&swapped[5], 0x29);
    StoreLE32(&swapped[9], 0x22);
    StampChecksum(swapped);
    const TBinDebugScanner odd(swapped, false);
    ASSERT_TRUE(odd.IsValid());
    for (const Table table : kDebugTableKinds)
        EXPECT_EQ(odd.EntryRoom(table), odd.CountEntries(table).entries) << static_cast<int>(table);

    ByteString beyond = testing::WorkedExampleBytes();  // the lines start past the block
    StoreLE32(&beyond[17], 0x45);
    // Offset 21 is where the names start, and 500 is beyond the 108 bytes. The extent of the lines
    // is therefore cut at the block's end: (108 - 69) / 2 = 19.
    StoreLE32(&beyond[21], 500);
    StampChecksum(beyond);
    EXPECT_EQ(TBinDebugScanner(beyond, false).EntryRoom(Table::Lines), (example.size() - 0x45) / 2);
    EXPECT_EQ(TBinDebugScanner(ByteString(8, 0), false).EntryRoom(Table::Lines), 0u);
}

// The Try forms return false for a name that cannot be decoded and leave the output empty, where
// the plain forms throw. Finding nothing is not a failure: it gives true with an empty name, so
// callers must look at both results to tell the cases apart.
TEST(BinDebugScanner, NonThrowingLookupsReportUndecodableNames) {
    ByteString data = testing::WorkedExampleBytes();
    data[83] = 0x55;           // Unit1.pas: its first byte unmasks to 0xFF, which starts no UTF-8 sequence
    data[97] = 0x55;           // TForm1.Bar likewise
    // References count from the start of the names at byte 70, so 13 leads to byte 83, the one
    // damaged above.
    StoreLE32(&data[25], 13);  // the module name is the form of Unit1.pas
    StampChecksum(data);
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "walked");
        const TBinDebugScanner reader(data, cached);
        ASSERT_TRUE(reader.IsValid());
        std::u16string name = u"stale";
        std::uint32_t offset = 77;
        EXPECT_FALSE(reader.TryStoredModuleName(name));
        EXPECT_EQ(name, u"");
        EXPECT_THROW(reader.StoredModuleName(), EUnexpectedEOSequenceError);
        EXPECT_TRUE(reader.TryFindUnitName(0x20, name));
        EXPECT_EQ(name, u"Unit1");
        EXPECT_TRUE(reader.TryFindProcName(0x18, offset, name));
        EXPECT_EQ(name, u"Unit1.Foo");
        EXPECT_EQ(offset, 8u);
        // The unit part of this name is intact, but one bad part fails the whole name and no
        // partial "Unit1." is handed out.
        EXPECT_FALSE(reader.TryFindProcName(0x21, offset, name));
        EXPECT_EQ(name, u"");
        EXPECT_THROW(reader.FindProcName(0x21, offset), EUnexpectedEOSequenceError);
        EXPECT_FALSE(reader.TryFindSourceName(0x10, name));
        EXPECT_EQ(name, u"");
        EXPECT_THROW(reader.FindSourceName(0x10), EUnexpectedEOSequenceError);
        EXPECT_TRUE(reader.TryFindSourceName(0x0F, name));  // no source block there
        EXPECT_EQ(name, u"");
    }
}

// The flipped bit sits in the units' end marker and breaks the sum. A refused block must answer as
// if it were empty, also with the cache asked for, and still reset the offsets.
TEST(BinDebugScanner, InvalidDataAnswersNothing) {
    ByteString data = StampedExample();
    data[40] ^= 0x01;
    TBinDebugScanner reader(data, true);
    ASSERT_FALSE(reader.IsValid());
    std::uint32_t offset = 5;
    EXPECT_EQ(reader.FindUnitStart(0x10), kNone);
    EXPECT_EQ(reader.FindUnitName(0x10), u"");
    EXPECT_EQ(reader.FindProcName(0x10, offset), u"");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(reader.FindLineNumber(0x10, offset), 0);
    EXPECT_EQ(reader.FindSourceName(0x10), u"");
    EXPECT_EQ(reader.StoredModuleName(), u"");
    EXPECT_FALSE(reader.ModuleNameMatches("Project1.exe"));
}

// A block without entries is valid, unlike a damaged one, and gives the same empty answers.
TEST(BinDebugScanner, EmptyTables) {
    const ByteString data = Stamped(testing::WriteDebugData(u"Project1", {}));
    CheckLookups(data, {{0, kNone, u"", u"", 0, 0, 0, u""}, {0x1234, kNone, u"", u"", 0, 0, 0, u""}});
}

// The comparison ignores case and uses the last path part without its last extension. Slash,
// backslash and drive colon all end the directory on any platform. Just one extension is cut:
// "Project1.exe.bak" leaves "Project1.exe", which does not match. Dots in directories do not
// count, and an extension that is not UTF-8 does no harm.
TEST(BinDebugScanner, ModuleNameMatches) {
    const ByteString data = StampedExample();
    TBinDebugScanner reader(data, false);
    struct Row {
        const char* path;
        bool matches;
    };
    const Row rows[] = {
        {"Project1.exe", true},
        {"project1.DLL", true},
        {"/home/user/build/PROJECT1.exe", true},
        {"C:\\Apps\\Project1.exe", true},
        {"C:Project1.bpl", true},
        {"Project1", true},
        {"dir.with.dots/Project1.map", true},
        {"Project1.exe.bak", false},
        {"Project2.exe", false},
        {"Project1/other.exe", false},
        {"", false},
        {"Project1.\xFF", true},
    };
    for (const auto& r : rows) EXPECT_EQ(reader.ModuleNameMatches(r.path), r.matches) << r.path;
}

// The units table starts at 34 with two one-byte values, address 0 and name reference 8. The
// five-byte end marker follows, so the position ends at 34 + 1 + 1 + 5 = 41. The marker returns
// false but is still consumed and its value stored.
TEST(BinDebugScanner, GetValueReportsTheEndMarker) {
    const ByteString data = StampedExample();
    TBinDebugScanner reader(data, false);
    std::size_t pos = 34;
    std::uint32_t value = 9;
    EXPECT_TRUE(reader.GetValue(pos, value));
    EXPECT_EQ(value, 0u);
    EXPECT_TRUE(reader.GetValue(pos, value));
    EXPECT_EQ(value, 8u);
    EXPECT_FALSE(reader.GetValue(pos, value));
    EXPECT_EQ(value, 0x7FFFFFFFu);
    EXPECT_EQ(pos, 41u);
    pos = data.size() - 1;
    EXPECT_TRUE(reader.GetValue(pos, value));   // the last byte, 00
    // At the end of the block a read fails without moving the position, so a loop that goes on
    // reading cannot leave the block.
    EXPECT_FALSE(reader.GetValue(pos, value));  // the block ends
    EXPECT_EQ(pos, data.size());
}

// Malformed data with a right checksum: offsets and references outside the
// block, tables without end marker, names without end.
TEST(BinDebugScanner, MalformedButStampedDataStaysInsideTheBlock) {
    const auto patch32 = [](ByteString& d, std::size_t at, std::uint32_t v) { StoreLE32(&d[at], v); };
    std::vector<ByteString> cases;
    {
        ByteString d = testing::WorkedExampleBytes();
        // Offsets this close to the top of 32 bits wrap when something is added: 0xFFFFFFF0 + 0x20
        // is 0x10, which would look like a place inside the block.
        for (std::size_t at : {5u, 9u, 13u, 17u, 21u}) patch32(d, at, 0xFFFFFFF0);
        patch32(d, 25, 0xFFFFFFFF);
        cases.push_back(d);
    }
    {
        ByteString d = testing::WorkedExampleBytes();
        patch32(d, 21, 107);  // names start at the last byte
        cases.push_back(d);
    }
    {
        // Every table runs to the end of the block: no end marker anywhere.
        ByteString d(64, 0x80);
        // The header is taken over so that signature and version pass; the 0x80 bytes after it
        // continue a value without end.
        const ByteString example = testing::WorkedExampleBytes();
        std::copy(example.begin(), example.begin() + 34, d.begin());
        for (std::size_t at : {5u, 9u, 13u, 17u}) patch32(d, at, 34);
        patch32(d, 21, 60);
        patch32(d, 25, 1);
        cases.push_back(d);
    }
    {
        // A huge name reference in the units and a packed name at the very end.
        ByteString d = testing::WorkedExampleBytes();
        // This one-byte reference leads to 70 + 127 = 197, beyond the 108 bytes.
        d[35] = 0x7F;
        d[107] = 0xFF;
        // 70 + 37 = 107 makes the module name start at the last byte, whose 0xFF is followed by no
        // terminator.
        patch32(d, 25, 37);
        cases.push_back(d);
    }
    for (auto& d : cases) {
        ASSERT_TRUE(StampChecksum(d));
        for (bool cached : {false, true}) {
            TBinDebugScanner reader(d, cached);
            ASSERT_TRUE(reader.IsValid());
            std::uint32_t offset;
            for (std::uint32_t a : {0u, 0x10u, 0x20u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                // Stands outside the try block because it returns an address and decodes no name.
                reader.FindUnitStart(a);
                try {
                    reader.StoredModuleName();
                    reader.FindUnitName(a);
                    reader.FindProcName(a, offset);
                    reader.FindLineNumber(a, offset);
                    reader.FindSourceName(a);
                } catch (const EUnexpectedEOSequenceError&) {
                    // A name that is not UTF-8 is reported, not read past.
                }
            }
        }
    }
}

TEST(BinDebugScanner, RandomDamageWithRestampedChecksum) {
    // Well-formed answers do not matter here: the reader must stay inside the
    // block (run under the address sanitizer to see it).
    const ByteString base = TwoUnits(false);
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        ByteString d = base;
        const int flips = 1 + static_cast<int>(rng() % 8);
        // Damage starts after the 34 header bytes, so signature, version and size still pass and
        // the lookups really run.
        for (int k = 0; k < flips; ++k) d[34 + rng() % (d.size() - 34)] = static_cast<std::uint8_t>(rng());
        // Every third round also changes one byte of 5 to 24, the five table offsets. As the cache
        // alternates by two, both modes meet such headers.
        if (round % 3 == 0) d[5 + (rng() % 20)] = static_cast<std::uint8_t>(rng());
        StampChecksum(d);
        TBinDebugScanner reader(d, round % 2 == 0);
        ASSERT_TRUE(reader.IsValid());
        std::uint32_t offset;
        const std::uint32_t a = rng() % 0x400;
        try {
            reader.FindUnitName(a);
            reader.FindProcName(a, offset);
            reader.FindLineNumber(a, offset);
            reader.FindSourceName(a);
            reader.StoredModuleName();
        } catch (const EUnexpectedEOSequenceError&) {
        }
    }
}

// Procedures and lines are left out, since the two modes may differ for them, as for unit B in
// TwoUnits.
TEST(BinDebugScanner, CachedUnitsAndSourcesAnswerAsTheirWalks) {
    // The cache keeps the walks' answers for units and sources, also on data
    // whose addresses are not ascending (damaged, restamped tables).
    const ByteString base = TwoUnits(false);
    std::mt19937 rng(777);
    // Turns an exception into a text, so that both readers must either give the same name or both
    // fail. The return type is spelled out because the two return statements have different types.
    const auto outcome = [](auto&& lookup) -> std::u16string {
        try {
            return lookup();
        } catch (const EUnexpectedEOSequenceError&) {
            return u"<not UTF-8>";
        }
    };
    for (int round = 0; round < 1500; ++round) {
        ByteString d = base;
        const int flips = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < flips; ++k) d[34 + rng() % (d.size() - 34)] = static_cast<std::uint8_t>(rng());
        StampChecksum(d);
        TBinDebugScanner walked(d, false);
        TBinDebugScanner cached(d, true);
        for (int k = 0; k < 8; ++k) {
            // The first address of each round is the highest possible; the others stay below
            // 0x400, around the units at 0x100 and 0x200.
            const std::uint32_t a = k == 0 ? 0xFFFFFFFFu : rng() % 0x400;
            SCOPED_TRACE(::testing::Message() << "round " << round << " addr 0x" << std::hex << a);
            ASSERT_EQ(cached.FindUnitStart(a), walked.FindUnitStart(a));
            ASSERT_EQ(outcome([&] { return cached.FindUnitName(a); }),
                      outcome([&] { return walked.FindUnitName(a); }));
            ASSERT_EQ(outcome([&] { return cached.FindSourceName(a); }),
                      outcome([&] { return walked.FindSourceName(a); }));
        }
    }
}

}  // namespace
}  // namespace vorna
