// The hash table of the globals and publics streams: hash records grouped
// by the bucket of their name, the bitmap of the buckets that have records,
// and where each such bucket's records start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "pdb/PdbLayout.h"
#include "pdb/StringTable.h"
#include "platform/ByteIO.h"
#include "platform/MemoryHints.h"

namespace vorna::pdb {

namespace detail {

// Eight bytes of a name from `from` (zeros past its end) as a big-endian
// number: two names whose numbers differ compare as their numbers do.
inline std::uint64_t NameBytes(std::string_view name, std::size_t from) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < from + 8; ++i)
        bytes = (bytes << 8) | (i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
    return bytes;
}

}  // namespace detail

// The hash table of the globals and publics streams: hash records grouped
// by bucket (in a bucket by name, then by record), the bitmap of non-empty
// buckets, each one's first record.  `record(i)` gives the name and the
// symbol offset of the i-th of `count` records.  A million records: the
// buckets are counted out rather than sorted, and names are compared only
// within one.
template <typename Record>
ByteString GsiHashTable(std::size_t count, const Record& record) {
    // Each record's bucket, then the records counted out into their buckets
    // with what the sort and the output need, so that neither goes back to
    // the names but when their first 16 bytes are the same (names share
    // "Unit." or "Vcl.Unit." prefixes, but in one bucket rarely 16 bytes).
    std::vector<std::uint32_t> bucketOf;
    ReserveWithHugePages(bucketOf, count);
    std::vector<std::uint32_t> bucketStart(kGsiBuckets + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        bucketOf.push_back(PdbNameHash(record(i).first) % kGsiBuckets);
        ++bucketStart[bucketOf.back() + 1];
    }
    for (std::uint32_t b = 0; b < kGsiBuckets; ++b) bucketStart[b + 1] += bucketStart[b];
    struct Entry {
        std::uint64_t first8, next8;  // detail::NameBytes(name, 0), detail::NameBytes(name, 8)
        std::uint32_t offset;
        std::uint32_t index;
    };
    std::vector<Entry> entries;
    ReserveWithHugePages(entries, count);
    entries.resize(count);
    {
        std::vector<std::uint32_t> next(bucketStart.begin(), bucketStart.end() - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const auto [name, offset] = record(i);
            entries[next[bucketOf[i]]++] = {detail::NameBytes(name, 0), detail::NameBytes(name, 8), offset,
                                            static_cast<std::uint32_t>(i)};
        }
    }
    const auto byName = [&](const Entry& x, const Entry& y) {
        if (x.first8 != y.first8) return x.first8 < y.first8;
        if (x.next8 != y.next8) return x.next8 < y.next8;
        const std::string_view a = record(x.index).first, b = record(y.index).first;
        if (a != b) return a < b;
        return x.offset < y.offset;
    };
    std::vector<std::uint32_t> bitmap((kGsiBuckets + 1 + 31) / 32, 0);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t b = 0; b < kGsiBuckets; ++b) {
        if (bucketStart[b] == bucketStart[b + 1]) continue;
        std::sort(entries.begin() + bucketStart[b], entries.begin() + bucketStart[b + 1], byName);
        bitmap[b / 32] |= 1u << (b % 32);
        starts.push_back(static_cast<std::uint32_t>(bucketStart[b] * kGsiBucketRecordScale));
    }
    const std::size_t recordBytes = count * GsiHashRecord::kSize;
    const std::size_t bucketBytes = 4 * (bitmap.size() + starts.size());
    ByteString room;
    ReserveWithHugePages(room, GsiHashHeader::kSize + recordBytes + bucketBytes);
    ByteWriter out(std::move(room));
    std::uint8_t* header = out.extend(GsiHashHeader::kSize);
    StoreLE32(header + GsiHashHeader::kVerSignature, kGsiSignature);
    StoreLE32(header + GsiHashHeader::kVerHeader, kGsiVersion);
    StoreLE32(header + GsiHashHeader::kHashRecordBytes, static_cast<std::uint32_t>(recordBytes));
    StoreLE32(header + GsiHashHeader::kBucketBytes, static_cast<std::uint32_t>(bucketBytes));
    std::uint8_t* at = out.extend(recordBytes);
    for (const Entry& e : entries) {
        StoreLE32(at + GsiHashRecord::kOffset, e.offset + 1);
        StoreLE32(at + GsiHashRecord::kRefCount, 1);
        at += GsiHashRecord::kSize;
    }
    for (std::uint32_t w : bitmap) out.u32(w);
    for (std::uint32_t s : starts) out.u32(s);
    return out.take();
}

}  // namespace vorna::pdb
