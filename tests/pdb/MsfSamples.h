// What the tests of the MSF container share: sets of streams, the container
// written to memory, and the container read back by the rules of the
// format's public description (LLVM's "The MSF File Format"), apart from our
// writer's own layout header: super block, block map, stream directory and
// free-block maps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pdb/MsfWriter.h"
#include "platform/ByteIO.h"

namespace vorna::testing {

// The format as documented: 4096-byte blocks; the super block's fields.
inline constexpr std::uint32_t kBlock = 4096;
inline constexpr char kMsfMagic[] =
    "Microsoft C/C++ MSF 7.00\r\n\x1a"
    "DS\0\0";  // 32 bytes with the final NUL
inline constexpr std::size_t kMagicSize = 32;
inline constexpr std::size_t kBlockSizeField = 32, kFreeBlockMapBlock = 36, kNumBlocks = 40,
                             kNumDirectoryBytes = 44, kBlockMapAddr = 52;

// A set of streams and the bytes they are views of.
struct StreamSet {
    std::string name;
    std::vector<ByteString> owned;
    MsfStreams streams;
};
inline void PrintTo(const StreamSet& set, std::ostream* os) { *os << set.name; }

// `size` bytes that differ from stream to stream.
inline ByteString Pattern(std::size_t size, unsigned seed) {
    ByteString bytes(size);
    std::uint32_t x = 2463534242u + seed * 7919u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

inline StreamSet OwnedStreams(std::string name, const std::vector<std::size_t>& sizes) {
    StreamSet set{std::move(name), {}, {}};
    for (std::size_t i = 0; i < sizes.size(); ++i) set.owned.push_back(Pattern(sizes[i], unsigned(i)));
    for (const auto& s : set.owned) set.streams.push_back(s);
    return set;
}

// Empty streams, streams of one byte, of a block less one, of exactly one
// and two blocks, and one block more.
inline StreamSet VariedStreams() {
    return OwnedStreams("varied", {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 0, 10000, 70001});
}
// 3,000 small streams: a directory of about 24 KB, over several blocks.
inline StreamSet ManySmallStreams() {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 3000; ++i) sizes.push_back(1 + (i * 37) % 500);
    return OwnedStreams("many-small", sizes);
}
// 18 streams of about 8 MiB (views of one buffer): a file of more than
// 32,768 blocks, so free-block maps in ten intervals and the live map's
// second piece (blocks 32,768 on) in use, and a directory of 37 blocks.
inline StreamSet LargeStreams() {
    StreamSet set{"large", {Pattern(std::size_t(8) << 20, 99)}, {}};
    for (std::size_t i = 0; i < 18; ++i)
        set.streams.push_back(std::span<const std::uint8_t>(set.owned[0]).first(set.owned[0].size() - i));
    return set;
}

// The whole container in memory, through Write; `largestPiece` the largest
// piece handed to the sink.
inline ByteString WriteToMemory(const MsfStreams& streams, std::size_t* largestPiece = nullptr) {
    const MsfLayout layout(streams);
    ByteString out;
    std::size_t largest = 0;
    layout.Write(streams, [&](std::span<const std::uint8_t> piece) {
        largest = std::max(largest, piece.size());
        out.insert(out.end(), piece.begin(), piece.end());
    });
    if (largestPiece) *largestPiece = largest;
    return out;
}

// The container as a reader finds it.
struct MsfRead {
    std::uint32_t blockSize = 0, freeBlockMapBlock = 0, numBlocks = 0, directoryBytes = 0, blockMapAddr = 0;
    std::vector<std::uint32_t> directoryBlocks;
    std::vector<std::uint32_t> sizes;
    std::vector<std::vector<std::uint32_t>> blocks;  // of each stream
    std::string error;                               // why the file could not be read

    ByteString Stream(const ByteString& file, std::size_t i) const {
        ByteString bytes;
        for (std::size_t b = 0; b < blocks[i].size(); ++b) {
            const std::size_t n = std::min<std::size_t>(kBlock, sizes[i] - b * kBlock);
            const auto at = file.begin() + std::ptrdiff_t(blocks[i][b]) * kBlock;
            bytes.insert(bytes.end(), at, at + std::ptrdiff_t(n));
        }
        return bytes;
    }
};

inline MsfRead ReadMsf(const ByteString& file) {
    MsfRead r;
    if (file.size() < kBlock || file.size() % kBlock != 0) {
        r.error = "not a whole number of blocks";
        return r;
    }
    if (std::memcmp(file.data(), kMsfMagic, kMagicSize) != 0) {
        r.error = "no MSF 7.00 magic";
        return r;
    }
    r.blockSize = LoadLE32(&file[kBlockSizeField]);
    r.freeBlockMapBlock = LoadLE32(&file[kFreeBlockMapBlock]);
    r.numBlocks = LoadLE32(&file[kNumBlocks]);
    r.directoryBytes = LoadLE32(&file[kNumDirectoryBytes]);
    r.blockMapAddr = LoadLE32(&file[kBlockMapAddr]);
    if (r.blockSize != kBlock || std::uint64_t(r.numBlocks) * kBlock != file.size() ||
        r.blockMapAddr >= r.numBlocks) {
        r.error = "super block does not describe the file";
        return r;
    }
    const auto word = [&](std::uint64_t at) { return LoadLE32(&file[at]); };
    const std::uint32_t dirBlocks = (r.directoryBytes + kBlock - 1) / kBlock;
    for (std::uint32_t i = 0; i < dirBlocks; ++i) {
        r.directoryBlocks.push_back(word(std::uint64_t(r.blockMapAddr) * kBlock + 4 * i));
        if (r.directoryBlocks.back() >= r.numBlocks) {
            r.error = "a directory block beyond the file";
            return r;
        }
    }
    ByteString dir;
    for (std::uint32_t b : r.directoryBlocks)
        dir.insert(dir.end(), file.begin() + std::ptrdiff_t(b) * kBlock,
                   file.begin() + std::ptrdiff_t(b + 1) * kBlock);
    dir.resize(r.directoryBytes);
    ByteReader d(dir);
    const auto count = d.u32();
    if (!count) {
        r.error = "directory without a stream count";
        return r;
    }
    for (std::uint32_t i = 0; i < *count; ++i) r.sizes.push_back(d.u32().value_or(0));
    for (std::uint32_t size : r.sizes) {
        r.blocks.emplace_back();
        for (std::uint32_t b = 0; b < (size + kBlock - 1) / kBlock; ++b)
            r.blocks.back().push_back(d.u32().value_or(~0u));
    }
    if (!d.ok() || d.remaining() != 0) r.error = "the directory's size does not match its contents";
    return r;
}

// A block of the free-block maps: blocks 1 and 2 of every interval of 4096.
inline bool IsFreeBlockMapBlock(std::uint32_t block) { return block % kBlock == 1 || block % kBlock == 2; }

}  // namespace vorna::testing
