/*
 * Gives each distinct name an offset into one growing buffer, then writes the buffer out with a
 * hash table of those offsets. Serialize walks the lists kept in order of first Add, not the
 * unordered map, so equal sequences of Adds give equal bytes.
 */
#include "pdb/StringTable.h"

#include <algorithm>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "platform/Errors.h"

namespace vorna {

using namespace pdb;

std::uint32_t PdbNameHash(std::string_view name) {
    std::uint32_t result = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
    std::size_t size = name.size();
    for (; size >= 4; p += 4, size -= 4) result ^= LoadLE32(p);
    if (size >= 2) {
        result ^= LoadLE16(p);
        p += 2;
        size -= 2;
    }
    if (size == 1) result ^= *p;
    result |= 0x20202020u;  // letter case does not matter to the lookups
    result ^= result >> 11;
    return result ^ (result >> 16);
}

std::uint32_t PdbHashCapacity(std::size_t entries) {
    // At this limit the result is 0xF0000001, which still fits 32 bits; 0 entries give 1, so
    // Serialize never takes a modulo by zero.
    if (entries > 0xA0000000u) throw Exception("A PDB hash table cannot hold that many entries.");
    return static_cast<std::uint32_t>(entries + entries / 2 + 1);
}

// The leading zero byte keeps offset 0 from every name, since Serialize marks an empty bucket with
// 0.
PdbStringTable::PdbStringTable() { buffer_.u8(0); }

std::uint32_t PdbStringTable::Add(std::string_view s) {
    auto [it, added] = offsets_.try_emplace(std::string(s), 0);
    if (added) {
        // Read before the name is appended: "a", then "bc", get 1 and 3.
        it->second = static_cast<std::uint32_t>(buffer_.size());
        PutName(buffer_, s);
        order_.push_back(it->second);
        names_.push_back(it->first);
    }
    return it->second;
}

ByteString PdbStringTable::Serialize() const {
    ByteWriter out;
    std::uint8_t* header = out.extend(StringTableHeader::kSize);
    StoreLE32(header + StringTableHeader::kSignature, kStringTableSignature);
    StoreLE32(header + StringTableHeader::kHashVersion, kStringTableHashVersion);
    StoreLE32(header + StringTableHeader::kByteSize, static_cast<std::uint32_t>(buffer_.size()));
    out.bytes(buffer_.data());
    const std::uint32_t count = static_cast<std::uint32_t>(order_.size());
    const std::uint32_t buckets = PdbHashCapacity(count);
    std::vector<std::uint32_t> table(buckets, 0);
    for (std::size_t i = 0; i < order_.size(); ++i) {
        // Collisions move to the next bucket, wrapping round; with more buckets than names, the
        // search ends.
        std::uint32_t b = PdbNameHash(names_[i]) % buckets;
        while (table[b] != 0) b = (b + 1) % buckets;
        table[b] = order_[i];
    }
    out.u32(buckets);
    for (std::uint32_t v : table) out.u32(v);
    out.u32(count);
    return out.take();
}

}  // namespace vorna
