/*
 * Pins down the in-memory streams and the pointer list with exact sizes, positions and error
 * texts. The read-only stream refuses a seek outside its data, while the block stream clamps it to
 * the nearest end, and the first two groups of tests hold these contracts apart. Block stream
 * cases gather around multiples of 16384 bytes, where data passes from one block to the next.
 * Content is pseudo-random but repeatable, so reading it back and comparing exposes bytes that
 * were lost or moved.
 */
#include "i-libs/Libraries/UStreams.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace vorna {
namespace {

// The standard fixes the output of mt19937, so the same n and seed give the same bytes on every
// platform. Each byte is the low eight bits of one draw, which makes a shorter pattern the prefix
// of a longer one with the same seed; data that must differ needs another seed.
ByteString Pattern(std::size_t n, unsigned seed = 1) {
    ByteString data(n);
    std::mt19937 rng(seed);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
}

// ---------------------------------------------------------------- read-only

TEST(ReadOnlyStream, EmptyStringGivesEmptyStream) {
    TReadOnlyStream s(ByteString{});
    EXPECT_EQ(s.GetSize(), 0);
    // A marker value: it must survive the read, showing that a read of zero bytes leaves the
    // buffer alone.
    std::uint8_t b = 0xEE;
    EXPECT_EQ(s.Read(&b, 1), 0);
    EXPECT_EQ(b, 0xEE);
    // In an empty stream 0 is the one valid position, whichever origin is used; 7 is not a known
    // origin.
    for (int origin : {0, 1, 2, 7}) EXPECT_EQ(s.Seek(0, origin), 0) << origin;
    try {
        s.Seek(1, soBeginning);
        FAIL() << "seek beyond the end did not fail";
    } catch (const EAssertionFailed& e) {
        EXPECT_STREQ(e.ClassName(), "EAssertionFailed");
        // The whole text is compared, path and number included, so any change to the wording
        // breaks this check.
        EXPECT_EQ(e.Message(), "Echec de l'assertion (i-libs\\Libraries\\UStreams, ligne 346)");
    }
}

TEST(ReadOnlyStream, ReadStopsAtTheEnd) {
    const ByteString data = Pattern(12);
    // The braces matter: with parentheses, s(ByteString(data)) would declare a function with a
    // parameter named data instead of creating a stream.
    TReadOnlyStream s{ByteString(data)};
    EXPECT_EQ(s.Seek(7, soBeginning), 7);
    std::uint8_t buffer[10] = {};
    // Only 12 - 7 = 5 bytes are left, so Read returns a short count and does not fail.
    EXPECT_EQ(s.Read(buffer, 10), 5);
    EXPECT_EQ(ByteString(buffer, buffer + 5), ByteString(data.begin() + 7, data.end()));
    EXPECT_EQ(s.Position(), 12);
    EXPECT_EQ(s.Read(buffer, 10), 0);
    EXPECT_EQ(s.Read(buffer, 0), 0);
    EXPECT_EQ(s.Position(), 12);
}

TEST(ReadOnlyStream, SeekOutsideTheDataFailsAndKeepsThePosition) {
    TReadOnlyStream s(Pattern(12));
    s.Seek(4, soBeginning);
    // From the end, 12 - 1 = 11; from there, 11 - 11 = 0; the next seek leaves the stream at 3,
    // the position the loop below relies on.
    EXPECT_EQ(s.Seek(-1, soEnd), 11);
    EXPECT_EQ(s.Seek(-11, soCurrent), 0);
    EXPECT_EQ(s.Seek(3, 99), 3);  // unknown origin counts from the beginning
    struct Case {
        std::int32_t offset;
        std::int32_t origin;
    };
    // Valid positions run from 0 to 12. From 3, the relative cases would reach -1 and 13. The
    // INT32_MAX case does not fit a 32-bit sum and must fail too, not wrap round into the valid
    // range. As each failed seek leaves the position at 3, every case starts from the same place.
    for (const Case c : {Case{1, soEnd}, Case{-1, soBeginning}, Case{13, soBeginning}, Case{-4, soCurrent},
                         Case{10, soCurrent}, Case{INT32_MAX, soEnd}, Case{INT32_MIN, soCurrent}}) {
        EXPECT_THROW(s.Seek(c.offset, c.origin), EAssertionFailed) << c.offset << "/" << c.origin;
        EXPECT_EQ(s.Position(), 3);
    }
}

TEST(ReadOnlyStream, WriteAndSetSizeChangeNothing) {
    ByteString data = Pattern(12);
    const ByteString copy = data;
    TReadOnlyStream s(data.data(), static_cast<std::int32_t>(data.size()));
    const std::uint8_t junk[4] = {1, 2, 3, 4};
    // Write refuses by returning 0. WriteBuffer, which insists on the full count, turns that into
    // EWriteError at the end of the test.
    EXPECT_EQ(s.Write(junk, 4), 0);
    EXPECT_EQ(s.Position(), 0);
    EXPECT_EQ(data, copy);
    try {
        s.SetSize(5);
        FAIL();
    } catch (const Exception& e) {
        // The handler would also catch derived exceptions, so the class name is what shows that
        // the base class itself was thrown.
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "SetSize no supported");
    }
    EXPECT_EQ(s.GetSize(), 12);
    EXPECT_THROW(s.WriteBuffer(junk, 4), EWriteError);
}

