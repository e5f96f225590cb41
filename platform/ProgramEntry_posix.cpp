// The programs' entry point on POSIX systems: the arguments are bytes
// (UTF-8) already.
#include "platform/ProgramEntry.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vorna::ProgramMain(argc > 0 ? argv[0] : "", args);
}
