// The module's binding to its PDB as readers see it: the CodeView record of
// its debug directory (RSDS: GUID, age, PDB path).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/pe/PeImage.h"

namespace vorna {

struct CodeViewFacts {
    std::string signature;  // "RSDS", or the four bytes found, printable
    bool rsds = false;
    std::string guid;  // 8-4-4-4-12 upper-case hex, when rsds
    std::uint32_t age = 0;
    std::string path;  // the PDB path as stored (UTF-8)
};

// The first CodeView entry's record, or nothing when the module has none
// (or its data lie outside the file, or it is shorter than a signature).
std::optional<CodeViewFacts> ReadCodeViewFacts(std::span<const std::uint8_t> module, const PeImage& image);

}  // namespace vorna