TEST(ReadOnlyStream, ReadsInPlaceWithoutCopying) {
    auto shared = std::make_shared<const ByteString>(Pattern(64));
    TReadOnlyStream s(shared);
    EXPECT_EQ(shared.use_count(), 2);  // the stream holds the same string
    ByteString out(64);
    s.ReadBuffer(out.data(), 64);
    EXPECT_EQ(out, *shared);
    // ReadBuffer is all or nothing: at the end of the data even one byte throws, where Read would
    // return 0.
    EXPECT_THROW(s.ReadBuffer(out.data(), 1), EReadError);
}

TEST(ReadOnlyStream, LendsTheBytesFromItsPosition) {
    const ByteString data = Pattern(64);
    TReadOnlyStream s(data.data(), 64);
    // At 64 nothing is left, yet a value is still returned, holding an empty view. Callers can
    // thus tell "at the end" from "cannot lend", which is the missing value the block stream
    // gives.
    for (std::int32_t position : {0, 10, 64}) {
        s.SetPosition(position);
        const auto held = s.RemainingInMemory();
        ASSERT_TRUE(held.has_value()) << position;
        EXPECT_EQ(held->data(), data.data() + position);  // a view, not a copy
        EXPECT_EQ(held->size(), static_cast<std::size_t>(64 - position));
        EXPECT_EQ(s.Position(), position);
    }
    EXPECT_TRUE(TReadOnlyStream(ByteString{}).RemainingInMemory().has_value());
    // Block streams keep their content in pieces: they lend nothing.
    TBlockStringStream blocks(data);
    EXPECT_FALSE(blocks.RemainingInMemory().has_value());
}

// ---------------------------------------------------------------- block stream

TEST(BlockBufferedStream, BlockSizeHasAFloor) {
    struct Case {
        std::int32_t asked, expected;
    };
    // The size used is the larger of the request and 16384, with no rounding to a multiple: 16385
    // stays 16385.
    for (const Case c :
         {Case{100, 16384}, Case{-5, 16384}, Case{16384, 16384}, Case{16385, 16385}, Case{20000, 20000}}) {
        TBlockBufferedStream s(c.asked);
        EXPECT_EQ(s.BlockSize(), c.expected) << c.asked;
    }
    TBlockBufferedStream d;
    EXPECT_EQ(d.BlockSize(), 16384);
    EXPECT_EQ(d.GetSize(), 0);
    EXPECT_EQ(d.BlockCount(), 0);
}

