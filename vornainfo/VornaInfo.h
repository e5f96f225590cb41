// The vornainfo program as a function, so that tests run it without a process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "vornainfo/ExitStatus.h"

namespace vorna {

// Runs vornainfo with the arguments after the program name; reads addresses
// from `in` when asked to ("-"), prints results to `out`, messages to `err`.
int RunVornaInfo(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err);

}  // namespace vorna
