// Packed and escaped name forms; see NameEncoding.h for the byte layout.
#include "debuginfo/NameEncoding.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteIO.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"

namespace vorna {

void RaiseUnexpectedEOSequence() { throw EUnexpectedEOSequenceError(std::string(kBadSequenceMessage)); }

namespace {

constexpr std::uint8_t kEscapedLead = 1;
constexpr std::uint8_t kAtMarker = 2;
constexpr std::size_t kMaxPackedChars = 255;

// The 6-bit code of one character of a packed name.
inline std::uint32_t CharCode(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - 47u;
    if (c >= u'A' && c <= u'Z') return c - 54u;
    if (c >= u'a' && c <= u'z') return c - 60u;
    return 63u;
}

inline char16_t CodeChar(std::uint32_t code) {
    if (code <= 10) return static_cast<char16_t>(code + 47);
    if (code <= 36) return static_cast<char16_t>(code + 54);
    if (code <= 62) return static_cast<char16_t>(code + 60);
    return u'_';
}

inline std::uint8_t Mask(std::uint8_t b) { return b == 0xAA ? b : static_cast<std::uint8_t>(b ^ 0xAA); }

// Packs 6-bit codes low bits first; whole bytes leave from the bottom.
class SixBitPacker {
public:
    explicit SixBitPacker(ByteString& out) : out_(out) {}
    void Put(std::uint32_t code) {
        bits_ |= code << count_;
        count_ += 6;
        while (count_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(bits_));
            bits_ >>= 8;
            count_ -= 8;
        }
    }
    // The end code (0) adds 6 zero bits; flushes what holds any of them.
    void Finish() {
        Put(0);
        if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(bits_));
    }

private:
    ByteString& out_;
    std::uint32_t bits_ = 0;
    unsigned count_ = 0;
};

// Appends the masked UTF-8 bytes of the name.
void AppendEscaped(std::u16string_view name, ByteString& out) {
    const std::size_t start = out.size();
    AppendUtf8(name, out);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = Mask(out[i]);
}

}  // namespace

bool IsNameChar(char16_t c) {
    if (c < 0x80) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || c == u'_' || (c >= u'a' && c <= u'z');
    }
    if (c == 0xB7) return true;
    if (c >= 0xC0 && c <= 0xD6) return true;
    if (c >= 0xD8 && c <= 0xF6) return true;
    if (c >= 0xF8 && c <= 0x37D) return true;
    if (c >= 0x37F && c <= 0x1FFF) return true;
    if (c >= 0x200C && c <= 0x200D) return true;
    if (c >= 0x203F && c <= 0x2040) return true;
    if (c >= 0x2070 && c <= 0x218F) return true;
    if (c >= 0x2C00 && c <= 0x2FEF) return true;
    if (c >= 0x3001 && c <= 0xD7FF) return true;
    if (c >= 0xF900 && c <= 0xFDCF) return true;
    if (c >= 0xFDF0 && c <= 0xFFFD) return true;
    return false;
}

void AppendUtf8(std::u16string_view text, ByteString& out) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<std::uint8_t>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (c >= 0xDC00 || i + 1 >= n) RaiseUnexpectedEOSequence();
            const std::uint32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) RaiseUnexpectedEOSequence();
            ++i;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            out.push_back(static_cast<std::uint8_t>(0xF0 | (c >> 18)));
            out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<std::uint8_t>(0xE0 | (c >> 12)));
            out.push_back(static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        }
    }
}

