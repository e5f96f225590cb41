// The real MAP files of the shared test data (testdata/real/<project>/*.map),
// and what a test counts in their text on its own, apart from the parser.
// Needs VORNA_TESTDATA_DIR (every test program has it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vorna::testing {

inline std::filesystem::path RealMapFolder() { return std::filesystem::path(VORNA_TESTDATA_DIR) / "real"; }

// Every .map file below the folder, in name order; none when it is absent.
inline std::vector<std::filesystem::path> MapFilesBelow(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> maps;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".map") maps.push_back(it->path());
    std::sort(maps.begin(), maps.end());
    return maps;
}

// The real MAP files; nothing when their folder is absent (the shared data
// are missing), an empty list when it holds none.
inline std::optional<std::vector<std::filesystem::path>> RealMapFiles() {
    if (!std::filesystem::is_directory(RealMapFolder())) return std::nullopt;
    return MapFilesBelow(RealMapFolder());
}

// The line-number blocks of MAP text: "Line numbers for" heads, and their
// pairs counted as "number location" words, up to the closing entries.
struct LineBlockCount {
    std::size_t heads = 0;
    std::size_t pairs = 0;
};

inline LineBlockCount CountLineBlocks(const std::string& text) {
    LineBlockCount count;
    std::istringstream lines(text.substr(text.find("Line numbers for")));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Line numbers for", 0) == 0) {
            ++count.heads;
            continue;
        }
        if (line.find("Bound resource") != std::string::npos ||
            line.find("Program entry") != std::string::npos)
            break;
        std::istringstream words(line);
        std::string number, location;
        while (words >> number >> location) ++count.pairs;
    }
    return count;
}

}  // namespace vorna::testing
