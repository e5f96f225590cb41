// The CodeView record of a module's debug directory that names its PDB
// (RSDS: signature, GUID, age, the PDB's path, UTF-8, zero-ended): written
// when a module is bound, read back by the programs that show the binding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pdb/PdbGuid.h"
#include "platform/ByteIO.h"

namespace vorna {

struct RsdsBinding {
    PdbGuid guid{};
    std::uint32_t age = 0;
    std::string path;
};

ByteString RsdsRecordBytes(const RsdsBinding& binding);
// Nothing when `record` is not an RSDS record (another signature, or too
// short to hold one); a path without its zero ends at the record's end.
std::optional<RsdsBinding> ReadRsdsRecord(std::span<const std::uint8_t> record);

}  // namespace vorna
