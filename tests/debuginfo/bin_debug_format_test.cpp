// Value coding, checksum and the writer of the debug data.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "tests/debuginfo/DebugDataSamples.h"
#include "debuginfo/NameEncoding.h"
#include "platform/CodePage.h"

namespace vorna {
namespace {

// A value is written as groups of 7 bits, lowest first, with the high bit set on each byte but the
// last: 300 is 0x2C plus 2 * 128, so 0xAC 0x02. The rows take both sides of each limit where one
// more byte is needed.
TEST(BinDebugFormat, ValueCoding) {
    struct Row {
        std::uint32_t value;
        ByteString bytes;
    };
    const std::vector<Row> rows = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {(1u << 14) - 1, {0xFF, 0x7F}},
        {1u << 14, {0x80, 0x80, 0x01}},
        {(1u << 21) - 1, {0xFF, 0xFF, 0x7F}},
        {1u << 21, {0x80, 0x80, 0x80, 0x01}},
        {(1u << 28) - 1, {0xFF, 0xFF, 0xFF, 0x7F}},
        {1u << 28, {0x80, 0x80, 0x80, 0x80, 0x01}},
        {0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
        {0xFFFFFFFC, {0xFC, 0xFF, 0xFF, 0xFF, 0x0F}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& r : rows) {
        ByteString out;
        PutValue(out, r.value);
        EXPECT_EQ(out, r.bytes) << r.value;
        std::size_t pos = 0;
        // Starts at a value no row holds, so a decoder that leaves it untouched fails the
        // comparison.
        std::uint32_t back = 1234;
        EXPECT_TRUE(DecodeValue(r.bytes, pos, back));
        EXPECT_EQ(back, r.value);
        EXPECT_EQ(pos, r.bytes.size());
    }
}

TEST(BinDebugFormat, DecodingDropsHighBitsAndStopsAtTheEnd) {
    // Groups beyond the fifth add nothing; bits past bit 31 are dropped.
    const ByteString longForm = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x80, 0x01, 0x55};
    // The fifth group starts at bit 28, so only its low four bits fit. All eight bytes of the
    // value are still consumed, and the 0x55 after them is left alone.
    std::size_t pos = 0;
    std::uint32_t value = 0;
    EXPECT_TRUE(DecodeValue(longForm, pos, value));
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_EQ(pos, 8u);
    // A value cut off by the end of the data is reported, never read past.
    const ByteString cut = {0x80, 0x80};
    pos = 0;
    // Both bytes announce a following one. The position still moves to the end of the data, and a
    // further call from there fails too.
    EXPECT_FALSE(DecodeValue(cut, pos, value));
    EXPECT_EQ(pos, 2u);
    pos = 2;
    EXPECT_FALSE(DecodeValue(cut, pos, value));
}

TEST(BinDebugFormat, DifferencesWrapBothWays) {
    ByteString out;
    // Each call writes the new value less the running one, modulo 2^32, and makes the new value
    // the running one. From 6 to 0xFFFFFFF0 is 0xFFFFFFEA, five bytes; from there to 0x10 is 0x20,
    // one byte.
    std::uint32_t running = 0;
    PutDelta(out, 10, running);
    PutDelta(out, 6, running);  // falls by 4: five bytes
    PutDelta(out, 6, running);
    PutDelta(out, 0xFFFFFFF0, running);
    PutDelta(out, 0x10, running);  // wraps upward
    EXPECT_EQ(running, 0x10u);
    EXPECT_EQ(out,
              (ByteString{0x0A, 0xFC, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0xEA, 0xFF, 0xFF, 0xFF, 0x0F, 0x20}));
    std::uint32_t total = 0;
    std::vector<std::uint32_t> values;
    for (std::size_t pos = 0; pos < out.size();) {
        std::uint32_t d;
        ASSERT_TRUE(DecodeValue(out, pos, d));
        values.push_back(total += d);
    }
    EXPECT_EQ(values, (std::vector<std::uint32_t>{10, 6, 6, 0xFFFFFFF0, 0x10}));
}

TEST(BinDebugFormat, HeaderFieldsSitAtTheirOffsets) {
    // No two bytes of the fields are equal, so a swapped, shifted or big-endian field shows in the
    // comparison. The four-byte fields begin at offset 5 and follow each other without gaps; the
    // one-byte flag is at 33.
    TDebugDataHeader h;
    h.UnitsStart = 0x11223344;
    h.SourcesStart = 0x55667788;
    h.ProcsStart = 0x99AABBCC;
    h.LinesStart = 0xDDEEFF00;
    h.NamesStart = 0x01020304;
    h.ModuleNameRef = 0x05060708;
    h.DataSum = 0x090A0B0C;
    h.DataSumSet = 0x0D;
    std::uint8_t bytes[kDebugHeaderSize];
    WriteDebugHeader(h, bytes);
    const ByteString expected = {0x4A, 0x44, 0x42, 0x47, 0x01, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66,
                                 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD, 0x04, 0x03, 0x02,
                                 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09, 0x0D};
    EXPECT_EQ(ByteString(bytes, bytes + kDebugHeaderSize), expected);
    const auto back = ReadDebugHeader(expected);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ProcsStart, h.ProcsStart);
    EXPECT_EQ(back->DataSum, h.DataSum);
    EXPECT_EQ(back->DataSumSet, h.DataSumSet);
    // One byte less than the header's 34 gives no header at all.
    EXPECT_FALSE(ReadDebugHeader(std::span(expected).first(33)).has_value());
}

TEST(BinDebugFormat, StampedChecksumHoldsAndEveryByteCounts) {
    ByteString data = testing::WorkedExampleBytes();
    ASSERT_TRUE(StampChecksum(data));
    EXPECT_EQ(data[33], 1);
    // The sum of all words with the field zeroed and the flag set.
    ByteString zeroed = data;
    // Bytes 29 to 32 hold the sum, and byte 33 the flag that it is set.
    zeroed[29] = zeroed[30] = zeroed[31] = zeroed[32] = 0;
    EXPECT_EQ(LoadLE32(&data[29]), WordSum(zeroed));
    EXPECT_TRUE(ChecksumHolds(data));
    // Stamping again gives the same bytes.
    ByteString again = data;
    ASSERT_TRUE(StampChecksum(again));
    EXPECT_EQ(again, data);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i == 33) continue;
        // Added modulo 256, none of the three leaves a byte as it was; 0xFF takes away 1.
        for (int delta : {1, 0x80, 0xFF}) {
            ByteString changed = data;
            changed[i] = static_cast<std::uint8_t>(changed[i] + delta);
            EXPECT_FALSE(ChecksumHolds(changed)) << "byte " << i << " +" << delta;
        }
    }
}

