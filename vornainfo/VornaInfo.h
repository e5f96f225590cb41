// The vornainfo program as a function, so that tests run it without a process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vorna {

// Exit statuses.
constexpr int kInfoOk = 0;
constexpr int kInfoModuleError = 1;  // module unreadable, not PE, no resource, bad container, invalid data
constexpr int kInfoUsageError = 2;   // wrong command line or malformed address

// Runs vornainfo with the arguments after the program name; reads addresses
// from `in` when asked to ("-"), prints results to `out`, messages to `err`.
int RunVornaInfo(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace vorna
