// Bytes for the tests: hex text, and reproducible data of the usual kinds.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "platform/ByteIO.h"

namespace vorna::testing {

// The bytes of hex text.  Anything but a hex digit (blanks, dashes, line
// breaks) only separates; an odd last digit is dropped.
inline ByteString Hex(std::string_view text) {
    ByteString out;
    std::string digits;
    for (char ch : text)
        if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// n bytes from a Mersenne twister seeded with `seed`, each below `alphabet`
// (1 to 256); with the full alphabet each byte is the low byte of a draw.
inline ByteString RandomBytes(std::size_t n, std::uint32_t seed, int alphabet = 256) {
    std::mt19937 rng(seed);
    ByteString out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() % static_cast<std::uint32_t>(alphabet));
    return out;
}

enum class DataKind { Zeros, Text, Random };

// n bytes of one kind: all zero; Pascal source and MAP file pieces run
// together (cut at n); or RandomBytes(n, seed).
inline ByteString MakeData(std::size_t n, DataKind kind, unsigned seed = 1) {
    if (kind == DataKind::Random) return RandomBytes(n, seed);
    ByteString data(n, 0);
    if (kind == DataKind::Text) {
        static const char* const words[] = {"procedure ", "TForm1.",  "FormCreate",     "(Sender);\r\n",
                                            "begin ",     "end;\r\n", "0001:0004A3F0 ", "Unit1.pas"};
        std::mt19937 rng(seed);
        std::size_t i = 0;
        while (i < n)
            for (const char* w = words[rng() % 8]; *w && i < n; ++w)
                data[i++] = static_cast<std::uint8_t>(*w);
    }
    return data;
}

}  // namespace vorna::testing
