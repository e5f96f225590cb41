#include "pdb/InfoStream.h"

#include <algorithm>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"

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
    // offset to its stream.  One entry, capacity 1, so its bucket is 0
    // whatever the (16-bit) hash of the name is.
    const char kNames[] = "/names";
    out.u32(sizeof kNames);
    PutName(out, kNames);
    std::uint8_t* table = out.extend(HashTableHeader::kSize);
    StoreLE32(table + HashTableHeader::kSizeField, 1);
    StoreLE32(table + HashTableHeader::kCapacity, 1);
    out.u32(1);  // present bit vector: one word
    out.u32(1);
    out.u32(0);  // deleted bit vector: no words
    std::uint8_t* entry = out.extend(HashTableEntry::kSize);
    StoreLE32(entry + HashTableEntry::kKey, 0);
    StoreLE32(entry + HashTableEntry::kValue, kStreamNames);
    out.u32(kPdbFeatureVC140);
    return out.take();
}

}  // namespace vorna
