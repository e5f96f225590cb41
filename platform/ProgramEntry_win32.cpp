// The programs' entry point on Windows: wide-character command line,
// UTF-8 inside; standard output and error in binary mode.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/ProgramEntry.h"
#include "platform/WindowsApi.h"

int wmain(int argc, wchar_t** argv) {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(vorna::WideToUtf8(argv[i]));
    return vorna::ProgramMain(argc > 0 ? vorna::WideToUtf8(argv[0]) : std::string(), args);
}
