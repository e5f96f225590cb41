#include "PeImage.h"

namespace vorna {

PeReadResult ReadPeImage(std::span<const std::uint8_t>, PeReadLimits) {
    return PeReadResult{std::nullopt, "not yet implemented"};
}

std::optional<std::vector<ResourceEntry>> ListResources(std::span<const std::uint8_t>) {
    return std::nullopt;
}

}  // namespace vorna
