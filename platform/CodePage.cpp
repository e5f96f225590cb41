/*
 * Converts between 8-bit text, UTF-16 and UTF-8. Both UTF-16 to UTF-8 forms share one walker and
 * differ only in the callback that decides whether a lone surrogate stops the work or becomes
 * U+FFFD. 8-bit text goes through AnsiCharToUnicode one byte at a time, except that the direct
 * route to UTF-8 copies ASCII runs unchanged. The decoder from UTF-8 validates each sequence
 * itself and resumes after a bad one.
 */
#include "platform/CodePage.h"

namespace vorna {
namespace {

// Windows-1252 bytes 0x80..0x9F; the rest of the code page equals Latin-1.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

// The lead byte tells the length and each later byte carries six bits: 0x20AC becomes E2 82 AC.
// Surrogate values are not rejected here; ConvertUtf16 filters them out beforehand.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks UTF-16 text; lone surrogates go to onLone (which returns false to stop).
template <class OnLone>
bool ConvertUtf16(std::u16string_view text, std::string& out, OnLone onLone) {
    // One byte per code unit is the least the result can need; text beyond ASCII may grow it
    // further.
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A run of ASCII (most names are nothing else) in one go.
        std::size_t run = i;
        while (run < text.size() && text[run] < 0x80) ++run;
        if (run > i) {
            const std::size_t at = out.size();
            out.resize(at + (run - i));
            for (std::size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char>(text[k]);
            // The loop's own increment then lands on the first unit after the run.
            i = run - 1;
            continue;
        }
        const char16_t u = text[i];
        if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            // Only this one unit is consumed, so whatever follows an unpaired high surrogate is
            // still converted on its own.
            if (!onLone(out)) return false;
        } else {
            AppendUtf8(out, u);
        }
    }
    return true;
}

}  // namespace

char16_t Windows1252ToUnicode(unsigned char byte) noexcept {
    if (byte >= 0x80 && byte < 0xA0) return kHighControls[byte - 0x80];
    return byte;
}

std::u16string AnsiToUnicode(std::string_view text) {
    std::u16string result(text.size(), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        result[i] = AnsiCharToUnicode(static_cast<unsigned char>(text[i]));
    return result;
}

bool TryUnicodeToUtf8(std::u16string_view text, std::string& out) {
    return ConvertUtf16(text, out, [](std::string&) { return false; });
}

void AppendUnicodeAsUtf8(std::u16string_view text, std::string& out) {
    // The callback never stops the walk, so the result is always true and can be ignored.
    ConvertUtf16(text, out, [](std::string& o) {
        AppendUtf8(o, 0xFFFD);
        return true;
    });
}

std::string UnicodeToUtf8(std::u16string_view text) {
    std::string out;
    AppendUnicodeAsUtf8(text, out);
    return out;
}

void AppendAnsiAsUtf8(std::string_view text, std::string& out) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A run of ASCII (most names are nothing else) as it stands.
        std::size_t run = i;
        while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
        out.append(text.data() + i, run - i);
        // Without this check, text ending in ASCII would be read one byte past its end below.
        if (run == text.size()) break;
        AppendUtf8(out, AnsiCharToUnicode(static_cast<unsigned char>(text[run])));
        i = run + 1;
    }
}

std::u16string Utf8ToUnicode(std::string_view text) {
    std::u16string out;
    // No sequence yields more units than it has bytes (four bytes give two units, a malformed one
    // at least one byte for one unit), so this room suffices.
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < n) {
        const unsigned char b = byteAt(i);
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // C0 and C1 could only begin overlong forms. They, stray continuation bytes and F5 to FF
        // leave len at 0.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            cp = b & 0x1F;
            min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            cp = b & 0x0F;
            min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            cp = b & 0x07;
            min = 0x10000;
        }
        std::size_t k = 1;
        if (len != 0) {
            // k counts the bytes that belong together, stopping at the end of the text or at the
            // first byte that is no continuation.
            for (; k < len && i + k < n && (byteAt(i + k) & 0xC0) == 0x80; ++k)
                cp = (cp << 6) | (byteAt(i + k) & 0x3F);
        }
        // Besides cut-off sequences this rejects overlong forms (E0 80 80 gives 0, below 0x800),
        // encoded surrogates (ED A0 80 gives 0xD800) and values past U+10FFFF (F4 90 80 80).
        if (len == 0 || k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Only the bytes examined are skipped: in E2 82 41 the first two become one U+FFFD and
            // 41 is decoded as "A".
            i += (len == 0) ? 1 : k;
            continue;
        }
        if (cp >= 0x10000) {
            // The reverse of the pairing in ConvertUtf16: 0x1F600 leaves 0xF600, whose upper ten
            // bits give D83D and lower ten DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

}  // namespace vorna
