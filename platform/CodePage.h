// Text conversions between the 8-bit code page of MAP files and UTF-16/UTF-8.
//
// MAP files are written in the system's ANSI code page; on Linux there is no
// such thing, so the tool reads them as Windows-1252 (Western European),
// where every byte maps to exactly one UTF-16 code unit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

// The UTF-16 code unit of one Windows-1252 byte.  The five bytes the code
// page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 control
// of the same value, as Windows does.
char16_t AnsiCharToUnicode(unsigned char byte) noexcept;

// Decodes 8-bit text byte by byte (the result has as many code units).
std::u16string AnsiToUnicode(std::string_view text);

// UTF-16 to UTF-8; false when the text holds an unpaired surrogate (out is
// then incomplete).
bool TryUnicodeToUtf8(std::u16string_view text, std::string& out);
// UTF-16 to UTF-8 with U+FFFD for every unpaired surrogate.
std::string UnicodeToUtf8(std::u16string_view text);
// UTF-8 to UTF-16 with U+FFFD for every malformed sequence.
std::u16string Utf8ToUnicode(std::string_view text);

}  // namespace vorna
