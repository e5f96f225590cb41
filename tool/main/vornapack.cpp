// The vornapack program: one argument, the module to pack.
#include <iostream>
#include <string>
#include <vector>

#include "platform/FailureReport.h"
#include "platform/ProcessSetup.h"
#include "platform/ProgramEntry.h"
#include "tool/UVORNA.h"

// Sets up the process first, then runs the packing inside RunWithFailureReport, whose result
// becomes the return value; the usage text goes to standard output.
int vorna::ProgramMain(const std::string& programPath, const std::vector<std::string>& args) {
    SetUpProcess();
    const std::string executableName = ExecutableFileName(programPath.c_str());
    return RunWithFailureReport([&] { return RunVornaPack(args, std::cout); }, executableName);
}
