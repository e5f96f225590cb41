// The two byte forms of a name in the debug data, and their decoding.
//
// Packed form: names made of identifier characters only (after an optional
// leading "@") are stored as 6-bit codes, four codes in three bytes, the code
// of each character in the next 6 bits of a little-endian bit stream:
//     0 ends the name, 1-10 are "0"-"9", 11-36 "A"-"Z", 37-62 "a"-"z",
//     63 "_" and every other identifier character (read back as "_").
// A name with a leading "@" (and at least one more character) starts with the
// marker byte 2; the "@" itself gets no code.  The form ends with the byte that
// holds the last bits of the end code, so n codes take ceil(3n/4) bytes.
//
// Escaped form: every other name is the byte 1, the UTF-8 bytes of the whole
// name each XORed with 0xAA (except 0xAA itself, which stays; MaskBytes), and a
// closing zero byte.
//
// The first byte tells the forms apart: 1 is escaped, 2 is the "@" marker,
// anything else is the first byte of the codes.  A packed name without marker
// whose first byte would come out as 1 or 2 (a name starting with "0" or "1"
// whose second code is a multiple of 4, such as "0" or "1B") would be misread,
// so such names are written in the escaped form instead.
//
// Text is UTF-16 (std::u16string); identifiers are tested per code unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/ByteIO.h"

namespace vorna {

// True for the UTF-16 code units that may stand in a packed name.
bool IsNameChar(char16_t c);

// The encoded form of a name that is not empty.  An unpaired surrogate in a
// name raises EUnexpectedEOSequenceError "Unexpected end of sequence".
ByteString PackName(std::u16string_view name);
// The same, appended to `out` (no temporary byte string per name).
void AppendPackedName(std::u16string_view name, ByteString& out);

// The same for a name given as ASCII bytes (each byte one code unit); false,
// with nothing appended, when a byte is 0x80 or above.
bool AppendPackedAsciiName(std::string_view name, ByteString& out);

// Decodes the one form that starts at the first byte of `form`; the span ends
// where the readable memory ends, and decoding never looks beyond it (a form
// cut off by the end yields what was read up to there).  Packed names read back
// at most 255 characters, the "@" included.  Escaped bytes that are not UTF-8
// raise EUnexpectedEOSequenceError "Unexpected end of sequence".
std::u16string UnpackName(std::span<const std::uint8_t> form);
// The same without raising: false where UnpackName raises.
bool TryUnpackName(std::span<const std::uint8_t> form, std::u16string& text);
// The same text appended to `out` as UTF-8 (what AppendUnicodeAsUtf8 makes
// of it), without going through UTF-16 for the ASCII names most are; `wide`
// is a buffer for the others.  False where TryUnpackName fails (`out` then
// holds part of the name).
bool TryAppendUnpackedNameUtf8(std::span<const std::uint8_t> form, std::string& out, std::u16string& wide);

// The message of EUnexpectedEOSequenceError, and the raise itself.
inline constexpr std::string_view kBadSequenceMessage = "Unexpected end of sequence";
[[noreturn]] void RaiseUnexpectedEOSequence();

// XOR 0xAA on every byte except 0xAA itself; its own inverse.
ByteString MaskBytes(std::span<const std::uint8_t> bytes);

// Standard UTF-8 of UTF-16 text; an unpaired surrogate raises
// EUnexpectedEOSequenceError.
void AppendUtf8(std::u16string_view text, ByteString& out);
// UTF-16 text of UTF-8 bytes; a sequence broken off before its end, a
// continuation byte where a sequence should start, or a byte that can start no
// sequence (0xF8-0xFF, or a value beyond U+10FFFF) raises
// EUnexpectedEOSequenceError.
std::u16string DecodeUtf8(std::span<const std::uint8_t> bytes);
// The same without raising: false (text holding what was decoded before the
// broken sequence) where DecodeUtf8 raises.
bool TryDecodeUtf8(std::span<const std::uint8_t> bytes, std::u16string& text);

// Case folding used wherever names compare "ignoring letter case": ASCII
// letters, Latin-1 letters (U+00C0-U+00DE without U+00D7, and U+0178 to
// U+00FF), Latin Extended-A pairs, basic Greek and basic Cyrillic capitals are
// mapped to their small letters; every other code unit is kept as it is.
char16_t FoldCase(char16_t c);
bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b);

}  // namespace vorna
