// The real MAP files of the shared test data (testdata/real/<project>/*.map),
// the modules their linkers wrote beside them, and what a test counts in
// their text on its own, apart from the parser.
// Needs VORNA_TESTDATA_DIR (every test program has it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/platform/pe/PeView.h"
#include "tests/support/TestFiles.h"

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

// The entry point a MAP file names ("Program entry point at 0002:000008C0"),
// as an RVA of a module loaded at `imageBase`: a segment that the class list
// starts at an absolute address counts from the image base, one that starts
// at 0 (the older linkers' layout) from the first code section at RVA 0x1000.
// Nothing when the MAP names no entry point or no start for its segment.
inline std::optional<std::uint32_t> MapEntryRva(const std::string& text, std::uint64_t imageBase) {
    const std::string head = "Program entry point at ";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return std::nullopt;
    const std::string segment = text.substr(at + head.size(), 5);  // "0002:"
    std::uint32_t offset = 0, start = 0;
    if (std::sscanf(text.c_str() + at + head.size() + 5, "%8x", &offset) != 1) return std::nullopt;
    const std::size_t row = text.find("\n " + segment);  // the segment's row in the class list
    if (row == std::string::npos || std::sscanf(text.c_str() + row + 7, "%8x", &start) != 1)
        return std::nullopt;
    if (start >= imageBase) return static_cast<std::uint32_t>(start - imageBase + offset);
    return 0x1000u + start + offset;
}

// A module of the real data with the MAP file its linker wrote.
struct RealModuleWithMap {
    std::filesystem::path module;
    std::filesystem::path map;
};
inline void PrintTo(const RealModuleWithMap& m, std::ostream* os) { *os << m.module.filename().string(); }

// Every module (.exe, .dll, .bpl) below the real data's folder that has a MAP
// file of the same build beside it, whatever either is called: the MAP whose
// entry point is the module's.  A module from another build than the MAP
// beside it has no pair.  In name order; nothing when the folder is absent.
inline std::vector<RealModuleWithMap> RealModulesWithMaps() {
    std::vector<RealModuleWithMap> pairs;
    const auto maps = RealMapFiles().value_or(std::vector<std::filesystem::path>{});
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(RealMapFolder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        if (ext != ".exe" && ext != ".dll" && ext != ".bpl") continue;
        const auto facts = fixtures::ParseFacts(ReadBytes(it->path()));
        if (!facts) continue;
        for (const auto& map : maps)
            if (map.parent_path() == it->path().parent_path() &&
                MapEntryRva(ReadFile(map), facts->imageBase) == facts->entryPoint)
                pairs.push_back({it->path(), map});
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.module < b.module; });
    return pairs;
}

// The real MAP files that none of `pairs` (RealModulesWithMaps) belongs to.
inline std::vector<std::filesystem::path> RealMapsWithoutModule(const std::vector<RealModuleWithMap>& pairs) {
    std::vector<std::filesystem::path> alone;
    for (const auto& map : RealMapFiles().value_or(std::vector<std::filesystem::path>{}))
        if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.map == map; }))
            alone.push_back(map);
    return alone;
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

// The file names of the "Line numbers for Unit(File) segment .text" heads,
// read as a person reads them: from the first '(' to the last ')' before
// " segment", so that a path such as "C:\Program Files (x86)\P.dpr" stays whole.
inline std::set<std::string> LineBlockFileNames(const std::string& text) {
    std::set<std::string> names;
    const std::string head = "Line numbers for ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const std::size_t end = text.find_first_of("\r\n", at);
        const std::string line = text.substr(at, end - at);
        const std::size_t open = line.find('('), close = line.rfind(')', line.rfind(" segment"));
        if (open != std::string::npos && close != std::string::npos && close > open)
            names.insert(line.substr(open + 1, close - open - 1));
    }
    return names;
}

}  // namespace vorna::testing