TEST(BlockBufferedStream, WritesGrowByWholeBlocks) {
    const ByteString data = Pattern(40000);
    {
        TBlockBufferedStream s;
        // Filling a block exactly leaves the position at block 1, offset 0, although only block 0
        // exists. The next block is added when the next byte is written, not before.
        s.WriteBuffer(data.data(), 16384);
        EXPECT_EQ(s.BlockCount(), 1);
        EXPECT_EQ(s.GetSize(), 16384);
        EXPECT_EQ(s.Position(), 16384);
        EXPECT_EQ(s.BlockIndex(), 1);
        EXPECT_EQ(s.BlockOffset(), 0);
        s.WriteBuffer(data.data(), 1);
        EXPECT_EQ(s.BlockCount(), 2);
        EXPECT_EQ(s.Position(), 16385);
    }
    {
        TBlockBufferedStream s;
        EXPECT_EQ(s.Write(data.data(), 40000), 40000);
        // 40000 bytes need three blocks of 16384, so 49152 are allocated, while GetSize counts
        // only what was written.
        EXPECT_EQ(s.BlockCount(), 3);
        EXPECT_EQ(s.Allocated(), 49152);
        EXPECT_EQ(s.GetSize(), 40000);
        EXPECT_EQ(s.Position(), 40000);
        EXPECT_EQ(s.Write(data.data(), 0), 0);
        EXPECT_EQ(s.Write(data.data(), -3), 0);
        EXPECT_EQ(s.GetSize(), 40000);
    }
}

TEST(BlockBufferedStream, SeekClampsWithoutError) {
    TBlockBufferedStream s;
    const ByteString data = Pattern(100);
    s.WriteBuffer(data.data(), 100);
    EXPECT_EQ(s.Seek(5, soEnd), 100);
    EXPECT_EQ(s.Seek(-5, soBeginning), 0);
    EXPECT_EQ(s.Seek(50, soBeginning), 50);
    EXPECT_EQ(s.Seek(-60, soCurrent), 0);
    // 100 + INT32_MAX does not fit in 32 bits; the result must clamp to the end and not wrap to a
    // negative position, which would clamp to 0.
    EXPECT_EQ(s.Seek(INT32_MAX, soEnd), 100);
    EXPECT_EQ(s.Seek(INT32_MIN, soEnd), 0);
    EXPECT_EQ(s.Seek(42, -1), 42);
}

TEST(BlockBufferedStream, ReadStopsAtTheEnd) {
    TBlockBufferedStream s;
    // 16390 bytes fill one block and put 6 in the next, so the read from 16380 takes 4 bytes from
    // the first block and 6 from the second.
    const ByteString data = Pattern(16390);
    s.WriteBuffer(data.data(), 16390);
    s.Seek(16380, soBeginning);
    std::uint8_t buffer[20] = {};
    EXPECT_EQ(s.Read(buffer, 20), 10);  // across the block boundary, stopping at the end
    EXPECT_EQ(ByteString(buffer, buffer + 10), ByteString(data.begin() + 16380, data.end()));
    EXPECT_EQ(s.Position(), 16390);
    EXPECT_EQ(s.Read(buffer, 20), 0);
    EXPECT_THROW(s.ReadBuffer(buffer, 1), EReadError);

    TBlockBufferedStream empty;
    EXPECT_EQ(empty.Read(buffer, 5), 0);
}

