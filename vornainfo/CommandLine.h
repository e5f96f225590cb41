// The command line of vornainfo and its usage text.
//
//   vornainfo [--json] MODULE                    summary of the embedded data
//   vornainfo [--json] [--rva] MODULE ADDRESS... one answer per address
//   vornainfo [--json] [--rva] MODULE -          addresses found in standard input
//   vornainfo [--json] [--all-threads] --dump DUMP MODULE...
//                                                the call stacks of a minidump
//   vornainfo --help
// --base ADDRESS gives the module's load address for the lookups; --source-path
// DIRS (repeatable) the folders of the sources whose lines are shown.
//
// Options may stand anywhere; "--" ends them, so a module whose name starts
// with "-" can still be named.  All addresses are checked before any work
// starts, so a typo never leaves half an answer behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna {

struct InfoAddressArg {
    std::string text;  // as given
    std::uint64_t value = 0;
};

struct InfoOptions {
    bool help = false;
    bool json = false;
    bool rva = false;                    // addresses are relative to the image base
    bool fromStdin = false;              // "-" in place of the addresses
    bool noCache = false;                // walk the tables on every lookup (for comparisons)
    std::optional<InfoAddressArg> base;  // load address, when not the preferred base
    bool dump = false;                   // --dump: the modules are matched against a minidump
    std::string dumpPath;
    std::vector<std::string> dumpModules;
    bool allThreads = false;
    std::vector<std::string> sourcePath;  // --source-path: folders of the sources to show
    std::string modulePath;
    std::vector<InfoAddressArg> addresses;
};

struct CommandLineParse {
    bool ok = false;
    InfoOptions options;
    std::string error;  // one line, without the program name, when !ok
};

// Parses the arguments after the program name.
CommandLineParse ParseInfoCommandLine(const std::vector<std::string>& args);

// The manual page shown by --help.
const char* InfoUsageText();
// The short hint shown after a command-line error.
const char* InfoUsageHint();

}  // namespace vorna
