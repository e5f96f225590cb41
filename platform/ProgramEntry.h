// The programs' entry.  The system's entry point (main on POSIX systems,
// wmain on Windows, in ProgramEntry_<system>.cpp) puts standard output and
// error in binary mode where the system has a text mode (so "\r\n" is
// written as it stands), turns the command line into UTF-8 and calls the
// program's ProgramMain.
#pragma once

#include <string>
#include <vector>

namespace vorna {

// Defined by each program.  `programPath` is the first word of the command
// line; `args` are the arguments after it.
int ProgramMain(const std::string& programPath, const std::vector<std::string>& args);

}  // namespace vorna