TEST(BlockBufferedStream, SetSize) {
    TBlockBufferedStream s;
    const ByteString data = Pattern(100);
    s.WriteBuffer(data.data(), 100);
    s.Seek(50, soBeginning);
    // Shrinking below the position pulls the position back to the new end, here from 50 to 10.
    s.SetSize(10);
    EXPECT_EQ(s.GetSize(), 10);
    EXPECT_EQ(s.Position(), 10);
    EXPECT_EQ(s.BlockCount(), 1);

    s.SetSize(40000);  // grows; the position stays
    EXPECT_EQ(s.GetSize(), 40000);
    EXPECT_EQ(s.Position(), 10);
    EXPECT_EQ(s.BlockCount(), 3);
    s.SetSize(1);  // blocks are kept
    EXPECT_EQ(s.BlockCount(), 3);
    EXPECT_EQ(s.Position(), 1);
    s.SetSize(-7);  // a negative size is taken as 0
    EXPECT_EQ(s.GetSize(), 0);
    EXPECT_EQ(s.Position(), 0);
}

// The content reads back whatever the mix of write and read sizes, block size
// and the positions at block boundaries.
TEST(BlockBufferedStream, ChunkedWritesAndReadsAgree) {
    const ByteString data = Pattern(100000, 7);
    for (std::int32_t blockSize : {16384, 20000}) {
        // The sizes fall just below, on and just above a 16384-byte block, on the 20000-byte
        // block, and far beyond both, so pieces end inside, at and several blocks past a boundary.
        for (std::size_t chunk : {1u, 7u, 16383u, 16384u, 16385u, 20000u, 65536u, 100000u}) {
            TBlockBufferedStream s(blockSize);
            for (std::size_t at = 0; at < data.size(); at += chunk) {
                // The last piece may be shorter: in pieces of 7, 100000 bytes leave 5 at the end.
                const auto n = static_cast<std::int32_t>(std::min(chunk, data.size() - at));
                ASSERT_EQ(s.Write(data.data() + at, n), n);
            }
            ASSERT_EQ(s.GetSize(), 100000);
            ASSERT_EQ(s.Position(), 100000);
            ByteString back(data.size());
            s.Seek(0, soBeginning);
            // Data written byte by byte is read back in pieces of 4099, so here the read and write
            // boundaries differ.
            const std::size_t readChunk = chunk == 1 ? 4099 : chunk;
            for (std::size_t at = 0; at < data.size(); at += readChunk) {
                const auto n = static_cast<std::int32_t>(std::min(readChunk, data.size() - at));
                ASSERT_EQ(s.Read(back.data() + at, n), n);
                ASSERT_EQ(s.Position(), static_cast<std::int32_t>(at) + n);
            }
            EXPECT_EQ(s.Read(back.data(), 1), 0);
            EXPECT_EQ(back, data) << "block " << blockSize << " chunk " << chunk;
        }
    }
}

TEST(BlockBufferedStream, OverwriteInsideTheContent) {
    TBlockBufferedStream s;
    ByteString data = Pattern(50000);
    s.WriteBuffer(data.data(), 50000);
    const ByteString patch = Pattern(20000, 9);
    // The patch covers 16000 to 35999 and touches three blocks: 384 bytes in the first, all 16384
    // of the second and 3232 in the third. It ends before 50000, so the size must not change.
    s.Seek(16000, soBeginning);
    s.WriteBuffer(patch.data(), 20000);
    EXPECT_EQ(s.GetSize(), 50000);
    EXPECT_EQ(s.Position(), 36000);
    std::copy(patch.begin(), patch.end(), data.begin() + 16000);
    ByteString back(50000);
    s.Seek(0, soBeginning);
    s.ReadBuffer(back.data(), 50000);
    EXPECT_EQ(back, data);
}

// ---------------------------------------------------------------- string stream

