// Packed and escaped name forms, byte for byte, and their decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "debuginfo/NameEncoding.h"
#include "platform/CodePage.h"

namespace vorna {
namespace {

ByteString Hex(std::initializer_list<int> bytes) {
    ByteString out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

struct FormCase {
    std::u16string name;
    ByteString bytes;
    std::u16string readBack;
};

TEST(NameEncoding, FormsAreExact) {
    const std::vector<FormCase> cases = {
        {u"abc", Hex({0xA5, 0x79, 0x02}), u"abc"},
        {u"@abc", Hex({0x02, 0xA5, 0x79, 0x02}), u"@abc"},
        {u"Unit1", Hex({0x9F, 0xDC, 0xE2, 0x02, 0x00}), u"Unit1"},
        {u"Foo", Hex({0xD0, 0x3C, 0x03}), u"Foo"},
        {u"_x9", Hex({0x3F, 0xAF, 0x00}), u"_x9"},
        {u"Ab_Z09", Hex({0x8B, 0xF9, 0x93, 0x81, 0x02, 0x00}), u"Ab_Z09"},
        {u"@1", Hex({0x02, 0x02, 0x00}), u"@1"},
        {u"Gr\u00F6\u00DFe", Hex({0x91, 0xFD, 0xFF, 0x29, 0x00}), u"Gr__e"},
        {u"a.b", Hex({0x01, 0xCB, 0x84, 0xC8, 0x00}), u"a.b"},
        {u"@", Hex({0x01, 0xEA, 0x00}), u"@"},
        {u"@@x", Hex({0x01, 0xEA, 0xEA, 0xD2, 0x00}), u"@@x"},
        {u"Unit1.pas", Hex({0x01, 0xFF, 0xC4, 0xC3, 0xDE, 0x9B, 0x84, 0xDA, 0xCB, 0xD9, 0x00}), u"Unit1.pas"},
        {u"Gr\u00F6\u00DFe.pas",
         Hex({0x01, 0xED, 0xD8, 0x69, 0x1C, 0x69, 0x35, 0xCF, 0x84, 0xDA, 0xCB, 0xD9, 0x00}),
         u"Gr\u00F6\u00DFe.pas"},
        {u"\u00AA", Hex({0x01, 0x68, 0xAA, 0x00}), u"\u00AA"},
        {u"TForm1.Bar", Hex({0x01, 0xFE, 0xEC, 0xC5, 0xD8, 0xC7, 0x9B, 0x84, 0xE8, 0xCB, 0xD8, 0x00}),
         u"TForm1.Bar"},
        {u"Project1", Hex({0x9A, 0x3D, 0xBB, 0xE9, 0x89, 0x0B, 0x00}), u"Project1"},
        // A character beyond the BMP is a surrogate pair: escaped, 4 UTF-8 bytes.
        {u"x\U0001F600", Hex({0x01, 0xD2, 0x5A, 0x35, 0x32, 0x2A, 0x00}), u"x\U0001F600"},
        // Names whose packed form would begin with the byte 1 or 2 are escaped.
        {u"0", Hex({0x01, 0x9A, 0x00}), u"0"},
        {u"1B", Hex({0x01, 0x9B, 0xE8, 0x00}), u"1B"},
        {u"07x", Hex({0x01, 0x9A, 0x9D, 0xD2, 0x00}), u"07x"},
        // ... but not when the second code leaves the low bits set, or behind the marker.
        {u"0a", Hex({0x41, 0x09, 0x00}), u"0a"},
        {u"@0", Hex({0x02, 0x01, 0x00}), u"@0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(PackName(c.name), c.bytes);
        EXPECT_EQ(UnpackName(c.bytes), c.readBack);
    }
}

TEST(NameEncoding, PackedLengthFollowsCodeCount) {
    // n characters give n + 1 codes and ceil(3(n+1)/4) bytes.
    std::u16string name;
    for (int n = 1; n <= 40; ++n) {
        name.push_back(static_cast<char16_t>(u'a' + n % 26));
        EXPECT_EQ(PackName(name).size(), static_cast<std::size_t>((3 * (n + 1) + 3) / 4)) << n;
        EXPECT_EQ(UnpackName(PackName(name)), name);
    }
}

TEST(NameEncoding, PackedNamesReadBackAtMost255Characters) {
    const std::u16string plain(300, u'q');
    EXPECT_EQ(UnpackName(PackName(plain)), std::u16string(255, u'q'));
    const std::u16string marked = u"@" + std::u16string(300, u'q');
    EXPECT_EQ(UnpackName(PackName(marked)), u"@" + std::u16string(254, u'q'));
    const std::u16string escaped = std::u16string(300, u'q') + u".x";
    EXPECT_EQ(UnpackName(PackName(escaped)), escaped);
}

TEST(NameEncoding, APackedFormCutShortReadsBackTheCodesItHolds) {
    // m bytes of codes hold the codes whose bits all lie inside them:
    // 4 per whole 3 bytes, then 1 or 2 more; the marker comes first.
    const std::u16string name = u"Abcdefghijklmnopqrstuvwxyz0123456789_Q";
    for (const std::u16string& prefix : {std::u16string(), std::u16string(u"@")}) {
        const ByteString form = PackName(prefix + name);
        const std::size_t marker = prefix.size();
        for (std::size_t m = 1; m + marker <= form.size(); ++m) {
            const std::size_t codes = 4 * (m / 3) + m % 3;
            const std::u16string expected = prefix + name.substr(0, std::min(codes, name.size()));
            EXPECT_EQ(UnpackName(std::span<const std::uint8_t>(form.data(), marker + m)), expected) << m;
        }
    }
}

TEST(NameEncoding, IsNameCharRangeEnds) {
    struct Row {
        char16_t c;
        bool expected;
    };
    const Row rows[] = {
        {u'0', true},    {u'9', true},    {u'A', true},    {u'Z', true},    {u'_', true},    {u'a', true},
        {u'z', true},    {u'@', false},   {u'.', false},   {u'-', false},   {u':', false},   {u'$', false},
        {u' ', false},   {u'/', false},   {u'[', false},   {u'`', false},   {u'{', false},   {0x00, false},
        {0x7F, false},   {0xB6, false},   {0xB7, true},    {0xBF, false},   {0xC0, true},    {0xD6, true},
        {0xD7, false},   {0xD8, true},    {0xF6, true},    {0xF7, false},   {0xF8, true},    {0x37D, true},
        {0x37E, false},  {0x37F, true},   {0x1FFF, true},  {0x2000, false}, {0x200B, false}, {0x200C, true},
        {0x200D, true},  {0x200E, false}, {0x203E, false}, {0x203F, true},  {0x2040, true},  {0x2041, false},
        {0x206F, false}, {0x2070, true},  {0x218F, true},  {0x2190, false}, {0x2BFF, false}, {0x2C00, true},
        {0x2FEF, true},  {0x2FF0, false}, {0x3000, false}, {0x3001, true},  {0xD7FF, true},  {0xD800, false},
        {0xDFFF, false}, {0xE000, false}, {0xF8FF, false}, {0xF900, true},  {0xFDCF, true},  {0xFDD0, false},
        {0xFDEF, false}, {0xFDF0, true},  {0xFFFD, true},  {0xFFFE, false}, {0xFFFF, false},
    };
    for (const auto& r : rows) EXPECT_EQ(IsNameChar(r.c), r.expected) << std::hex << int(r.c);
}

TEST(NameEncoding, MaskBytesKeepsAAAndUndoesItself) {
    ByteString all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    const ByteString masked = MaskBytes(all);
    ASSERT_EQ(masked.size(), all.size());
    EXPECT_EQ(masked[0xAA], 0xAA);
    EXPECT_EQ(masked[0x00], 0xAA);
    EXPECT_EQ(masked[0x55], 0xFF);
    for (int b = 1; b < 256; ++b) EXPECT_NE(masked[b], 0) << b;
    // Its own inverse on every byte but 0, which turns into 0xAA for good.
    ByteString back = MaskBytes(masked);
    EXPECT_EQ(back[0], 0xAA);
    back[0] = 0;
    EXPECT_EQ(back, all);
}

TEST(NameEncoding, UnpairedSurrogatesFailToEncode) {
    const std::u16string names[] = {
        std::u16string(u"ab") + char16_t(0xD800),
        std::u16string(1, char16_t(0xDC00)) + u"x",
        std::u16string(u"a") + char16_t(0xD800) + u"b",
        std::u16string(u"@") + char16_t(0xDBFF),
    };
    for (const auto& name : names) {
        try {
            PackName(name);
            ADD_FAILURE() << "no error";
        } catch (const EUnexpectedEOSequenceError& e) {
            EXPECT_STREQ(e.ClassName(), "EUnexpectedEOSequenceError");
            EXPECT_EQ(e.Message(), "Unexpected end of sequence");
        }
    }
}

TEST(NameEncoding, BrokenEscapedFormsFailToDecode) {
    // Unmasked contents: a cut two-byte sequence, a stray continuation byte,
    // a lead byte that starts nothing, a three-byte sequence cut by the end.
    const ByteString plains[] = {Hex({'a', 0xC3}), Hex({0x80, 'a'}), Hex({0xFF}), Hex({0xE2, 0x82}),
                                 Hex({0xC3, 'a'})};
    for (const auto& plain : plains) {
        ByteString form{1};
        const ByteString masked = MaskBytes(plain);
        form.insert(form.end(), masked.begin(), masked.end());
        form.push_back(0);
        EXPECT_THROW(UnpackName(form), EUnexpectedEOSequenceError);
        std::u16string text;
        EXPECT_FALSE(TryUnpackName(form, text));
        EXPECT_FALSE(TryDecodeUtf8(plain, text));
    }
}

TEST(NameEncoding, DecodingStopsAtTheEndOfTheGivenBytes) {
    // Forms cut before their end give what was read; nothing past the span is touched.
    const ByteString unit1 = Hex({0x9F, 0xDC, 0xE2, 0x02, 0x00});
    for (std::size_t n = 0; n <= unit1.size(); ++n) {
        const ByteString cut(unit1.begin(), unit1.begin() + static_cast<std::ptrdiff_t>(n));
        const std::u16string text = UnpackName(cut);
        EXPECT_EQ(text, std::u16string(u"Unit1").substr(0, text.size())) << n;
    }
    EXPECT_EQ(UnpackName(Hex({0x01, 0xCB, 0xC8})), u"ab");  // escaped without its zero byte
    EXPECT_EQ(UnpackName(Hex({0x01})), u"");
    EXPECT_EQ(UnpackName(Hex({0x02})), u"@");
    EXPECT_EQ(UnpackName(ByteString{}), u"");
}

// The UTF-8 reading gives what the UTF-16 reading gives, turned into UTF-8:
// packed, escaped ASCII and escaped other names, names at the packed length
// limit, forms cut short, escaped bytes that are no UTF-8 or odd UTF-8
// (overlong, an encoded surrogate, beyond U+10FFFF, a lone 0xAA).
TEST(NameEncoding, Utf8ReadingIsTheUtf16ReadingInUtf8) {
    std::vector<ByteString> forms;
    for (const std::u16string& name :
         {std::u16string(u"Unit1"), std::u16string(u"@Unit1.TForm1"), std::u16string(u"System.SysUtils"),
          std::u16string(u"a$b"), std::u16string(u"Größe"), std::u16string(u"\u4E2D\u6587"),
          std::u16string(u"x\U0001F600y"), std::u16string(300, u'Q'), std::u16string(u"@"), std::u16string()})
        forms.push_back(PackName(name));
    // Also behind 1 to 17 ASCII bytes, so that the odd bytes fall at every
    // place of an eight-byte word, or after one; a lone 0xAA among them.
    for (const ByteString& odd : {Hex({'a', 0xC3}), Hex({0xC0, 0x80}), Hex({0xED, 0xA0, 0x80}),
                                  Hex({0xF4, 0x90, 0x80, 0x80}), Hex({'o', 'k'}), Hex({0xAA, 'z'})})
        for (std::size_t ahead = 0; ahead <= 17; ++ahead) {
            ByteString plain(ahead, 'q');
            plain.insert(plain.end(), odd.begin(), odd.end());
            ByteString form{1};
            const ByteString masked = MaskBytes(plain);
            form.insert(form.end(), masked.begin(), masked.end());
            forms.push_back(form);  // no zero byte: ends with the span
        }
    const ByteString unit1 = PackName(u"Unit1");
    for (std::size_t n = 0; n < unit1.size(); ++n) forms.emplace_back(unit1.begin(), unit1.begin() + n);
    // Escaped names of 1 to 24 characters (ASCII is read eight bytes at a
    // time), all ASCII, or with one character at each place that is not:
    // U+00AA, whose second UTF-8 byte is stored as itself, or U+00FC.
    for (std::size_t length = 1; length <= 24; ++length) {
        std::u16string ascii = u".";
        for (std::size_t i = 1; i < length; ++i) ascii.push_back(static_cast<char16_t>(u'a' + i % 26));
        forms.push_back(PackName(ascii));
        for (const char16_t other : {u'\u00AA', u'\u00FC'})
            for (std::size_t at = 0; at < length; ++at) {
                std::u16string name = ascii;
                name[at] = other;
                forms.push_back(PackName(name));
            }
    }
    for (const ByteString& form : forms) {
        std::u16string wide;
        const bool read = TryUnpackName(form, wide);
        std::string expected;
        AppendUnicodeAsUtf8(wide, expected);
        std::string utf8 = "head:";
        std::u16string scratch;
        EXPECT_EQ(TryAppendUnpackedNameUtf8(form, utf8, scratch), read) << form.size();
        if (read) {
            EXPECT_EQ(utf8, "head:" + expected) << form.size();
        }
    }
}

TEST(NameEncoding, RoundTripOfEveryNameCharacterClass) {
    // Escaped names come back exactly, whatever their characters.
    std::u16string text = u"x.";
    for (char32_t c = 1; c < 0x10000; c += 37) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        text.push_back(static_cast<char16_t>(c));
    }
    text += u"\U00010000\U0010FFFF";
    EXPECT_EQ(UnpackName(PackName(text)), text);
}

TEST(NameEncoding, AsciiBytesEncodeLikeTheirText) {
    // The 8-bit shortcut gives the bytes of the general encoder, appended
    // after what the buffer holds, for names of several 8-code groups too,
    // and refuses anything beyond ASCII.
    std::mt19937 rng(99);
    // Any bytes; a mix of name characters and others; name characters only
    // (packed, sometimes after a leading "@").
    const std::string mixed = "@@..01Az_$<>a9 B1", packable = "01Az_a9B";
    for (int round = 0; round < 30000; ++round) {
        std::string name;
        const int length = 1 + static_cast<int>(rng() % (round % 2 ? 9 : 40));
        const int kind = round % 3;
        if (kind == 2 && rng() % 4 == 0) name.push_back('@');
        for (int i = 0; i < length; ++i)
            name.push_back(kind == 0   ? static_cast<char>(1 + rng() % 127)
                           : kind == 1 ? mixed[rng() % mixed.size()]
                                       : packable[rng() % packable.size()]);
        ByteString fast{5, 6}, general{5, 6};
        ASSERT_TRUE(AppendPackedAsciiName(name, fast));
        AppendPackedName(std::u16string(name.begin(), name.end()), general);
        ASSERT_EQ(fast, general) << name;
    }
    ByteString out{7};
    EXPECT_FALSE(AppendPackedAsciiName("ab\xC4", out));
    EXPECT_EQ(out, ByteString{7});
}

TEST(NameEncoding, CaseFolding) {
    EXPECT_TRUE(SameTextIgnoringCase(u"Unit1.TForm1", u"UNIT1.tform1"));
    EXPECT_TRUE(SameTextIgnoringCase(u"\u00C4rger\u00C9", u"\u00E4rger\u00E9"));
    EXPECT_TRUE(SameTextIgnoringCase(u"\u0100\u0139\u0178\u017D", u"\u0101\u013A\u00FF\u017E"));
    EXPECT_TRUE(SameTextIgnoringCase(u"\u0391\u03A9\u0416\u0401", u"\u03B1\u03C9\u0436\u0451"));
    EXPECT_FALSE(SameTextIgnoringCase(u"\u00D7", u"\u00F7"));
    EXPECT_FALSE(SameTextIgnoringCase(u"ab", u"abc"));
    EXPECT_FALSE(SameTextIgnoringCase(u"[", u"{"));
    EXPECT_FALSE(SameTextIgnoringCase(u"@", u"`"));
}

}  // namespace
}  // namespace vorna
