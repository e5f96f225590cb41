// The MSF container on its own, on every system: each stream found again
// through the super block, the block map and the stream directory as the
// format's description reads them; every block of the file in use exactly
// once; the live free-block map saying so in every interval; the same
// streams giving the same bytes; and what one container cannot hold refused.
// (llvm-pdbutil reads the same files in pdb_judges_test, on Linux.)
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/Errors.h"
#include "tests/pdb/MsfSamples.h"

namespace vorna::testing {
namespace {

// Which block holds what, as read: every block must be claimed exactly once.
void ExpectEveryBlockUsedOnce(const MsfRead& r) {
    std::vector<int> claims(r.numBlocks, 0);
    const auto claim = [&](std::uint32_t b) {
        if (b < claims.size()) ++claims[b];
    };
    claim(0);
    claim(r.blockMapAddr);
    for (std::uint32_t b = 0; b < r.numBlocks; ++b)
        if (IsFreeBlockMapBlock(b)) claim(b);
    for (std::uint32_t b : r.directoryBlocks) {
        EXPECT_FALSE(IsFreeBlockMapBlock(b)) << "directory block " << b;
        claim(b);
    }
    for (std::size_t i = 0; i < r.blocks.size(); ++i)
        for (std::uint32_t b : r.blocks[i]) {
            EXPECT_FALSE(IsFreeBlockMapBlock(b)) << "stream " << i << " block " << b;
            EXPECT_LT(b, r.numBlocks) << "stream " << i;
            claim(b);
        }
    for (std::uint32_t b = 0; b < r.numBlocks; ++b) EXPECT_EQ(claims[b], 1) << "block " << b;
}

// The live free-block map: its piece in interval k (block k * 4096 + 1)
// holds the bits of blocks [k * 32768, (k + 1) * 32768), a set bit a free
// block.  The writer leaves no block free.
void ExpectFreeBlockMapInEveryInterval(const ByteString& file, const MsfRead& r) {
    std::size_t intervals = 0;
    for (std::uint32_t k = 0; std::uint64_t(k) * kBlock + 1 < r.numBlocks; ++k, ++intervals) {
        const std::uint8_t* piece = &file[(std::size_t(k) * kBlock + 1) * kBlock];
        for (std::uint32_t bit = 0; bit < kBlock * 8; ++bit) {
            const std::uint64_t block = std::uint64_t(k) * kBlock * 8 + bit;
            const bool free = (piece[bit / 8] >> (bit % 8)) & 1;
            if (free != (block >= r.numBlocks)) {
                ADD_FAILURE() << "interval " << k << ": block " << block << (free ? " free" : " in use")
                              << " of " << r.numBlocks;
                return;
            }
        }
    }
    EXPECT_EQ(intervals, (r.numBlocks + kBlock - 2) / kBlock);
}

// Where the layout says each stream's bytes lie (the place a byte is
// rewritten at): at every block's first and last byte, and past the end
// refused.  The stretches it gives cover each stream once, block by block.
void ExpectPlacesOfEveryBlock(const MsfLayout& layout, const ByteString& file, const MsfStreams& streams) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::uint64_t size = streams[i].size();
        std::uint64_t covered = 0;
        while (covered < size) {
            const MsfLayout::FilePlace place = layout.PlaceOf(i, covered);
            ASSERT_GT(place.inBlock, 0u);
            ASSERT_LE(place.offset + place.inBlock, file.size());
            EXPECT_TRUE(std::equal(streams[i].begin() + std::ptrdiff_t(covered),
                                   streams[i].begin() + std::ptrdiff_t(covered + place.inBlock),
                                   file.begin() + std::ptrdiff_t(place.offset)))
                << "stream " << i << " byte " << covered;
            const std::uint64_t last = covered + place.inBlock - 1;
            EXPECT_EQ(layout.PlaceOf(i, last).offset, place.offset + place.inBlock - 1) << "stream " << i;
            EXPECT_EQ(layout.PlaceOf(i, last).inBlock, 1u) << "stream " << i;
            covered += place.inBlock;
            EXPECT_TRUE(covered == size || covered % kBlock == 0) << "stream " << i;
        }
        EXPECT_THROW(layout.PlaceOf(i, size), Exception) << "stream " << i;
    }
    EXPECT_THROW(layout.PlaceOf(streams.size(), 0), Exception);
}

// A set of streams by name, made when its test runs.
struct StreamSetMaker {
    const char* name;
    StreamSet (*make)();
};
void PrintTo(const StreamSetMaker& maker, std::ostream* os) { *os << maker.name; }

class MsfContainer : public ::testing::TestWithParam<StreamSetMaker> {};

