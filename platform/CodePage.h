// Text conversions between the 8-bit code page of MAP files and UTF-16/UTF-8.
//
// MAP files are written in the system's ANSI code page.  Linux has no such
// thing, so the POSIX build reads them as Windows-1252 (Western European).
// The Windows build uses the system's ANSI code page when that is a
// single-byte one (every byte one UTF-16 code unit) and Windows-1252 where
// it is a double-byte one (932, 936, 949, 950), whose lead and trail bytes
// the byte-by-byte decoding cannot follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ByteIO.h"

namespace vorna {

// The UTF-16 code unit of one byte of the MAP files' code page (above).
char16_t AnsiCharToUnicode(unsigned char byte) noexcept;

// The UTF-16 code unit of one Windows-1252 byte.  The five bytes the code
// page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control
// of the same value, as Windows does.
char16_t Windows1252ToUnicode(unsigned char byte) noexcept;

// Decodes 8-bit text byte by byte (the result has as many code units).
std::u16string AnsiToUnicode(std::string_view text);

// UTF-16 to UTF-8; false when the text holds an unpaired surrogate (out is
// then incomplete).
bool TryUnicodeToUtf8(std::u16string_view text, std::string& out);
// UTF-16 to UTF-8 with U+FFFD for every unpaired surrogate.
std::string UnicodeToUtf8(std::u16string_view text);
void AppendUnicodeAsUtf8(std::u16string_view text, std::string& out);
// 8-bit text of the code page above to UTF-8, appended: the same bytes as
// UnicodeToUtf8(AnsiToUnicode(text)) without the UTF-16 step (every code page
// used here keeps the ASCII bytes as they are).
void AppendAnsiAsUtf8(std::string_view text, std::string& out);
// UTF-8 to UTF-16 with U+FFFD for every malformed sequence.
std::u16string Utf8ToUnicode(std::string_view text);

// True when every byte is ASCII (which every code page keeps as it is, and
// UTF-8 too), eight at a time.
inline bool IsAsciiText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::uint64_t top = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) top |= LoadLE64(bytes + i);
    for (; i < text.size(); ++i) top |= bytes[i];
    return (top & 0x8080808080808080ull) == 0;
}

}  // namespace vorna
