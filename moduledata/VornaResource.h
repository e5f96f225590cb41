// Finding the "VORNA" resource of a module and unpacking it to debug data.
//
// Both programs that read a packed module (vornainfo, vornapdb) go the same
// way: the raw-data resource named "VORNA" (name compared without regard to
// case, as a lookup compares it), language 0 preferred, its container
// unscrambled and unpacked.  Each link reports its own failure, so a user
// learns where the chain breaks.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "moduledata/VornaContainer.h"
#include "platform/pe/PeImage.h"

namespace vorna {

bool IsVornaResource(const ResourceRecord& record);

struct VornaResourceChoice {
    const ResourceRecord* record = nullptr;  // null when the module has none
    std::size_t count = 0;                   // "VORNA" entries over all languages
};
// The entry a reader takes: language 0 when there is one, else the first.
VornaResourceChoice ChooseVornaResource(const PeImage& image);

// Why the chain from module bytes to debug data broke.
enum class VornaReadFailure { None, NoResource, BadContainer };

struct VornaResourceRead {
    VornaReadFailure failure = VornaReadFailure::None;
    std::string message;      // one clause when failure != None
    ContainerRead container;  // when the resource was found
};

// Reads the module bytes with the PE reader, finds the resource and unpacks
// its container.  Never throws for malformed input.
VornaResourceRead ReadVornaResource(std::span<const std::uint8_t> module, const PeImage& image);

}  // namespace vorna
