/*
 * Turns text into 64-bit addresses and addresses back into text. ParseAddress is the one judge of
 * what an address is: FindAddressTokens cuts a line into words and keeps those it accepts, so both
 * follow the same rules for markers and size. A refusal comes back as text in the result, and no
 * state is kept between calls.
 */
#include "vornainfo/AddressText.h"

#include <cstdio>

namespace vorna {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Printable(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%02X", u);
    return std::string("byte ") + buffer;
}

AddressParse Fail(std::string why) {
    AddressParse result;
    result.error = std::move(why);
    return result;
}

// The "$" counts as part of a word so that a Pascal prefix stays with its digits; "a$12" is then
// one word and refused whole.
bool IsWordChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$';
}

}  // namespace

AddressParse ParseAddress(std::string_view text) {
    if (text.empty()) return Fail("empty address");
    std::string_view digits = text;
    const char* marker = nullptr;
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        marker = "0x";
    } else if (digits[0] == '$') {
        digits.remove_prefix(1);
        marker = "$";
    }
    // No hexadecimal digit is an "h", so one at the end can only be the marker. "0x12h" arrives
    // here as "12h" with the marker already set.
    if (!digits.empty() && (digits.back() == 'h' || digits.back() == 'H')) {
        if (marker) return Fail(std::string("both the prefix ") + marker + " and the suffix h");
        digits.remove_suffix(1);
        marker = "h";
    }
    if (digits.empty())
        return Fail(std::string("no hexadecimal digits") + (marker ? std::string(" after ") + marker : ""));

    std::uint64_t value = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return Fail("not a hexadecimal digit: " + Printable(c));
        // Tested before the multiplication: a larger value has its top four bits in use and would
        // lose them. Leading zeros never trip it, so the number of digits is not limited.
        if (value > 0x0FFFFFFFFFFFFFFFull) return Fail("larger than 64 bits");
        value = value * 16 + static_cast<std::uint64_t>(d);
    }
    AddressParse result;
    result.ok = true;
    result.value = value;
    return result;
}

std::vector<AddressToken> FindAddressTokens(std::string_view line) {
    std::vector<AddressToken> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!IsWordChar(line[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && IsWordChar(line[i])) ++i;
        std::string_view word = line.substr(start, i - start);
        AddressParse parsed = ParseAddress(word);
        // Words made only of hexadecimal letters pass too: "add" gives 0xADD. The token's text is
        // a view into the caller's line and must not outlive it.
        if (parsed.ok) tokens.push_back(AddressToken{start, word, parsed.value});
    }
    return tokens;
}

std::string FormatAddress(std::uint64_t value, bool wide) {
    char buffer[24];
    if (wide || value > 0xFFFFFFFFull)
        std::snprintf(buffer, sizeof buffer, "0x%016llX", static_cast<unsigned long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(value));
    return buffer;
}

std::string FormatOffset(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(value));
    return buffer;
}

}  // namespace vorna
