// vornapdb: writes the PDB of a module from its MAP file or from the debug
// data vornapack embedded, and binds the module to it (a CodeView entry in
// its debug directory).  See RunVornaPdb.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vorna {

// The manual page (--help).
extern const char* const kVornaPdbManual;

// The whole run for the given arguments (program name excluded).  Returns 0
// on success and 2 for a wrong command line (usage on `err`); every other
// failure is raised as Exception (the program's failure report, exit 1).
int RunVornaPdb(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vorna
