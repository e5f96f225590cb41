#include "debuginfo/MapParser.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/ByteIO.h"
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

// The bytes that end a public's whole name: "(", CR and LF.
struct NameEndTable {
    bool ends[256];
    constexpr NameEndTable() : ends() { ends['('] = ends['\r'] = ends['\n'] = true; }
};
constexpr NameEndTable kNameEnd;

// Eight bytes of text as one word, the first byte in the lowest bits.
inline std::uint64_t LoadWord(const char* p) { return LoadLE64(reinterpret_cast<const std::uint8_t*>(p)); }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Index of the lowest byte of a word (from LoadWord) that is not zero.
inline int LowestNonZeroByte(std::uint64_t word) { return __builtin_ctzll(word) >> 3; }

// The high bit of each byte of the word equal to c.  Exact up to and
// including the lowest such byte (a borrow only runs towards higher bytes),
// which is all the readers ask of it.
inline std::uint64_t BytesEqual(std::uint64_t word, char c) {
    const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHighBits;
}

// The value of eight hexadecimal digits "0"-"9" or "A"-"F" (the first byte
// the highest digit); false for any other byte, lower-case letters included
// (the general reader takes those).  A byte is such a digit exactly when the
// digit value made of its low nibble (plus 9 with bit 6 set) is below 16 and
// writes back as the byte itself.
inline bool ReadUpperHexWord(std::uint64_t word, std::uint32_t& value) {
    std::uint64_t v = (word & (kOnes * 0x0F)) + ((word >> 6) & kOnes) * 9;
    const std::uint64_t letters = ((v + kOnes * 6) >> 4) & kOnes;  // digit values of 10 and more
    if ((v & (kOnes * 0xF0)) != 0 || v + kOnes * '0' + letters * 7 != word) return false;
    v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFull;   // pairs of digits
    v = ((v << 8) | (v >> 16)) & 0x0000FFFF0000FFFFull;  // groups of four
    value = static_cast<std::uint32_t>((v << 16) | (v >> 32));
    return true;
}

// The number of leading decimal digits of the word, 8 when all are.  A byte
// whose high nibble is 3 is a digit unless adding 6 carries into that
// nibble; carries start only at bytes above 0xF9, none of them digits.
inline int LeadingDigits(std::uint64_t word) {
    const std::uint64_t highNibbles = kOnes * 0xF0, threes = kOnes * 0x30;
    const std::uint64_t other =
        ((word & highNibbles) ^ threes) | (((word + kOnes * 6) & highNibbles) ^ threes);
    return other == 0 ? 8 : LowestNonZeroByte(other);
}

