// Shared pieces of the tool tests: the built programs (run with
// TestSystem.h's RunProgram) and snapshots of a directory's files.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"
#include "TestSystem.h"

namespace vorna::testing {

namespace fs = std::filesystem;

// Name -> content of every entry directly in a directory (directories as "<dir>").
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::directory_iterator(dir))
        result[entry.path().filename().string()] =
            entry.is_directory() ? std::string("<dir>") : ReadFile(entry.path().string());
    return result;
}

inline std::string BinDir() {
    // Absolute, since the programs run in other working directories.
    if (const char* dir = std::getenv("VORNA_BIN_DIR"); dir && *dir) return fs::absolute(dir).string();
    return std::string(VORNA_BINARY_DIR) + "/bin";
}

// A program built into BinDir(), by its name without the system's suffix.
inline std::string BuiltProgram(const std::string& name) { return BinDir() + "/" + name + VORNA_EXE_SUFFIX; }

}  // namespace vorna::testing
