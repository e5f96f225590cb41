// The programs of the host system that judge our output (llvm-pdbutil,
// objdump, ...), found where Debian installs them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorna::testing {

// The first of the names found on PATH's usual places, or empty.
inline std::string FindTool(const std::vector<std::string>& names) {
    for (const auto& n : names)
        for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
            if (std::filesystem::exists(std::string(dir) + n)) return std::string(dir) + n;
    return {};
}

}  // namespace vorna::testing