TEST_P(MsfContainer, EveryStreamIsFoundAgainAndEveryBlockIsUsedOnce) {
    const StreamSet set = GetParam().make();
    const MsfLayout layout(set.streams);
    std::size_t largestPiece = 0;
    const ByteString file = WriteToMemory(set.streams, &largestPiece);
    ASSERT_EQ(file.size(), layout.FileSize());
    ASSERT_EQ(layout.FileSize(), std::uint64_t(layout.BlockCount()) * kBlock);
    EXPECT_LE(largestPiece, std::size_t{1} << 20) << "pieces of at most a megabyte";

    const MsfRead r = ReadMsf(file);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.numBlocks, layout.BlockCount());
    EXPECT_EQ(r.freeBlockMapBlock, 1u);
    ASSERT_EQ(r.sizes.size(), set.streams.size());
    for (std::size_t i = 0; i < set.streams.size(); ++i) {
        ASSERT_EQ(r.sizes[i], set.streams[i].size()) << "stream " << i;
        EXPECT_TRUE(std::ranges::equal(r.Stream(file, i), set.streams[i])) << "stream " << i;
    }
    ExpectEveryBlockUsedOnce(r);
    ExpectFreeBlockMapInEveryInterval(file, r);
    ExpectPlacesOfEveryBlock(layout, file, set.streams);
    if (set.name == "many-small") {
        EXPECT_GT(r.directoryBlocks.size(), 1u) << "a directory over several blocks";
    }
}

StreamSet NoStreams() { return {"none", {}, {}}; }
StreamSet OneEmptyStream() { return OwnedStreams("one-empty", {0}); }

INSTANTIATE_TEST_SUITE_P(Streams, MsfContainer,
                         ::testing::Values(StreamSetMaker{"none", &NoStreams},
                                           StreamSetMaker{"one_empty", &OneEmptyStream},
                                           StreamSetMaker{"varied", &VariedStreams},
                                           StreamSetMaker{"many_small", &ManySmallStreams}),
                         [](const auto& info) { return std::string(info.param.name); });

// More than 32,768 blocks: ten intervals, each with its two free-block map
// blocks kept out of the streams and the directory, and the live map's
// second piece telling the blocks from 32,768 on.
TEST(MsfLayout, FreeBlockMapsAtEveryIntervalOfALargeFile) {
    const StreamSet set = LargeStreams();
    const ByteString file = WriteToMemory(set.streams);
    const MsfRead r = ReadMsf(file);
    ASSERT_EQ(r.error, "");
    ASSERT_GT(r.numBlocks, 8 * kBlock + 3) << "the live map's second piece must be in use";
    EXPECT_GT(r.numBlocks / kBlock, 8u);
    EXPECT_GT(r.directoryBlocks.size(), 30u);
    ExpectEveryBlockUsedOnce(r);
    ExpectFreeBlockMapInEveryInterval(file, r);
    ExpectPlacesOfEveryBlock(MsfLayout(set.streams), file, set.streams);
    const std::size_t last = set.streams.size() - 1;
    ASSERT_EQ(r.sizes[last], set.streams[last].size());
    EXPECT_TRUE(std::ranges::equal(r.Stream(file, last), set.streams[last]));
}

// The layout depends on the streams' sizes alone and the bytes on their
// contents alone: the same streams from other buffers give the same file,
// and one changed byte changes that one byte of the file.
TEST(MsfLayout, SameStreamsSameBytes) {
    const StreamSet a = VariedStreams(), b = VariedStreams();
    ASSERT_NE(a.owned[7].data(), b.owned[7].data());
    const ByteString file = WriteToMemory(a.streams);
    EXPECT_EQ(WriteToMemory(b.streams), file);
    const MsfLayout layout(a.streams);
    ByteString again;
    layout.Write(a.streams,
                 [&](std::span<const std::uint8_t> p) { again.insert(again.end(), p.begin(), p.end()); });
    EXPECT_EQ(again, file);

    StreamSet changed = VariedStreams();
    changed.owned[7][5000] ^= 0x40;
    const ByteString other = WriteToMemory(changed.streams);
    ASSERT_EQ(other.size(), file.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < file.size(); ++i) differing += file[i] != other[i];
    EXPECT_EQ(differing, 1u);
}

