// vornapdb: writes the PDB of a module and binds the module to it.
#include <iostream>
#include <string>
#include <vector>

#include "platform/FailureReport.h"
#include "platform/MemoryHints.h"
#include "platform/ProcessSetup.h"
#include "platform/ProgramEntry.h"
#include "vornapdb/VornaPdb.h"

int vorna::ProgramMain(const std::string& programPath, const std::vector<std::string>& args) {
    SetUpProcess();
    ReuseFreedMemory();  // the PDB's tables are built after the conversion's are freed
    const std::string executableName = ExecutableFileName(programPath.c_str());
    return RunWithFailureReport([&] { return RunVornaPdb(args, std::cout, std::cerr); }, executableName);
}
