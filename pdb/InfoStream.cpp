#include "pdb/InfoStream.h"

#include <algorithm>
#include <vector>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "pdb/StringTable.h"

namespace vorna {

using namespace pdb;

ByteString BuildInfoStream(const PdbGuid& guid, std::uint32_t age) {
    ByteWriter out;
    std::uint8_t* header = out.extend(PdbInfoHeader::kSize);
    StoreLE32(header + PdbInfoHeader::kVersion, kPdbVersionVC70);
    // A signature that is the same for the same content.
    StoreLE32(header + PdbInfoHeader::kSignature, LoadLE32(guid.data()));
    StoreLE32(header + PdbInfoHeader::kAge, age);
    std::copy(guid.begin(), guid.end(), header + PdbInfoHeader::kGuid);

    // The named-stream map: the names, then a hash table from a name's
    // offset to its stream, bucketed by the 16-bit hash of the name.
    const char kNames[] = "/names";
    out.u32(sizeof kNames);
    PutName(out, kNames);
    const std::uint32_t capacity = PdbHashCapacity(1);
    const std::uint32_t bucket = static_cast<std::uint16_t>(PdbNameHash(kNames)) % capacity;
    std::uint8_t* table = out.extend(HashTableHeader::kSize);
    StoreLE32(table + HashTableHeader::kSizeField, 1);
    StoreLE32(table + HashTableHeader::kCapacity, capacity);
    std::vector<std::uint32_t> present((capacity + 31) / 32, 0);
    present[bucket / 32] |= 1u << (bucket % 32);
    out.u32(static_cast<std::uint32_t>(present.size()));
    for (const std::uint32_t word : present) out.u32(word);
    out.u32(0);                                               // deleted bit vector: no words
    std::uint8_t* entry = out.extend(HashTableEntry::kSize);  // the present buckets in order: one
    StoreLE32(entry + HashTableEntry::kKey, 0);
    StoreLE32(entry + HashTableEntry::kValue, kStreamNames);
    out.u32(kPdbFeatureVC140);
    return out.take();
}

}  // namespace vorna
