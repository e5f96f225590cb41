// The string table of the PDB (/names, and the DBI's EC substream): the
// names one after the other, zero-ended, then a hash table of their offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ByteIO.h"

namespace vorna {

// The hash the PDB's hash tables use for names (the reference
// implementation's hashSz / LLVM's hashStringV1).
std::uint32_t PdbNameHash(std::string_view name);

// The capacity of a serialized hash table of `entries` entries (open
// addressing, linear probing): no fuller than two thirds, so that a search
// for a name that is not there always reaches an empty bucket.
std::uint32_t PdbHashCapacity(std::size_t entries);

class PdbStringTable {
public:
    PdbStringTable();
    // The name's offset in the table; a name added twice is kept once.
    std::uint32_t Add(std::string_view name);
    ByteString Serialize() const;

private:
    ByteWriter buffer_;
    std::unordered_map<std::string, std::uint32_t> offsets_;
    std::vector<std::uint32_t> order_;
    std::vector<std::string> names_;
};

}  // namespace vorna
