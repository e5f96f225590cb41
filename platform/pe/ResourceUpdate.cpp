#include "ResourceUpdate.h"

namespace vorna {

struct ResourceUpdate {};

ResourceUpdateHandle BeginUpdateResource(const std::string&, bool) { return nullptr; }
bool UpdateResource(ResourceUpdateHandle, const ResourceId&, const ResourceId&, std::uint16_t,
                    std::span<const std::uint8_t>) {
    return false;
}
bool DeleteResource(ResourceUpdateHandle, const ResourceId&, const ResourceId&, std::uint16_t) {
    return false;
}
bool EndUpdateResource(ResourceUpdateHandle update, bool) {
    delete update;
    return false;
}

}  // namespace vorna
