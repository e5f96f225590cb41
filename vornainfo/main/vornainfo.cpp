// vornainfo: shows the debug data that vornapack embedded in a module and
// turns code addresses into unit, procedure, source file and line.
#include <iostream>
#include <string>
#include <vector>

#include "platform/ProgramEntry.h"
#include "vornainfo/VornaInfo.h"

int vorna::ProgramMain(const std::string&, const std::vector<std::string>& args) {
    std::ios::sync_with_stdio(false);
    int status = RunVornaInfo(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
