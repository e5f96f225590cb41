// The vornapack program: one argument, the module to pack.
#include <iostream>
#include <string>
#include <vector>

#include "FailureReport.h"
#include "ProcessSetup.h"
#include "ProgramEntry.h"
#include "UVORNA.h"

int vorna::ProgramMain(const std::string& programPath, const std::vector<std::string>& args) {
    SetUpProcess();
    const std::string executableName = ExecutableFileName(programPath.c_str());
    return RunWithFailureReport([&] { return RunVornaPack(args, std::cout); }, executableName);
}
