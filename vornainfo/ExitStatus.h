// vornainfo's exit statuses, for the program's entry and for each of its
// commands (lookups and crash reports) alike.
#pragma once

namespace vorna {

constexpr int kInfoOk = 0;
constexpr int kInfoModuleError = 1;  // module unreadable, not PE, no resource, bad container, invalid data
constexpr int kInfoUsageError = 2;   // wrong command line or malformed address

}  // namespace vorna
