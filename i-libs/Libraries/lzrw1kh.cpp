// LZRW1-KH block codec.
//
// A block is one marker byte followed by a body:
//
//   0x80, then the input bytes unchanged          stored block (n + 1 bytes)
//   0x40, then groups of items                    compressed block (at most n bytes)
//
// Any marker other than 0x80 is decoded as a compressed block.
//
// A group is a 16-bit control word, high byte first, followed by up to 16
// items.  The control word's bit 15 belongs to the group's first item, bit 14
// to the second, and so on; 0 marks a literal, 1 a coded item.  Only the last
// group may be short, its unused low bits being 0.  The body ends with its last
// item: no end marker, no padding.
//
//   literal  (bit 0)  1 byte   the byte itself
//   match    (bit 1)  2 bytes  16-bit value D * 16 + (M - 3), high byte first:
//                              copy M (3..18) bytes from D (1..4095) bytes back
//                              in the output; the ranges may overlap, the copy
//                              runs forward byte by byte
//   run      (bit 1)  4 bytes  00, hi, lo, v: the 12-bit offset field is zero;
//                              (hi * 256 + lo + 16) copies of v (the coder
//                              writes 16..4096, the field reaches 4111)
//
// The coder is greedy with one hash probe per position: at each position it
// first looks for a run of 16 or more equal bytes, then probes a 4096-entry
// table of last positions keyed by a hash of the next three bytes.  Positions
// inside runs and matches are never entered.  No match covers the block's last
// byte.  As soon as the output grows past the input the block is stored.
//
// The coder takes its match table from the caller and refills it with -1
// (empty) at the start of every call, so equal inputs always give equal
// blocks.  Lzrw1Compress, the process-wide entry, hands it the one shared
// table, holding its lock for the whole call (Lzrw1SharedTable.h).
//
// The decoder bounds everything: it never writes past the room it is given,
// never reads past the block, and rejects matches that reach before the start
// of the output (see Lzrw1DecodeError).
#include "i-libs/Libraries/lzrw1kh.h"

#include <bit>
#include <cstring>

#include "platform/ByteIO.h"
#include "platform/Errors.h"
#include "i-libs/Libraries/Lzrw1SharedTable.h"

namespace vorna {

namespace {

constexpr std::int32_t kMaxOffset = 4095;
constexpr std::int32_t kMinMatch = 3;
constexpr std::int32_t kMaxMatch = 18;
constexpr std::int32_t kMinRun = 16;
constexpr std::int32_t kMaxRun = 4096;

// Number of leading bytes in which a and b agree, at most `cap` (<= 18).
// Reads only a[0..cap) and b[0..cap).
inline std::int32_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::int32_t cap) {
    std::int32_t m = 0;
    while (cap - m >= 8) {
        const std::uint64_t diff = LoadLE<std::uint64_t>(a + m) ^ LoadLE<std::uint64_t>(b + m);
        if (diff != 0) return m + (std::countr_zero(diff) >> 3);
        m += 8;
    }
    while (m < cap && a[m] == b[m]) ++m;
    return m;
}

// Length of the run of bytes equal to s[0] that starts at s, capped at
// limit + 1 (limit = bytes available after s[0], at most 4095).  Only called
// when the run reaches 16 or more is plausible; reads s[0..limit].
inline std::int32_t RunLength(const std::uint8_t* s, std::int32_t limit) {
    const std::uint8_t v = s[0];
    std::int32_t i = 1;
    const std::uint64_t pattern = 0x0101010101010101ull * v;
    while (limit + 1 - i >= 8) {
        const std::uint64_t diff = LoadLE<std::uint64_t>(s + i) ^ pattern;
        if (diff != 0) return i + (std::countr_zero(diff) >> 3);
        i += 8;
    }
    while (i <= limit && s[i] == v) ++i;
    return i;
}

// Hash of the three bytes at the start of w (the first byte in its low 8
// bits): ((b0 * 16 XOR b1) * 16 XOR b2) * 40543, bits 4 to 15.
inline std::uint32_t Hash3(std::uint32_t w) {
    const std::uint32_t b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF;
    std::uint32_t h = (b0 << 8) ^ (b1 << 4) ^ b2;
    h *= 40543u;
    return (h >> 4) & 0x0FFFu;
}

[[noreturn]] void RaiseBlockSize() { throw Exception("Lzrw1Compress: a block holds 0 to 32768 bytes"); }

}  // namespace

