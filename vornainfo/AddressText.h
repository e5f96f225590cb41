// Code addresses as people write them, and how they are found in free text.
//
// vornainfo takes hexadecimal addresses (up to 64 bits; whether a module
// takes more than 32 is its caller's decision) in the forms that debuggers,
// crash dialogs and Pascal sources use: plain digits (0048D7E4), a C prefix
// (0x0048D7E4), a Pascal prefix ($0048D7E4) or an assembler suffix
// (0048D7E4h).  Letter case does not matter.  One marker at most: "0x12h"
// is refused rather than guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct AddressParse {
    bool ok = false;
    std::uint64_t value = 0;
    std::string error;  // why the text is not an address, when !ok
};

// Reads one address; the whole text must be the address.
AddressParse ParseAddress(std::string_view text);

// One address-like word of a line of free text (a crash log, a stack dump).
struct AddressToken {
    std::size_t offset = 0;  // byte offset of the word in the line
    std::string_view text;   // the word itself, marker included
    std::uint64_t value = 0;
};

// Every word of the line that reads as an address.  Words are runs of
// letters, digits and "$"; a word that is not a valid address (an ordinary
// English word, a number too large for 64 bits) is skipped silently, so the
// caller decides by the value (inside the module's code or not) which ones
// are worth annotating.
std::vector<AddressToken> FindAddressTokens(std::string_view line);

// "0x0048D7E4": the form in which vornainfo prints addresses; 16 digits
// when `wide` (addresses of 64-bit modules) or when the value needs them.
std::string FormatAddress(std::uint64_t value, bool wide = false);
// "0x14": offsets, without leading zeros.
std::string FormatOffset(std::uint32_t value);

}  // namespace vorna