TEST(BinDebugFormat, StampingShortDataChangesNothing) {
    ByteString data(33, 0x5A);
    EXPECT_FALSE(StampChecksum(data));
    EXPECT_EQ(data, ByteString(33, 0x5A));
    ByteString empty;
    EXPECT_FALSE(StampChecksum(empty));
}

// The worked example written through the writer, in the generator's order of calls.
TEST(BinDebugFormat, WriterReproducesTheWorkedExample) {
    // References count from 1 within the names section: Project1 is 1, Unit1 8, Unit1.pas 13, Foo
    // 24 and TForm1.Bar 27. Unit1 comes again as the unit of both procedures and must give 8
    // without being stored anew, or the later names would move. The names end at byte 108, a
    // multiple of four, so no padding follows.
    const ByteString data = testing::WriteDebugData(
        u"Project1", {.units = {{0, u"Unit1"}},
                      .sources = {{0x10, u"Unit1.pas"}},
                      .procs = {{0x10, u"Unit1", u"Foo"}, {0x20, u"Unit1", u"TForm1.Bar"}},
                      .lines = {{0x10, 12}, {0x18, 13}, {0x20, 20}}});
    EXPECT_EQ(data, testing::WorkedExampleBytes());
}

TEST(BinDebugFormat, EmptyDataIsHeaderMarkersNameAndPadding) {
    const ByteString data = testing::WriteDebugData(u"abc", {});
    ASSERT_EQ(data.size(), 60u);  // 34 + 20 + 3, padded to 60
    // These are the low bytes of the five section offsets. An empty table is just its five-byte
    // end marker, so they rise by 5 from 34 to 54, where the names begin.
    EXPECT_EQ(data[5], 34);
    EXPECT_EQ(data[9], 39);
    EXPECT_EQ(data[13], 44);
    EXPECT_EQ(data[17], 49);
    EXPECT_EQ(data[21], 54);
    // The first name has reference 1, because 0 stands for the empty name.
    EXPECT_EQ(data[25], 1);
    EXPECT_EQ(ByteString(data.begin() + 54, data.end()), (ByteString{0xA5, 0x79, 0x02, 0, 0, 0}));
}

