// The DBI stream: its header, then the substreams (module infos, section
// contributions, section map, file info, the EC string table, the optional
// debug header), and the section-headers stream that header points at.
#pragma once

#include <cstdint>
#include <vector>

#include "pdb/ModuleStreams.h"
#include "pdb/PdbContent.h"
#include "platform/ByteIO.h"

namespace vorna {

ByteString BuildDbiStream(const PdbContent& content, const ModuleStreams& modules, std::uint32_t age);

// The module's section headers, as it has them.
ByteString BuildSectionHeadersStream(const std::vector<PeSection>& sections);

}  // namespace vorna
