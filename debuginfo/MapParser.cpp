#include "debuginfo/MapParser.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/CodePage.h"
#include "platform/FileMapping.h"

namespace vorna {
namespace {

inline bool IsWhite(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 32 || (b >= 9 && b <= 13);
}
inline bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Value of a hexadecimal digit, or 0xFF.
struct HexTable {
    unsigned char value[256];
    constexpr HexTable() : value() {
        for (int i = 0; i < 256; ++i) value[i] = 0xFF;
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<unsigned char>(i);
        for (int i = 0; i < 6; ++i) {
            value['A' + i] = static_cast<unsigned char>(10 + i);
            value['a' + i] = static_cast<unsigned char>(10 + i);
        }
    }
};
constexpr HexTable kHex;

// The walk's cursor.  Every reader stops at the end of the text: there, no
// byte is white space, a line end, a digit or anything a reader looks for.
struct Cursor {
    const char* p;
    const char* end;

    bool AtTextEnd() const { return p >= end; }
    bool AtDigit() const { return p < end && IsDigit(*p); }

    void SkipBlanks() {
        // Runs of spaces (the padding of every column) are passed 8 bytes at
        // a time; the byte loop then finishes on any other white space.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            const std::uint64_t other = word ^ 0x2020202020202020ull;
            if (other != 0) {
                p += LowestNonZeroByte(other);
                break;
            }
            p += 8;
        }
        while (p < end && IsWhite(*p)) ++p;
    }
    // Index of the first byte in memory order that is not zero.
    static int LowestNonZeroByte(std::uint64_t word) {
        if constexpr (std::endian::native == std::endian::little)
            return __builtin_ctzll(word) >> 3;
        else
            return __builtin_clzll(word) >> 3;
    }
    // To the next line-end byte (or stay on one), then over white space: the
    // first non-blank byte after the current line, across blank lines.
    void SkipPastLineEnd() {
        while (p < end && !IsLineEnd(*p)) ++p;
        SkipBlanks();
    }
    // The bytes up to CR, LF or a zero byte; the cursor stays on that byte.
    std::string_view ReadLine() {
        const char* q = p;
        while (q < end && *q != '\r' && *q != '\n' && *q != '\0') ++q;
        std::string_view line(p, static_cast<std::size_t>(q - p));
        p = q;
        return line;
    }
    // The number readers need no end check: the byte after the text is an
    // LF, which is no digit, no 'H' and no ':', so they stop there at the
    // latest, on the end itself.
    std::uint32_t ReadDecimal() {
        std::uint32_t value = 0;
        while (IsDigit(*p)) {
            value = value * 10u + static_cast<std::uint32_t>(*p - '0');
            ++p;
        }
        return value;
    }
    std::uint32_t ReadHex() {
        std::uint32_t value = 0;
        // Addresses come as runs of 8 and 4 digits: such a run is looked up
        // as a whole (independent lookups, one test), then the digit loop
        // goes on from there as for any other run.
        const auto* q = reinterpret_cast<const unsigned char*>(p);
        if (end - p >= 8) {
            const unsigned d0 = kHex.value[q[0]], d1 = kHex.value[q[1]], d2 = kHex.value[q[2]],
                           d3 = kHex.value[q[3]], d4 = kHex.value[q[4]], d5 = kHex.value[q[5]],
                           d6 = kHex.value[q[6]], d7 = kHex.value[q[7]];
            if (((d0 | d1 | d2 | d3 | d4 | d5 | d6 | d7) & 0xF0) == 0) {
                value = d0 << 28 | d1 << 24 | d2 << 20 | d3 << 16 | d4 << 12 | d5 << 8 | d6 << 4 | d7;
                p += 8;
            } else if (((d0 | d1 | d2 | d3) & 0xF0) == 0) {
                value = d0 << 12 | d1 << 8 | d2 << 4 | d3;
                p += 4;
            }
        }
        for (;;) {
            const unsigned char digit = kHex.value[static_cast<unsigned char>(*p)];
            if (digit == 0xFF) break;
            value = (value << 4) | digit;
            ++p;
        }
        if (*p == 'H' || *p == 'h') ++p;
        return value;
    }
    TMapLocation ReadLocation() {
        TMapLocation location;
        location.SegNumber = static_cast<std::uint16_t>(ReadHex());
        if (*p == ':') {
            ++p;
            location.SegOffset = ReadHex();
        }
        return location;
    }
    // Skips blanks, then a word; the result is where the word begins.
    TMapTextPos ReadToken() {
        SkipBlanks();
        const TMapTextPos token{p};
        while (p < end && !IsWhite(*p)) ++p;
        return token;
    }
    // To just after the next "<c>=" (case-sensitive, across lines), or to the end.
    void SeekParam(char c) {
        while (p < end) {
            const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
            if (!hit) {
                p = end;
                return;
            }
            p = static_cast<const char*>(hit);
            if (end - p >= 2 && p[1] == '=') {
                p += 2;
                return;
            }
            ++p;
        }
    }
    // A header line holds each word, each first occurring after the previous
    // word's first occurrence.  The cursor ends on the first non-blank byte
    // after the header line, or at the end of the text when none was found.
    bool FindHeader(const std::string_view (&words)[4]) {
        bool found = false;
        while (!AtTextEnd()) {
            if (IsHeader(ReadLine(), words)) {
                found = true;
                break;
            }
            SkipPastLineEnd();
        }
        if (!AtTextEnd()) SkipBlanks();
        return found;
    }
    static bool IsHeader(std::string_view line, const std::string_view (&words)[4]) {
        std::size_t previous = 0;
        bool first = true;
        for (const std::string_view word : words) {
            const std::size_t at = line.find(word);
            if (at == std::string_view::npos) return false;
            if (!first && at <= previous) return false;
            previous = at;
            first = false;
        }
        return true;
    }
    // Looks only at the cursor (after blanks); steps over the prefix when it
    // is there.  Blanks after it are skipped either way.
    bool MatchPrefix(std::string_view prefix) {
        if (AtTextEnd()) return false;
        SkipBlanks();
        const bool match = static_cast<std::size_t>(end - p) >= prefix.size() &&
                           std::memcmp(p, prefix.data(), prefix.size()) == 0;
        if (match) p += prefix.size();
        SkipBlanks();
        return match;
    }
};

constexpr std::string_view kClassHeader[4] = {"Start", "Length", "Name", "Class"};
constexpr std::string_view kSegmentHeader[4] = {"Detailed", "map", "of", "segments"};
constexpr std::string_view kPublicsByNameHeader[4] = {"Address", "Publics", "by", "Name"};
constexpr std::string_view kPublicsByValueHeader[4] = {"Address", "Publics", "by", "Value"};
constexpr std::string_view kLineNumbersPrefix = "Line numbers for";

}  // namespace

