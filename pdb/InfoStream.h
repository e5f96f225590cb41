// The PDB info stream: version, signature, age and GUID, the named-stream
// map (which stream "/names" is), the feature list.
#pragma once

#include <cstdint>

#include "pdb/PdbGuid.h"
#include "platform/ByteIO.h"

namespace vorna {

ByteString BuildInfoStream(const PdbGuid& guid, std::uint32_t age);

}  // namespace vorna