std::int32_t Lzrw1Compress(const void* Source, void* Dest, std::int32_t Count) {
    if (Count < 0 || Count > Lzrw1MaxBlockSize) RaiseBlockSize();
    const auto n = static_cast<std::size_t>(Count);
    return Lzrw1Compress(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(Source), n),
                         std::span<std::uint8_t>(static_cast<std::uint8_t*>(Dest), n + Lzrw1DestSlack));
}

std::int32_t Lzrw1Compress(std::span<const std::uint8_t> Source, std::span<std::uint8_t> Dest) {
    Lzrw1SharedTable shared;
    return Lzrw1CompressWithTable(Source, Dest, shared.Table());
}

std::int32_t Lzrw1CompressWithTable(std::span<const std::uint8_t> Source, std::span<std::uint8_t> Dest,
                                    Lzrw1MatchTable& Table) {
    if (Source.size() > static_cast<std::size_t>(Lzrw1MaxBlockSize)) RaiseBlockSize();
    if (Dest.size() < Source.size() + Lzrw1DestSlack)
        throw Exception("Lzrw1Compress: the destination needs room for the block size + 6 bytes");
    const auto Count = static_cast<std::int32_t>(Source.size());
    const std::uint8_t* const src = Source.data();
    std::uint8_t* const dst = Dest.data();

    std::int16_t* const table = Table.data();
    std::memset(table, 0xFF, sizeof(Lzrw1MatchTable));

    dst[0] = Lzrw1CompressedMarker;
    std::int32_t x = 0;     // input position
    std::int32_t y = 3;     // output length
    std::int32_t z = 1;     // offset of the current control word
    std::int32_t bit = 0;   // items in the current group
    std::uint32_t cmd = 0;  // control bits; only the low 16 are written

    while (x < Count && y <= Count) {
        if (bit == 16) {
            dst[z] = static_cast<std::uint8_t>(cmd >> 8);
            dst[z + 1] = static_cast<std::uint8_t>(cmd);
            z = y;
            y += 2;
            bit = 0;
        }
        ++bit;
        const std::int32_t after = Count - x - 1;  // bytes behind src[x]

        // Near the end no match can start (the last byte stays out of every
        // match) and no run of 16 fits; a table entry made there could never
        // be used.
        if (after < kMinMatch) {
            dst[y++] = src[x++];
            cmd *= 2;
            continue;
        }
        // src[x .. x + 3] all lie inside the block here.
        const std::uint32_t w = LoadLE<std::uint32_t>(src + x);

        // A run of 16 or more equal bytes (capped at 4096) becomes a run item.
        if (((w ^ (w >> 8)) & 0xFF) == 0 && after >= kMinRun - 1) {
            const std::int32_t r = RunLength(src + x, after < kMaxRun - 1 ? after : kMaxRun - 1);
            if (r >= kMinRun) {
                const std::int32_t field = r - kMinRun;
                dst[y] = 0;
                dst[y + 1] = static_cast<std::uint8_t>(field >> 8);
                dst[y + 2] = static_cast<std::uint8_t>(field);
                dst[y + 3] = src[x];
                y += 4;
                x += r;
                cmd = cmd * 2 + 1;
                continue;
            }
        }

        const std::uint32_t h = Hash3(w);
        const std::int32_t candidate = table[h];
        table[h] = static_cast<std::int16_t>(x);
        if (candidate >= 0 && x - candidate <= kMaxOffset) {
            const std::int32_t cap = after < kMaxMatch ? after : kMaxMatch;
            const std::int32_t m = CommonPrefix(src + x, src + candidate, cap);
            if (m >= kMinMatch) {
                const std::uint32_t value = static_cast<std::uint32_t>(x - candidate) * 16 +
                                            static_cast<std::uint32_t>(m - kMinMatch);
                dst[y] = static_cast<std::uint8_t>(value >> 8);
                dst[y + 1] = static_cast<std::uint8_t>(value);
                y += 2;
                x += m;
                cmd = cmd * 2 + 1;
                continue;
            }
        }
        dst[y++] = src[x++];
        cmd *= 2;
    }

    cmd <<= (16 - bit);
    dst[z] = static_cast<std::uint8_t>(cmd >> 8);
    dst[z + 1] = static_cast<std::uint8_t>(cmd);

    if (y > Count) {
        if (Count > 0) std::memcpy(dst + 1, src, static_cast<std::size_t>(Count));
        dst[0] = Lzrw1StoredMarker;
        y = Count + 1;
    }
    return y;
}