TAbstractMapParser::TAbstractMapParser(const std::string& mapPath, std::uint32_t moduleBase)
    : FModuleBase(moduleBase) {
    FMapping = TFileMapping::OpenIfExists(mapPath);
    if (FMapping) {
        FText = FMapping->Data();
        FLength = FMapping->Size();
    }
}

TAbstractMapParser::TAbstractMapParser(TMapTextBytes text, std::uint32_t moduleBase)
    : FModuleBase(moduleBase) {
    // The copy carries the same LF after its end as a mapped file.
    FCopy = std::make_unique<char[]>(text.Text.size() + 1);
    if (!text.Text.empty()) std::memcpy(FCopy.get(), text.Text.data(), text.Text.size());
    FCopy[text.Text.size()] = '\n';
    FText = FCopy.get();
    FLength = text.Text.size();
}

TAbstractMapParser::~TAbstractMapParser() = default;

std::string_view TAbstractMapParser::MapTextSpan(TMapTextPos textPos, bool toLineEnd) {
    // Every held text is followed by an LF outside it, so each scan below
    // stops at the end of the text at the latest.
    if (!textPos) return {};
    const char* p = textPos.Ptr;
    const char* q;
    if (*p == '(') {
        // A file name may hold parentheses of its own, as in a path under
        // "C:\Program Files (x86)\": the name ends at the ')' that closes
        // the opening one.
        q = ++p;
        for (int depth = 0; !IsLineEnd(*q) && (*q != ')' || depth > 0); ++q) {
            if (*q == '(') ++depth;
            if (*q == ')') --depth;
        }
    } else if (toLineEnd) {
        q = p;
        while (*q != '(' && !IsLineEnd(*q)) ++q;
    } else {
        q = p;
        while (*q != '(' && !IsWhite(*q)) ++q;
    }
    return std::string_view(p, static_cast<std::size_t>(q - p));
}