TEST(BinDebugFormat, NameDictionaryKeepsFirstSpellingAndOrder) {
    TDebugDataWriter w;
    // A new name's reference is 1 plus the bytes of the names stored before it. Foo takes 3 bytes,
    // so bar.pas is at 4; that takes 9, so the next is at 13. Another spelling in other letter
    // case adds no bytes.
    EXPECT_EQ(w.AddName(u""), 0u);
    EXPECT_EQ(w.AddName(u"Foo"), 1u);
    EXPECT_EQ(w.AddName(u"FOO"), 1u);
    EXPECT_EQ(w.AddName(u"bar.pas"), 4u);
    EXPECT_EQ(w.AddName(u"BAR.PAS"), 4u);
    EXPECT_EQ(w.AddName(u"\u00C4x"), 13u);
    EXPECT_EQ(w.AddName(u"\u00E4X"), 13u);
    EXPECT_EQ(w.AddName(u"foo"), 1u);
    // Four empty tables put the names at a known offset: 34 for the header and 4 * 5 for the end
    // markers make 54.
    testing::PutTables(w, {});
    const ByteString data = w.Finish();
    ByteString names(data.begin() + 54, data.end());
    ByteString expected = PackName(u"Foo");
    for (const auto& n : {u"bar.pas", u"\u00C4x"}) {
        const ByteString f = PackName(n);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    while ((54 + expected.size()) % 4) expected.push_back(0);
    EXPECT_EQ(names, expected);
}

TEST(BinDebugFormat, EightBitAndUtf16NamesShareTheDictionary) {
    // Windows-1252 bytes: C4 is \u00C4, 8A is \u0160 (S caron), 9A its small letter.
    const std::string ansi[] = {"FOO", "\xC4rger", "\x9Aum", "x.y"};
    TDebugDataWriter w;
    EXPECT_EQ(w.AddName(u"foo"), 1u);
    EXPECT_EQ(w.AddAnsiName(ansi[0]), 1u);
    EXPECT_EQ(w.AddAnsiName(ansi[1]), 4u);  // new: packed, 6 codes in 5 bytes
    EXPECT_EQ(w.AddName(u"\u00E4RGER"), 4u);
    EXPECT_EQ(w.AddName(u"\u0160UM"), 9u);  // new: packed, 4 codes in 3 bytes
    EXPECT_EQ(w.AddAnsiName(ansi[2]), 9u);
    EXPECT_EQ(w.AddAnsiName(ansi[3]), 12u);
    EXPECT_EQ(w.AddName(u"X.Y"), 12u);
    EXPECT_EQ(w.AddAnsiName(std::string_view()), 0u);
    testing::PutTables(w, {});
    const ByteString data = w.Finish();
    ByteString expected;
    // Each name is expected as first added, so the third is in capitals, as it came in UTF-16, and
    // not in the small letters of the 8-bit form.
    for (const auto* n : {u"foo", u"\u00C4rger", u"\u0160UM", u"x.y"}) AppendPackedName(n, expected);
    while ((54 + expected.size()) % 4) expected.push_back(0);
    EXPECT_EQ(ByteString(data.begin() + 54, data.end()), expected);
}

TEST(BinDebugFormat, EightBitNamesOfAnyLengthMeetTheirOtherCase) {
    // Names of 1 to 20 bytes (whole and part groups of eight), 8-bit first and
    // then in UTF-16 with every letter's case swapped, or the other way round:
    // each finds the other.  The bytes next to the letters ("@[`{") have no
    // case: a name differing only there is another name.
    const std::string alphabet = "AZaz@[`{m\xC4\xE4\x8A\x9A";
    // 0xC4 and 0xE4 are 0x20 apart like the cases of ASCII letters, while 0x160 and 0x161 differ
    // by 1 and need their own lines.
    const auto swapCase = [](char16_t c) -> char16_t {
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) return c ^ 0x20;
        if (c == 0xC4 || c == 0xE4) return c ^ 0x20;
        if (c == 0x160) return 0x161;
        if (c == 0x161) return 0x160;
        return c;
    };
    std::mt19937 rng(3);
    TNameDictionary dict;
    std::uint32_t offset = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string ansi;
        const int length = 1 + round % 20;
        for (int i = 0; i < length; ++i) ansi.push_back(alphabet[rng() % alphabet.size()]);
        std::u16string other = AnsiToUnicode(ansi);
        for (char16_t& c : other) c = swapCase(c);
        bool added = false;
        // Each call offers a new offset, so a second call that missed the name would return a
        // different one. The first call may itself meet a name from an earlier round, so its
        // `added` is not checked.
        const std::uint32_t first =
            round % 2 ? dict.FindOrAddAnsi(ansi, ++offset, added) : dict.FindOrAdd(other, ++offset, added);
        const std::uint32_t second =
            round % 2 ? dict.FindOrAdd(other, ++offset, added) : dict.FindOrAddAnsi(ansi, ++offset, added);
        ASSERT_EQ(first, second) << ansi;
        EXPECT_FALSE(added) << ansi;
    }
    bool added = false;
    const std::uint32_t at = dict.FindOrAddAnsi("Item@[x", 1000000, added);
    // '`' and '{' are '@' and '[' with bit 0x20 set, the bit that separates the cases of ASCII
    // letters. Folding by that bit without looking at the character would take the two names for
    // one.
    EXPECT_NE(dict.FindOrAddAnsi("Item`{x", 1000001, added), at);
    EXPECT_TRUE(added);
    EXPECT_EQ(dict.FindOrAdd(u"ITEM@[X", 1000002, added), at);
}