// The value of the first `count` (1-7) bytes of the word, all decimal digits.
inline std::uint32_t DecimalWordValue(std::uint64_t word, int count) {
    // The digits moved to the top: the bytes below read as leading zeros.
    std::uint64_t v = (word & (kOnes * 0x0F)) << (8 * (8 - count));
    v = (v * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return static_cast<std::uint32_t>(((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32);
}

// The walk's cursor.  Every reader stops at the end of the text: there, no
// byte is white space, a line end, a digit or anything a reader looks for.
struct Cursor {
    const char* p;
    const char* end;

    bool AtTextEnd() const { return p >= end; }
    bool AtDigit() const { return p < end && IsDigit(*p); }

    void SkipBlanks() {
        // Runs of spaces (the padding of every column) are passed 8 bytes at
        // a time; any other white space byte is stepped over on its own and
        // the word steps go on after it.
        while (end - p >= 8) {
            const std::uint64_t other = LoadWord(p) ^ (kOnes * ' ');
            if (other == 0) {
                p += 8;
                continue;
            }
            p += LowestNonZeroByte(other);
            if (!IsWhite(*p)) return;
            ++p;
        }
        while (p < end && IsWhite(*p)) ++p;
    }
    // To the next CR or LF, or to the end.
    void SkipToLineEnd() {
        while (end - p >= 8) {
            const std::uint64_t word = LoadWord(p);
            const std::uint64_t ends = BytesEqual(word, '\r') | BytesEqual(word, '\n');
            if (ends != 0) {
                p += LowestNonZeroByte(ends);
                return;
            }
            p += 8;
        }
        while (p < end && !IsLineEnd(*p)) ++p;
    }
    // To the next line-end byte (or stay on one), then over white space: the
    // first non-blank byte after the current line, across blank lines.
    void SkipPastLineEnd() {
        SkipToLineEnd();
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
    // The line pair as the linker writes it, "<decimal> <4 hex>:<8 hex>"
    // (upper-case digits) followed by a byte that ends the offset (no hex
    // digit, no "H"), read a word at a time; the cursor ends after the
    // offset, where ReadDecimal, SkipBlanks and ReadLocation would leave it.
    // False (nothing moved) for any other shape, which those readers then
    // take.
    bool ReadCommonPair(std::uint32_t& lineNo, TMapLocation& location) {
        if (end - p < 32) return false;
        const std::uint64_t head = LoadWord(p);
        const int digits = LeadingDigits(head);
        if (digits == 0 || digits == 8) return false;
        const char* q = p + digits;
        if (q[0] != ' ' || !ReadCommonLocation(q + 1, location)) return false;
        lineNo = DecimalWordValue(head, digits);
        p = q + 14;
        return true;
    }
    // The next pair in the linker's columns, from the end of the previous
    // one (the cursor): after one blank, or after CR LF at the start of the
    // next line, the line number right-aligned in six places, then the
    // location as for ReadCommonPair.  Where each pair begins is known
    // without reading the blanks before it, so pair after pair is read
    // without waiting for the one before.  Where the blanks and the pair
    // have this shape, SkipBlanks and ReadCommonPair would read the same;
    // false (nothing moved) where they do not.
    bool ReadColumnPair(std::uint32_t& lineNo, TMapLocation& location) {
        if (end - p < 40) return false;
        const bool lineStart = p[0] == '\r' && p[1] == '\n';
        const char* field = lineStart ? p + 2 : p;
        const int width = lineStart ? 6 : 7;  // blanks and digits
        const std::uint64_t word = LoadWord(field);
        const std::uint64_t nonBlank = word ^ (kOnes * ' ');
        if (nonBlank == 0) return false;
        const int blanks = LowestNonZeroByte(nonBlank);
        const int digits = width - blanks;
        const std::uint64_t number = word >> (8 * blanks);
        if (digits <= 0 || field[width] != ' ' || LeadingDigits(number) < digits) return false;
        if (!ReadCommonLocation(field + width + 1, location)) return false;
        lineNo = DecimalWordValue(number, digits);
        p = field + width + 14;
        return true;
    }
    // A location "<4 hex>:<8 hex>" at the cursor as ReadCommonLocation
    // takes it, read as ReadLocation would read it; false (nothing moved)
    // for any other.
    bool ReadCommonLocationHere(TMapLocation& location) {
        if (end - p < 16 || !ReadCommonLocation(p, location)) return false;
        p += 13;
        return true;
    }
    // "<4 hex>:<8 hex>" at `at`, upper-case digits, followed by a byte that
    // ends the offset.  The segment digits of the previous pair are kept
    // with their value: a block's pairs share one segment.
    bool ReadCommonLocation(const char* at, TMapLocation& location) {
        if (at[4] != ':') return false;
        std::uint32_t segDigits;
        std::memcpy(&segDigits, at, 4);
        if (segDigits != lastSegDigits) {
            // Four digits after four zeros.
            std::uint32_t seg;
            if (!ReadUpperHexWord((LoadWord(at) << 32) | (kOnes * '0' >> 32), seg)) return false;
            lastSegDigits = segDigits;
            lastSeg = static_cast<std::uint16_t>(seg);
        }
        std::uint32_t offset;
        if (!ReadUpperHexWord(LoadWord(at + 5), offset)) return false;
        const char after = at[13];
        if (kHex.value[static_cast<unsigned char>(after)] != 0xFF || after == 'H' || after == 'h')
            return false;
        location.SegNumber = lastSeg;
        location.SegOffset = offset;
        return true;
    }
    // Always four upper-case digits with their value: "0000" to begin with.
    std::uint32_t lastSegDigits = 0x30303030u;
    std::uint16_t lastSeg = 0;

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
        // Four bytes a round, each looked up once.
        const auto ends = [](const char* at) { return kNameEnd.ends[static_cast<unsigned char>(*at)]; };
        for (q = p;; q += 4) {
            if (ends(q)) break;
            if (ends(q + 1)) {
                q += 1;
                break;
            }
            if (ends(q + 2)) {
                q += 2;
                break;
            }
            if (ends(q + 3)) {
                q += 3;
                break;
            }
        }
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
            TMapLocation location;
            if (!c.ReadCommonLocationHere(location)) location = c.ReadLocation();
            // The name's word runs to white space, the rest of the line is
            // passed: both end at the first line end after the name.
            c.SkipBlanks();
            const TMapTextPos namePos{c.p};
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
    constexpr std::size_t kLinePairRun = 256;
    std::array<TMapLinePair, kLinePairRun> pairs;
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
        // Each pair starts where the blanks after the head or after the
        // previous pair end.  The block's pairs go to the handler in runs.
        std::size_t count = 0;
        const auto add = [&](std::uint32_t lineNo, TMapLocation location) {
            if (count == kLinePairRun) {
                HandleLineNumbers(std::span<const TMapLinePair>(pairs.data(), count));
                count = 0;
            }
            pairs[count++] = TMapLinePair{static_cast<std::int32_t>(lineNo), location};
        };
        do {
            std::uint32_t lineNo;
            TMapLocation location;
            if (!c.ReadCommonPair(lineNo, location)) {
                lineNo = c.ReadDecimal();
                c.SkipBlanks();
                location = c.ReadLocation();
            }
            add(lineNo, location);
            while (c.ReadColumnPair(lineNo, location)) add(lineNo, location);
            c.SkipBlanks();
        } while (c.AtDigit());
        HandleLineNumbers(std::span<const TMapLinePair>(pairs.data(), count));
    }
}

void TAbstractMapParser::HandleLineNumbers(std::span<const TMapLinePair> pairs) {
    for (const TMapLinePair& pair : pairs) HandleLineNumber(pair.LineNo, pair.Location);
}

}  // namespace vorna