bool TryDecodeUtf8(std::span<const std::uint8_t> bytes, std::u16string& text) {
    text.clear();
    text.reserve(bytes.size());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t lead = bytes[i++];
        if (lead < 0x80) {
            text.push_back(lead);
            continue;
        }
        std::size_t more;
        std::uint32_t c;
        if (lead < 0xC0) return false;  // continuation byte where a sequence starts
        if (lead < 0xE0) {
            more = 1;
            c = lead & 0x1F;
        } else if (lead < 0xF0) {
            more = 2;
            c = lead & 0x0F;
        } else if (lead < 0xF8) {
            more = 3;
            c = lead & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 0; k < more; ++k) {
            if (i >= n || (bytes[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (bytes[i++] & 0x3F);
        }
        if (c >= 0x10000) {
            if (c > 0x10FFFF) return false;
            c -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            text.push_back(static_cast<char16_t>(c));
        }
    }
    return true;
}

std::u16string DecodeUtf8(std::span<const std::uint8_t> bytes) {
    std::u16string text;
    if (!TryDecodeUtf8(bytes, text)) RaiseUnexpectedEOSequence();
    return text;
}

ByteString MaskBytes(std::span<const std::uint8_t> bytes) {
    ByteString out(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = Mask(bytes[i]);
    return out;
}

void AppendPackedName(std::u16string_view name, ByteString& out) {
    const std::size_t start = (name.size() > 1 && name[0] == u'@') ? 1 : 0;
    bool packable = true;
    for (std::size_t i = start; i < name.size(); ++i) {
        if (!IsNameChar(name[i])) {
            packable = false;
            break;
        }
    }
    // Without the marker, a first byte of 1 or 2 would read as the escaped
    // lead or the marker: the codes of "0"/"1" followed by a code that is a
    // multiple of 4 (the end code included).
    if (packable && start == 0 && !name.empty()) {
        const std::uint32_t c0 = CharCode(name[0]);
        const std::uint32_t c1 = name.size() > 1 ? CharCode(name[1]) : 0;
        if ((c0 == 1 || c0 == 2) && (c1 & 3) == 0) packable = false;
    }
    if (!packable) {
        out.push_back(kEscapedLead);
        AppendEscaped(name, out);
        out.push_back(0);
        return;
    }
    if (start == 1) out.push_back(kAtMarker);
    SixBitPacker packer(out);
    for (std::size_t i = start; i < name.size(); ++i) packer.Put(CharCode(name[i]));
    packer.Finish();
}

namespace {

// The 6-bit code of each byte that is an ASCII name character; kNotName for
// the other ASCII bytes, kNotAscii for the bytes 0x80 and above.
constexpr std::uint8_t kNotName = 0x40;
constexpr std::uint8_t kNotAscii = 0x80;
struct AsciiCodeTable {
    std::uint8_t code[256];
    AsciiCodeTable() {
        for (int c = 0; c < 256; ++c)
            code[c] = c >= 0x80 ? kNotAscii
                      : IsNameChar(static_cast<char16_t>(c))
                          ? static_cast<std::uint8_t>(CharCode(static_cast<char16_t>(c)))
                          : kNotName;
    }
};
const AsciiCodeTable kAsciiCodes;

}  // namespace

bool AppendPackedAsciiName(std::string_view name, ByteString& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    const std::size_t start = (n > 1 && bytes[0] == '@') ? 1 : 0;
    // One look at each byte: a leading "@" is ASCII and needs no code.
    unsigned kinds = 0;
    for (std::size_t i = start; i < n; ++i) kinds |= kAsciiCodes.code[bytes[i]];
    if (kinds & kNotAscii) return false;
    bool packable = (kinds & kNotName) == 0;
    if (packable && start == 0 && n > 0) {
        const std::uint32_t c0 = kAsciiCodes.code[bytes[0]];
        const std::uint32_t c1 = n > 1 ? kAsciiCodes.code[bytes[1]] : 0;
        if ((c0 == 1 || c0 == 2) && (c1 & 3) == 0) packable = false;
    }
    const std::size_t at = out.size();
    if (!packable) {
        // ASCII is its own UTF-8, and no ASCII byte is 0xAA.
        out.resize(at + n + 2);
        std::uint8_t* form = out.data() + at;
        *form++ = kEscapedLead;
        for (std::size_t i = 0; i < n; ++i) form[i] = static_cast<std::uint8_t>(bytes[i] ^ 0xAA);
        form[n] = 0;
        return true;
    }
    // The codes and the end code, low bits first, in ceil(6 * codes / 8)
    // bytes; eight codes make six whole bytes.
    const std::size_t codes = n - start + 1;
    out.resize(at + start + (6 * codes + 7) / 8);
    std::uint8_t* form = out.data() + at;
    if (start == 1) *form++ = kAtMarker;
    std::uint64_t bits = 0;
    unsigned count = 0;
    for (std::size_t i = start; i < n; ++i) {
        bits |= std::uint64_t{kAsciiCodes.code[bytes[i]]} << count;
        count += 6;
        if (count == 48) {
            for (int k = 0; k < 6; ++k) form[k] = static_cast<std::uint8_t>(bits >> (8 * k));
            form += 6;
            bits = 0;
            count = 0;
        }
    }
    count += 6;  // the end code's zero bits
    for (; count > 0; count = count > 8 ? count - 8 : 0) {
        *form++ = static_cast<std::uint8_t>(bits);
        bits >>= 8;
    }
    return true;
}

ByteString PackName(std::u16string_view name) {
    ByteString out;
    out.reserve(name.size() + 2);
    AppendPackedName(name, out);
    return out;
}

namespace {

// The packed form (after the marker check of its caller) into `text`, which
// takes push_back of a character (always ASCII here) and size().
template <typename Text>
void UnpackSixBit(std::span<const std::uint8_t> form, Text& text) {
    const std::size_t n = form.size();
    std::size_t p = 0;
    if (form[0] == kAtMarker) {
        text.push_back(u'@');
        p = 1;
    }
    std::size_t k = 0;
    // Whole groups of three bytes give four codes at once while the group and
    // room for its four characters are there; the loop below takes the rest
    // as it would have taken these.
    while (p + 3 <= n && text.size() + 4 <= kMaxPackedChars) {
        const std::uint32_t group =
            std::uint32_t{form[p]} | std::uint32_t{form[p + 1]} << 8 | std::uint32_t{form[p + 2]} << 16;
        for (int c = 0; c < 4; ++c) {
            const std::uint32_t code = (group >> (6 * c)) & 63u;
            if (code == 0) return;
            text.push_back(CodeChar(code));
        }
        p += 3;
    }
    while (text.size() < kMaxPackedChars && p < n) {
        std::uint32_t code;
        switch (k & 3) {
            case 0:
                code = form[p] & 63u;
                break;
            case 1:
                if (p + 1 >= n) return;
                code = (form[p] >> 6) + (form[p + 1] & 15u) * 4;
                ++p;
                break;
            case 2:
                if (p + 1 >= n) return;
                code = (form[p] >> 4) + (form[p + 1] & 3u) * 16;
                ++p;
                break;
            default:
                code = form[p] >> 2;
                ++p;
                break;
        }
        if (code == 0) break;
        text.push_back(CodeChar(code));
        ++k;
    }
}

// The escaped form's bytes, unmasked: up to the zero byte.
std::span<const std::uint8_t> EscapedBytes(std::span<const std::uint8_t> form) {
    const void* zero = form.size() > 1 ? std::memchr(form.data() + 1, 0, form.size() - 1) : nullptr;
    const std::size_t end =
        zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - form.data()) : form.size();
    return form.subspan(1, end - 1);
}

// The escaped bytes unmasked and appended to `out` when every one of them is
// ASCII; false, and `out` as it was, when one is not.  Eight bytes at a
// time: a masked ASCII byte has its top bit set and is not 0xAA (which
// stands for itself).
bool TryAppendUnmaskedAscii(std::span<const std::uint8_t> bytes, std::string& out) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::size_t at = out.size(), n = bytes.size();
    out.resize(at + n);
    char* to = out.data() + at;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t word = LoadLE64(bytes.data() + i);
        const std::uint64_t plain = word ^ (kOnes * 0xAA);  // a zero byte where the stored one was 0xAA
        const bool zeroByte = ((plain - kOnes) & ~plain & (kOnes * 0x80)) != 0;
        if ((word & (kOnes * 0x80)) != kOnes * 0x80 || zeroByte) {
            out.resize(at);
            return false;
        }
        StoreLE64(reinterpret_cast<std::uint8_t*>(to + i), plain);
    }
    for (; i < n; ++i) {
        const std::uint8_t plain = Mask(bytes[i]);
        if (plain >= 0x80) {
            out.resize(at);
            return false;
        }
        to[i] = static_cast<char>(plain);
    }
    return true;
}

}  // namespace