TEST(BlockStringStream, InitialContentThenAppend) {
    const ByteString tag = ToBytes("RW1");
    TBlockStringStream s(tag);
    EXPECT_EQ(s.GetSize(), 3);
    EXPECT_EQ(s.Position(), 0);
    // Initial content leaves the position at 0, so without this seek the write would overwrite the
    // tag instead of following it.
    EXPECT_EQ(s.Seek(0, soEnd), 3);
    const ByteString tail = Pattern(10);
    s.WriteBuffer(tail.data(), 10);
    ByteString expected = tag;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(s.AsBytes(), expected);
    // AsBytes returns the whole content wherever the position stands, at the end before and at the
    // start now.
    s.Seek(0, soBeginning);
    EXPECT_EQ(s.AsBytes(), expected);

    TBlockStringStream empty;
    EXPECT_EQ(empty.GetSize(), 0);
    EXPECT_TRUE(empty.AsBytes().empty());
}

TEST(BlockStringStream, AsBytesAcrossBlocks) {
    for (std::size_t n : {16383u, 16384u, 16385u, 49152u, 100001u}) {
        const ByteString data = Pattern(n, static_cast<unsigned>(n));
        TBlockStringStream s(data);
        EXPECT_EQ(s.Position(), 0);
        EXPECT_EQ(s.AsBytes(), data) << n;
    }
}

TEST(BlockStringStream, AsTextTakesBytePairs) {
    // Pairs are read low byte first: 41 00 gives 'A' and 42 01 gives 0x0142. The fifth byte has no
    // partner and is dropped. The explicit length keeps the embedded zero from ending the literal.
    TBlockStringStream five(ToBytes(std::string_view("A\0B\x01Z", 5)));
    EXPECT_EQ(five.AsText(), std::u16string(u"A\u0142"));
    EXPECT_EQ(five.ToString(), five.AsText());
    TBlockStringStream one(ToBytes("A"));
    EXPECT_TRUE(one.AsText().empty());

    // With an odd block size a code unit straddles two blocks.
    ByteString data(16387, 0);
    // With blocks of 16385 bytes, index 16384 is the last byte of the first block and 16385 the
    // first of the second. Together they are code unit 8192, 0x1234. The 16387 bytes make 8193
    // pairs, and the odd last byte is dropped.
    data[16384] = 0x34;
    data[16385] = 0x12;
    TBlockStringStream split(data, 16385);
    ASSERT_EQ(split.BlockCount(), 2);
    const std::u16string text = split.AsText();
    ASSERT_EQ(text.size(), 8193u);
    EXPECT_EQ(text[8192], 0x1234);
    EXPECT_EQ(text[8191], 0);
}

// ---------------------------------------------------------------- list

TEST(SimpleList, GrowsAndChecksIndices) {
    TSimpleList<PByte> list;
    std::uint8_t bytes[9];
    // Capacity starts at 8 and grows only when the list is full, so the ninth item raises it to
    // 24.
    const std::int32_t expectedCapacity[] = {8, 8, 8, 8, 8, 8, 8, 8, 24};
    for (int i = 0; i < 9; ++i) {
        list.Append(&bytes[i]);
        EXPECT_EQ(list.Capacity(), expectedCapacity[i]);
    }
    EXPECT_EQ(list.Count(), 9);
    EXPECT_EQ(list.ItemAt(8), &bytes[8]);
    // Indices are checked against the count, not the capacity: 9 would fit in the 24 slots but is
    // out of range with nine items.
    for (std::int32_t bad : {-1, 9, INT32_MIN, INT32_MAX}) {
        try {
            list.ItemAt(bad);
            FAIL() << bad;
        } catch (const EListError& e) {
            EXPECT_STREQ(e.ClassName(), "EListError");
            EXPECT_EQ(e.Message(), "Indice de liste hors limites (" + std::to_string(bad) + ")");
        }
    }
    // Sixteen more items make 25, one beyond 24, which triggers the next growth to 56. Null
    // pointers are stored and counted like other items.
    for (int i = 9; i < 25; ++i) list.Append(nullptr);
    EXPECT_EQ(list.Capacity(), 56);
    // Reset gives up the storage as well as the items, so capacity returns to 0 and not to 8.
    list.Reset();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_THROW(list.ItemAt(0), EListError);
}

}  // namespace
}  // namespace vorna