TEST(BinDebugFormat, NameDictionaryAtScale) {
    // Many distinct names, each met again in another letter case: the
    // references are the first-added offsets, the section holds each once.
    TNameDictionary dict;
    std::vector<std::uint32_t> offsets;
    std::mt19937 rng(7);
    std::u16string name;
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        // The letter for i % 26 is followed by the base-26 digits of i, lowest first. The last
        // digit is not zero, so no two values of i share a name: 0 gives Unita, 1 Unitbb and 27
        // Unitbbb.
        name = u"Unit" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        for (int v = i; v > 0; v /= 26) name.push_back(static_cast<char16_t>(u'a' + v % 26));
        bool added = false;
        EXPECT_EQ(dict.FindOrAdd(name, static_cast<std::uint32_t>(i * 3), added),
                  static_cast<std::uint32_t>(i * 3));
        ASSERT_TRUE(added) << i;
    }
    for (int k = 0; k < 50000; ++k) {
        const int i = static_cast<int>(rng() % count);
        name = u"UNIT" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
        for (int v = i; v > 0; v /= 26) name.push_back(static_cast<char16_t>(u'A' + v % 26));
        bool added = true;
        // No name was added with the offset 0xFFFFFFFF, so a name wrongly added again would show
        // in the result.
        EXPECT_EQ(dict.FindOrAdd(name, 0xFFFFFFFF, added), static_cast<std::uint32_t>(i * 3));
        EXPECT_FALSE(added);
    }
    EXPECT_EQ(dict.Count(), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace vorna