std::int32_t Lzrw1Decompress(const void* Source, void* Dest, std::int32_t Length, std::int32_t Room) {
    if (Length <= 1) return 0;
    if (Room < 0) Room = 0;
    const std::uint8_t* const src = static_cast<const std::uint8_t*>(Source);
    std::uint8_t* const dst = static_cast<std::uint8_t*>(Dest);

    if (src[0] == Lzrw1StoredMarker) {
        const std::int32_t n = Length - 1;
        if (n > Room) return lzrw1TooLong;
        std::memcpy(dst, src + 1, static_cast<std::size_t>(n));
        return n;
    }
    if (Length < 3) return lzrw1Truncated;

    // The control bits sit at the top of c, followed by a sentinel 1 bit: once
    // all 16 bits have been shifted out, c is exactly the sentinel at bit 31.
    constexpr std::uint32_t kGroupDone = 0x80000000u;
    std::uint32_t c =
        (static_cast<std::uint32_t>(src[1]) << 24) | (static_cast<std::uint32_t>(src[2]) << 16) | 0x8000u;
    std::int32_t x = 3;
    std::int32_t y = 0;

    while (x < Length) {
        if (c == kGroupDone) {
            if (Length - x < 2) return lzrw1Truncated;
            c = (static_cast<std::uint32_t>(src[x]) << 24) | (static_cast<std::uint32_t>(src[x + 1]) << 16) |
                0x8000u;
            x += 2;
            continue;
        }
        if (static_cast<std::int32_t>(c) >= 0) {
            // A stretch of literals up to the next coded item or the group's
            // end; the block may end inside it.
            std::int32_t k = std::countl_zero(c);
            const std::int32_t avail = Length - x;
            if (k > avail) k = avail;
            if (k > Room - y) return lzrw1TooLong;
            if (avail >= 16 && Room - y >= 16)
                std::memcpy(dst + y, src + x, 16);
            else
                std::memcpy(dst + y, src + x, static_cast<std::size_t>(k));
            x += k;
            y += k;
            c <<= k;
            continue;
        }

        if (Length - x < 2) return lzrw1Truncated;
        const std::uint32_t b0 = src[x];
        const std::uint32_t b1 = src[x + 1];
        const std::int32_t p = static_cast<std::int32_t>((b0 << 4) | (b1 >> 4));
        if (p != 0) {
            const std::int32_t n = static_cast<std::int32_t>(b1 & 0x0F) + kMinMatch;
            if (p > y) return lzrw1BadOffset;
            if (n > Room - y) return lzrw1TooLong;
            std::uint8_t* out = dst + y;
            const std::uint8_t* from = out - p;
            if (p >= 8 && Room - y >= 24) {
                // Chunks of 8 only ever read bytes already written.
                std::memcpy(out, from, 8);
                std::memcpy(out + 8, from + 8, 8);
                std::memcpy(out + 16, from + 16, 8);
            } else {
                for (std::int32_t i = 0; i < n; ++i) out[i] = from[i];
            }
            x += 2;
            y += n;
        } else {
            if (Length - x < 4) return lzrw1Truncated;
            const std::int32_t n = static_cast<std::int32_t>((b1 << 8) | src[x + 2]) + kMinRun;
            if (n > Room - y) return lzrw1TooLong;
            std::memset(dst + y, src[x + 3], static_cast<std::size_t>(n));
            x += 4;
            y += n;
        }
        c <<= 1;
    }
    return y;
}

}  // namespace vorna
