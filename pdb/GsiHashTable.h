// The hash table of the globals and publics streams: hash records grouped
// by the bucket of their name, the bitmap of the buckets that have records,
// and where each such bucket's records start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pdb/PdbLayout.h"
#include "pdb/StringTable.h"
#include "platform/ByteIO.h"
#include "platform/CodePage.h"
#include "platform/Concurrency.h"
#include "platform/MemoryHints.h"

namespace vorna::pdb {

namespace detail {

inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Eight bytes of an ASCII name from `from` (zeros past its end), letters in
// lower case, as a big-endian number: two names of one length whose
// numbers differ compare as their numbers do.
inline std::uint64_t FoldedBytes(std::string_view name, std::size_t from) {
    std::uint64_t word = 0;
    if (from + 8 <= name.size()) {
        word = LoadLE64(reinterpret_cast<const std::uint8_t*>(name.data()) + from);
    } else if (from < name.size()) {
        std::uint8_t bytes[8] = {};
        std::memcpy(bytes, name.data() + from, name.size() - from);
        word = LoadLE64(bytes);
    }
    // Each byte below 0x80: 0x80 in the bytes from 'A' to 'Z', then 0x20
    // added to those (no carry crosses a byte).
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t fromA = word + kOnes * (0x80 - 'A');
    const std::uint64_t pastZ = word + kOnes * (0x80 - 'Z' - 1);
    const std::uint64_t upper = fromA & ~pastZ & (kOnes * 0x80);
    return __builtin_bswap64(word + (upper >> 2));
}

// Runs `work(from, to)` over [0, count): when `split`, in two halves split
// at `middle`, the second on a thread beside.
template <typename Work>
void InTwoHalves(bool split, std::size_t count, std::size_t middle, const Work& work) {
    if (!split) {
        work(std::size_t{0}, count);
        return;
    }
    auto second = StartBeside([&] { work(middle, count); });
    work(std::size_t{0}, middle);
    second.get();
}

}  // namespace detail

// The order of the records in a bucket, on which a reader's search relies
// to stop early: shorter names first; names of one length in the order of
// a comparison without letter case when both are ASCII, else byte by byte.
inline int GsiNameOrder(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    if (IsAsciiText(a) && IsAsciiText(b)) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            const unsigned char x = detail::Lower(static_cast<unsigned char>(a[i]));
            const unsigned char y = detail::Lower(static_cast<unsigned char>(b[i]));
            if (x != y) return x < y ? -1 : 1;
        }
        return 0;
    }
    const int c = a.compare(b);  // as unsigned bytes
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The hash table of the globals and publics streams: hash records grouped
// by bucket (in a bucket in GsiNameOrder, then by record), the bitmap of
// non-empty buckets, each one's first record.  `record(i)` gives the name
// and the symbol offset of the i-th of `count` records (it is asked from
// two threads at once).  A million records: the buckets are counted out
// rather than sorted, and names are compared only within one; the names
// are hashed, and the buckets sorted, in two halves side by side.
template <typename Record>
ByteString GsiHashTable(std::size_t count, const Record& record) {
    // Each record's bucket, then the records counted out into their buckets
    // with what the sort and the output need, so that neither goes back to
    // the names but when their length and first 16 bytes are the same
    // (names share "Unit." or "Vcl.Unit." prefixes, but in one bucket
    // rarely 16 bytes), or one of them is not ASCII.
    constexpr std::size_t kHalvesFrom = 1 << 16;  // records; below, a thread costs more than it saves
    const bool halves = count >= kHalvesFrom;
    const auto bucketOf = std::make_unique_for_overwrite<std::uint32_t[]>(count);
    AdviseHugePages(bucketOf.get(), count * sizeof(std::uint32_t));
    detail::InTwoHalves(halves, count, count / 2, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) bucketOf[i] = PdbNameHash(record(i).first) % kGsiBuckets;
    });
    std::vector<std::uint32_t> bucketStart(kGsiBuckets + 1, 0);
    for (std::size_t i = 0; i < count; ++i) ++bucketStart[bucketOf[i] + 1];
    for (std::uint32_t b = 0; b < kGsiBuckets; ++b) bucketStart[b + 1] += bucketStart[b];
    struct Entry {
        std::uint64_t first8, next8;  // FoldedBytes(name, 0), FoldedBytes(name, 8), for ASCII names
        std::uint32_t size;
        std::uint32_t offset;
        std::uint32_t index;
        bool ascii;
    };
    // Every entry is written below before it is read: no zero-filling first.
    const auto entries = std::make_unique_for_overwrite<Entry[]>(count);
    AdviseHugePages(entries.get(), count * sizeof(Entry));
    {
        std::vector<std::uint32_t> next(bucketStart.begin(), bucketStart.end() - 1);
        for (std::size_t i = 0; i < count; ++i) {
            const auto [name, offset] = record(i);
            const bool ascii = IsAsciiText(name);
            entries[next[bucketOf[i]]++] = {ascii ? detail::FoldedBytes(name, 0) : 0,
                                            ascii ? detail::FoldedBytes(name, 8) : 0,
                                            static_cast<std::uint32_t>(name.size()),
                                            offset,
                                            static_cast<std::uint32_t>(i),
                                            ascii};
        }
    }
    // Offsets are unique, so the order is total: the same whoever sorts.
    const auto byName = [&](const Entry& x, const Entry& y) {
        if (x.size != y.size) return x.size < y.size;
        if (x.ascii && y.ascii) {
            if (x.first8 != y.first8) return x.first8 < y.first8;
            if (x.next8 != y.next8) return x.next8 < y.next8;
        }
        const int order = GsiNameOrder(record(x.index).first, record(y.index).first);
        if (order != 0) return order < 0;
        return x.offset < y.offset;
    };
    // The buckets in two halves of about as many records each (at most all
    // of them in the first: the last start is `count`).
    const std::size_t middleBucket =
        std::lower_bound(bucketStart.begin(), bucketStart.end(), static_cast<std::uint32_t>(count / 2)) -
        bucketStart.begin();
    detail::InTwoHalves(halves, kGsiBuckets, middleBucket, [&](std::size_t from, std::size_t to) {
        for (std::size_t b = from; b < to; ++b)
            std::sort(entries.get() + bucketStart[b], entries.get() + bucketStart[b + 1], byName);
    });
    // An empty table has no buckets at all: readers look for them only
    // behind records.
    std::vector<std::uint32_t> bitmap(count == 0 ? 0 : (kGsiBuckets + 1 + 31) / 32, 0);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t b = 0; b < kGsiBuckets; ++b) {
        if (bucketStart[b] == bucketStart[b + 1]) continue;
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
    for (const Entry& e : std::span(entries.get(), count)) {
        StoreLE32(at + GsiHashRecord::kOffset, e.offset + 1);
        StoreLE32(at + GsiHashRecord::kRefCount, 1);
        at += GsiHashRecord::kSize;
    }
    for (std::uint32_t w : bitmap) out.u32(w);
    for (std::uint32_t s : starts) out.u32(s);
    return out.take();
}

}  // namespace vorna::pdb