std::u16string TAbstractMapParser::MapTextToString(TMapTextPos textPos, bool toLineEnd) {
    return AnsiToUnicode(MapTextSpan(textPos, toLineEnd));
}

void TAbstractMapParser::ReadMapText() {
    if (!FText) return;
    Cursor c{FText, FText + FLength};

    if (c.FindHeader(kClassHeader)) {
        while (c.AtDigit()) {
            const TMapLocation location = c.ReadLocation();
            c.SkipBlanks();
            const std::uint32_t length = c.ReadHex();
            const TMapTextPos sectionPos = c.ReadToken();
            const TMapTextPos classPos = c.ReadToken();
            c.SkipPastLineEnd();
            HandleClassEntry(location, length, sectionPos, classPos);
        }
    }

    if (c.FindHeader(kSegmentHeader)) {
        while (c.AtDigit()) {
            const TMapLocation location = c.ReadLocation();
            c.SkipBlanks();
            const std::uint32_t length = c.ReadHex();
            c.SeekParam('C');
            const TMapTextPos classPos = c.ReadToken();
            c.SeekParam('M');
            const TMapTextPos unitPos = c.ReadToken();
            c.SkipPastLineEnd();
            HandleSegmentEntry(location, length, classPos, unitPos);
        }
    }

    // Both publics sections hold the same lines: an address and a name.
    auto readPublics = [&c](const std::string_view(&header)[4], auto handle) {
        if (!c.FindHeader(header)) return;
        while (c.AtDigit()) {
            const TMapLocation location = c.ReadLocation();
            const TMapTextPos namePos = c.ReadToken();
            c.SkipPastLineEnd();
            handle(location, namePos);
        }
    };
    readPublics(kPublicsByNameHeader, [this](TMapLocation l, TMapTextPos n) { HandlePublicByName(l, n); });
    readPublics(kPublicsByValueHeader, [this](TMapLocation l, TMapTextPos n) { HandlePublicByValue(l, n); });

    // The '(' of a head is searched without a line bound.  The result of the
    // last search is kept, so heads without a '(' anywhere after them cost one
    // search in total instead of one each.
    const char* parenFrom = nullptr;
    const char* parenFound = nullptr;
    while (c.MatchPrefix(kLineNumbersPrefix)) {
        FCurrentUnitPos = TMapTextPos{c.p};
        if (!parenFrom || c.p < parenFrom || (parenFound && parenFound < c.p)) {
            parenFrom = c.p;
            parenFound =
                static_cast<const char*>(std::memchr(c.p, '(', static_cast<std::size_t>(c.end - c.p)));
        }
        FCurrentFilePos = TMapTextPos{parenFound};
        c.SkipPastLineEnd();
        HandleLineUnit(FCurrentUnitPos, FCurrentFilePos);
        do {
            c.SkipBlanks();
            const auto lineNo = static_cast<std::int32_t>(c.ReadDecimal());
            c.SkipBlanks();
            const TMapLocation location = c.ReadLocation();
            c.SkipBlanks();
            HandleLineNumber(lineNo, location);
        } while (c.AtDigit());
    }
}

}  // namespace vorna
