// Windows-1252 decoding and the UTF-16/UTF-8 conversions.
#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"

namespace vorna {
namespace {

// The rows cover both ends of the table and its exceptions: 0x80 decodes to U+20AC, while 0x81,
// 0x8D, 0x8F, 0x90 and 0x9D keep their own value.
TEST(CodePage, Windows1252Rows) {
    struct Row {
        unsigned char byte;
        char16_t unit;
    };
    const Row rows[] = {
        {0x00, 0x0000}, {'A', u'A'},    {0x7F, 0x007F}, {0x80, 0x20AC}, {0x81, 0x0081}, {0x8A, 0x0160},
        {0x8D, 0x008D}, {0x8F, 0x008F}, {0x90, 0x0090}, {0x91, 0x2018}, {0x99, 0x2122}, {0x9D, 0x009D},
        {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const Row& row : rows) EXPECT_EQ(AnsiCharToUnicode(row.byte), row.unit) << int(row.byte);
}

// The counter is an int because an unsigned char would wrap at 255 and never end the loop. The
// round trip through UTF-8 shows that no two steps lose a byte.
TEST(CodePage, EveryByteDecodesToOneUnitAndBackThroughUtf8) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::u16string text = AnsiToUnicode(all);
    ASSERT_EQ(text.size(), 256u);
    std::string utf8;
    ASSERT_TRUE(TryUnicodeToUtf8(text, utf8));
    EXPECT_EQ(Utf8ToUnicode(utf8), text);
    // The direct path (no UTF-16 step) gives the same bytes, appended.
    std::string direct = "x";
    // The leading "x" must survive, so a version that cleared its output first would fail here.
    AppendAnsiAsUtf8(all, direct);
    EXPECT_EQ(direct, "x" + utf8);
}

TEST(CodePage, Utf16ToUtf8) {
    std::string out;
    EXPECT_TRUE(TryUnicodeToUtf8(u"Caf\u00E9 \u20AC \U0001F600", out));
    EXPECT_EQ(out, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // Unpaired surrogates: refused, or replaced.
    for (const std::u16string& bad :
         {std::u16string(u"a\xD800"), std::u16string(u"\xDC00z"), std::u16string(u"\xD800\xD800")}) {
        std::string ignored;
        // The three inputs are a high surrogate at the end, a low one without a high one, and two
        // high ones. EF BF BD is U+FFFD in UTF-8.
        EXPECT_FALSE(TryUnicodeToUtf8(bad, ignored));
        EXPECT_NE(UnicodeToUtf8(bad).find("\xEF\xBF\xBD"), std::string::npos);
    }
}

TEST(CodePage, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(Utf8ToUnicode("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(Utf8ToUnicode("a\x80z"), u"a\uFFFDz");
    EXPECT_EQ(Utf8ToUnicode("\xC3"), u"\uFFFD");            // cut short
    EXPECT_EQ(Utf8ToUnicode("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(Utf8ToUnicode("\xED\xA0\x80"), u"\uFFFD");    // encoded surrogate
}

}  // namespace
}  // namespace vorna
