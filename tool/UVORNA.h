// The tool's one job and its command line.
//
// RunVornaPack checks the argument (an existing .exe, .dll or .bpl file,
// extension in any case) and the MAP file beside it, then runs PackModule:
//
//   App.map --MapFileToDebugFile--> App.jdbg --CompressString(UCL)--> App.vorna
//   App.vorna --EmbedPackedData--> resource "VORNA" inside App.exe
//
// and removes App.jdbg and App.vorna again.  Every failure is raised as an
// exception; the program entry turns it into the failure report.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "debuginfo/MapFileRules.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

// The three lines printed when the argument names no module, CR LF each.
extern const char* const kUsageText;

// The pipeline: MAP -> .jdbg -> .vorna -> resource, run while holding the
// module's lock (waiting up to ModuleLockTimeout for another run; Exception
// when that runs out), after removing the temporary files of earlier
// rewrites that were killed.  Raises Exception with
// "An error occured during generation of the JDBG info!" when no .jdbg file
// exists after the conversion, and with "An error occured during embedding
// of the VORNA." when the module refuses the resource; EFileSave when the
// .vorna file cannot be written.
void PackModule(const std::string& modulePath, const std::string& mapPath);

// The whole run for the given arguments (program name excluded; only the
// first is read).  Prints the usage text to `out` and returns 0 when the
// argument names no module; raises "Map file not found" / "Map file too old";
// otherwise packs and returns 0.
int RunVornaPack(const std::vector<std::string>& args, std::ostream& out);

}  // namespace vorna
