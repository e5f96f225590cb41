// vornainfo: shows the debug data that vornapack embedded in a module and
// turns code addresses into unit, procedure, source file and line.
#include <iostream>
#include <string>
#include <vector>

#include "VornaInfo.h"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = vorna::RunVornaInfo(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
