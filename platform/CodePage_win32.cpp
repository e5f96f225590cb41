// The MAP files' code page on Windows: the system's ANSI code page when it
// is a single-byte one, Windows-1252 otherwise (see CodePage.h).
#include "platform/CodePage.h"

#include <array>

#include "platform/WindowsApi.h"

namespace vorna {
namespace {

std::array<char16_t, 256> AnsiTable() {
    std::array<char16_t, 256> table{};
    CPINFO info{};
    const bool singleByte = ::GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 1;
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        wchar_t unit = 0;
        if (!singleByte || ::MultiByteToWideChar(CP_ACP, 0, &byte, 1, &unit, 1) != 1)
            unit = Windows1252ToUnicode(static_cast<unsigned char>(b));
        table[static_cast<std::size_t>(b)] = static_cast<char16_t>(unit);
    }
    return table;
}

}  // namespace

char16_t AnsiCharToUnicode(unsigned char byte) noexcept {
    static const std::array<char16_t, 256> table = AnsiTable();
    return table[byte];
}

}  // namespace vorna
