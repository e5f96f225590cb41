// Paths as text, the same on every system: a module or PDB path may come
// from Windows (a dump, a log, a command line there) with '\' or from POSIX
// with '/', and both are read alike.
#pragma once

#include <string_view>

namespace vorna {

// The file name of a path: what follows its last '/' or '\' (the whole path
// when it has neither).
inline std::string_view FileNameOfPath(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace vorna