bool TryUnpackName(std::span<const std::uint8_t> form, std::u16string& text) {
    text.clear();
    if (form.empty()) return true;
    if (form[0] == kEscapedLead) return TryDecodeUtf8(MaskBytes(EscapedBytes(form)), text);
    UnpackSixBit(form, text);
    return true;
}

bool TryAppendUnpackedNameUtf8(std::span<const std::uint8_t> form, std::string& out, std::u16string& wide) {
    if (form.empty()) return true;
    if (form[0] == kEscapedLead) {
        const auto bytes = EscapedBytes(form);
        // ASCII, as most names are, is its own UTF-8.
        if (TryAppendUnmaskedAscii(bytes, out)) return true;
        if (!TryDecodeUtf8(MaskBytes(bytes), wide)) return false;
        AppendUnicodeAsUtf8(wide, out);
        return true;
    }
    struct AsciiText {  // at most kMaxPackedChars
        char chars[kMaxPackedChars];
        std::size_t count = 0;
        void push_back(char16_t c) { chars[count++] = static_cast<char>(c); }
        std::size_t size() const { return count; }
    } text;
    UnpackSixBit(form, text);
    out.append(text.chars, text.count);
    return true;
}

std::u16string UnpackName(std::span<const std::uint8_t> form) {
    std::u16string text;
    if (!TryUnpackName(form, text)) RaiseUnexpectedEOSequence();
    return text;
}

char16_t FoldCase(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c < 0x100) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? static_cast<char16_t>(c + 32) : c;
    if (c < 0x180) {
        if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
            return static_cast<char16_t>(c | 1);
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
            return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        if (c == 0x178) return 0xFF;
        return c;
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 0x20);
    if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
    if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);
    return c;
}

bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

}  // namespace vorna
