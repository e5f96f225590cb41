// vornapdb: writes the PDB of a module and binds the module to it.
#include <iostream>
#include <string>
#include <vector>

#include "platform/FailureReport.h"
#include "platform/ProcessSetup.h"
#include "platform/ProgramEntry.h"
#include "vornapdb/VornaPdb.h"

int vorna::ProgramMain(const std::string& programPath, const std::vector<std::string>& args) {
    SetUpProcess();
    const std::string executableName = ExecutableFileName(programPath.c_str());
    return RunWithFailureReport([&] { return RunVornaPdb(args, std::cout, std::cerr); }, executableName);
}