// Streams handed over in uneven pieces (as the PDB's records and module
// streams are) give the file of the streams handed whole, across block ends
// and free-block-map intervals; a stream that comes out shorter or longer
// than laid out is refused.
void ExpectPiecesGiveTheWhole(const StreamSet& set) {
    const ByteString expected = WriteToMemory(set.streams);
    const MsfLayout layout(set.streams);
    auto inPieces = [&](std::ptrdiff_t error) {
        ByteString out;
        layout.Write(
            [&](std::size_t i, const MsfPieceSink& piece) {
                std::span<const std::uint8_t> rest = set.streams[i];
                if (i == 7 && error < 0) rest = rest.first(rest.size() - 1);
                for (std::size_t n = 1; !rest.empty(); n = n * 3 + 1) {
                    piece(rest.first(std::min(n, rest.size())));
                    rest = rest.subspan(std::min(n, rest.size()));
                }
                if (i == 7 && error > 0) piece(set.streams[i].first(1));
            },
            [&](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
        return out;
    };
    EXPECT_TRUE(inPieces(0) == expected) << set.name;
    EXPECT_THROW(inPieces(-1), Exception) << set.name;
    EXPECT_THROW(inPieces(+1), Exception) << set.name;
}

TEST(MsfLayout, StreamsInPiecesGiveTheFileOfTheWhole) {
    ExpectPiecesGiveTheWhole(VariedStreams());
    ExpectPiecesGiveTheWhole(LargeStreams());
}

// The file in chunks names where each stream's bytes lie in it: the parts
// of a stream, in stream order, are its bytes, and one empty part marks its
// end, after its last bytes (an empty stream gets its mark too); the chunks
// joined are the file, in whole blocks of about a megabyte.  The sink swaps
// each chunk for buffers of its own, as the PDB writer's does.
void ExpectChunksNameEachStreamsBytes(const StreamSet& set) {
    const MsfLayout layout(set.streams);
    const ByteString expected = WriteToMemory(set.streams);
    std::size_t written = 0;
    std::vector<std::size_t> covered(set.streams.size(), 0);
    std::vector<int> ends(set.streams.size(), 0);
    std::size_t stream = 0;  // the one whose parts come now
    MsfChunk held;
    const auto take = [&](MsfChunk& chunk) {
        ASSERT_EQ(chunk.bytes.size() % kBlock, 0u) << set.name;
        EXPECT_LE(chunk.bytes.size(), (std::size_t{1} << 20) + kBlock) << set.name;
        ASSERT_LE(written + chunk.bytes.size(), expected.size()) << set.name;
        EXPECT_TRUE(
            std::equal(chunk.bytes.begin(), chunk.bytes.end(), expected.begin() + std::ptrdiff_t(written)))
            << set.name << " at " << written;
        written += chunk.bytes.size();
        for (const MsfStreamPart& part : chunk.parts) {
            ASSERT_LT(part.stream, set.streams.size()) << set.name;
            ASSERT_LE(part.begin, part.end);
            ASSERT_LE(part.end, chunk.bytes.size());
            ASSERT_GE(part.stream, stream) << set.name << ": streams out of order";
            if (part.stream > stream) {
                ASSERT_EQ(ends[stream], 1) << set.name << " stream " << stream;
            }
            stream = part.stream;
            ASSERT_EQ(ends[stream], 0) << set.name << ": bytes after the end of stream " << stream;
            const std::span<const std::uint8_t> whole = set.streams[stream];
            const std::size_t n = part.end - part.begin;
            ASSERT_LE(covered[stream] + n, whole.size()) << set.name << " stream " << stream;
            EXPECT_TRUE(std::equal(chunk.bytes.begin() + std::ptrdiff_t(part.begin),
                                   chunk.bytes.begin() + std::ptrdiff_t(part.end),
                                   whole.begin() + std::ptrdiff_t(covered[stream])))
                << set.name << " stream " << stream << " byte " << covered[stream];
            covered[stream] += n;
            if (part.last) {
                EXPECT_EQ(n, 0u) << set.name;
                ++ends[stream];
            }
        }
        std::swap(held, chunk);
    };
    layout.WriteChunks([&](std::size_t i, const MsfPieceSink& piece) { piece(set.streams[i]); }, take);
    EXPECT_EQ(written, expected.size()) << set.name;
    for (std::size_t i = 0; i < set.streams.size(); ++i) {
        EXPECT_EQ(covered[i], set.streams[i].size()) << set.name << " stream " << i;
        EXPECT_EQ(ends[i], 1) << set.name << " stream " << i;
    }
}

TEST(MsfLayout, ChunksNameEachStreamsBytes) {
    for (const StreamSet& set :
         {NoStreams(), OneEmptyStream(), VariedStreams(), ManySmallStreams(), LargeStreams()})
        ExpectChunksNameEachStreamsBytes(set);
}

// 65,535 streams fit (the count the directory's readers take), one more does
// not; nor does a directory larger than the one block of block numbers that
// lists it can hold (1,024 blocks: 4 MiB of directory, about a million
// blocks of streams).  The layout alone is made: the streams are views of
// one buffer, never written.
TEST(MsfLayout, RefusesWhatOneContainerCannotHold) {
    const MsfStreams most(65535);
    EXPECT_NO_THROW(MsfLayout{most});
    const MsfStreams tooMany(65536);
    EXPECT_THROW(MsfLayout{tooMany}, Exception);

    const ByteString buffer(std::size_t(4) << 20);
    EXPECT_NO_THROW(MsfLayout(MsfStreams(1000, buffer)));
    EXPECT_THROW(MsfLayout(MsfStreams(1030, buffer)), Exception);
}

}  // namespace
}  // namespace vorna::testing
