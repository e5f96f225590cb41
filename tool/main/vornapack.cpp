// The vornapack program: one argument, the module to pack.
#include <iostream>
#include <string>
#include <vector>

#include "FailureReport.h"
#include "ProcessSetup.h"
#include "UVORNA.h"

int main(int argc, char** argv) {
    vorna::SetUpProcess();
    const std::string executableName = vorna::ExecutableFileName(argc > 0 ? argv[0] : nullptr);
    return vorna::RunWithFailureReport(
        [&] {
            std::vector<std::string> args;
            for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
            return vorna::RunVornaPack(args, std::cout);
        },
        executableName);
}
