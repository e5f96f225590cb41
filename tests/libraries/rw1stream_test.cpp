// RW1 block stream: exact records, round trips through the memory streams,
// progress notification, placement in the target, and damaged streams.
#include "i-libs/Libraries/RW1Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/Errors.h"
#include "tests/support/TestBytes.h"
#include "i-libs/Libraries/UStreams.h"
#include "i-libs/Libraries/lzrw1kh.h"

namespace vorna {
namespace {

using testing::Hex;
using testing::RandomBytes;

ByteString Cat(std::initializer_list<ByteString> parts) {
    ByteString out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ByteString TextBytes(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"unit",    "procedure", "begin", "end;", "address",
                                        "segment", "line",      "of",    "the",  "TMapScanner",
                                        "integer", "if",        "then"};
    std::mt19937 rng(seed);
    ByteString out;
    while (out.size() < n) {
        const std::string w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
        out.push_back(rng() % 9 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

ByteString Pack(const ByteString& in) {
    TReadOnlyStream source(in.data(), static_cast<std::int32_t>(in.size()));
    TBlockStringStream target;
    CompressStream(&source, &target);
    return target.AsBytes();
}

// Decodes through a source held in memory and through a block stream (read
// record by record); both must end alike.
ByteString UnpackFrom(TStream& source, std::int32_t size) {
    TBlockStringStream target;
    DeCompressStream(&source, &target);
    // Reached on success only, since an error leaves as an exception. The reader must then stand
    // right behind the last record.
    EXPECT_EQ(source.Position(), size);
    return target.AsBytes();
}

// "<class>: <message>" of an error, or the decoded bytes.
template <typename Decode>
std::variant<ByteString, std::string> Outcome(Decode&& decode) {
    // Turning an error into text lets one comparison cover class, message and decoded bytes alike.
    // Exception and its subclasses are caught here; anything else escapes and fails the test.
    try {
        return decode();
    } catch (const Exception& e) {
        return std::string(e.ClassName()) + ": " + e.Message();
    }
}

// Decodes one stream by three routes: from memory, from a block stream, and bytes to bytes. They
// must agree on the bytes or on the error text, and the outcome of the first is returned, so a
// test that calls Unpack or UnpackError checks all three.
std::variant<ByteString, std::string> UnpackBothWays(const ByteString& stream) {
    const auto size = static_cast<std::int32_t>(stream.size());
    auto inMemory = Outcome([&] {
        TReadOnlyStream source(stream.data(), size);
        return UnpackFrom(source, size);
    });
    const auto viaBlocks = Outcome([&] {
        TBlockStringStream source(stream);
        return UnpackFrom(source, size);
    });
    EXPECT_TRUE(inMemory == viaBlocks) << "the two sources decode differently";
    // Bytes to bytes: the same bytes or the same failure, a cut-off stream
    // standing for the stream's read error.
    const auto fromBytes = Outcome([&] {
        ByteString target;
        // This decoder reports a failure in its result, not by exception. The failure is thrown
        // here as the error the stream readers raise, so that Outcome gives text that can be
        // compared.
        const Rw1DecodeResult result = DeCompressBytes(stream, target);
        if (result.failure == Rw1Failure::CutShort) throw EReadError("Erreur de lecture du flux");
        if (result.failure == Rw1Failure::Corrupt) throw Exception(result.message);
        EXPECT_EQ(result.consumed, stream.size());
        return target;
    });
    EXPECT_TRUE(inMemory == fromBytes) << "bytes to bytes decodes differently";
    return inMemory;
}

ByteString Unpack(const ByteString& stream) {
    auto outcome = UnpackBothWays(stream);
    if (const auto* error = std::get_if<std::string>(&outcome)) {
        ADD_FAILURE() << *error;
        return {};
    }
    return std::get<ByteString>(std::move(outcome));
}

// "<class>: <message>" of the error the reader raises, or "no error".
std::string UnpackError(const ByteString& stream) {
    const auto outcome = UnpackBothWays(stream);
    if (const auto* error = std::get_if<std::string>(&outcome)) return *error;
    return "no error";
}

// What the tests keep of one record: the 16-bit length in front of the block, the first byte of
// the block (0 when it is empty) and the sum behind it.
struct Record {
    std::uint32_t length;
    std::uint8_t marker;
    std::uint32_t checksum;
};

// Walks the record layout on its own, independently of the reader.
std::vector<Record> Records(const ByteString& stream, std::int32_t* total = nullptr) {
    // The layout is a 32-bit total, then for each record a 16-bit length, the block itself and a
    // 32-bit sum.
    ByteReader r(stream);
    const auto t = r.u32();
    if (total) *total = static_cast<std::int32_t>(t.value_or(0));
    std::vector<Record> out;
    while (r.remaining() > 0) {
        const auto c = r.u16();
        const auto block = r.bytes(c.value_or(0));
        const auto sum = r.u32();
        EXPECT_TRUE(c && block && sum) << "record cut off";
        // Leaves the loop because the optionals read below hold no value when the record is cut
        // off.
        if (!(c && block && sum)) break;
        out.push_back({*c, block->empty() ? std::uint8_t(0) : (*block)[0], *sum});
    }
    return out;
}

// Total 0x64 = 100, block length 7, then the block: marker 40, control word 80 00 with its first
// flag set, and the run 00 00 54 61, which is 0x54 + 16 = 100 times 'a'. The sum is 100 * 97 =
// 9700 = 0x25E4, low byte first.
constexpr const char* kHundredA = "64 00 00 00  07 00  40 80 00 00 00 54 61  E4 25 00 00";

TEST(RW1Stream, HundredLettersGiveTheKnownStream) {
    const ByteString in(100, 'a');
    EXPECT_EQ(Pack(in), Hex(kHundredA));
    EXPECT_EQ(Unpack(Hex(kHundredA)), in);
}

TEST(RW1Stream, EmptySourceIsTheHeaderAlone) {
    EXPECT_EQ(Pack({}), Hex("00 00 00 00"));
    EXPECT_EQ(Unpack(Hex("00 00 00 00")), ByteString{});
}

TEST(RW1Stream, BlockCutting) {
    struct Case {
        std::size_t size;
        // A 0 stands for a compressed block whose length is not compared. A 2 is a stored block of
        // one byte: the marker and the byte.
        std::vector<std::uint32_t> lengths;  // C of each record
    };
    // Repeating text of period 100: every block compresses; a lone last byte is stored.
    const Case cases[] = {{1, {2}}, {32768, {0}}, {32769, {0, 2}}, {65536, {0, 0}}, {65537, {0, 0, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ByteString in(c.size);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>('a' + i % 100 % 26);
        std::int32_t total = 0;
        const auto records = Records(Pack(in), &total);
        EXPECT_EQ(total, static_cast<std::int32_t>(c.size));
        ASSERT_EQ(records.size(), c.lengths.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Full blocks hold 32768 bytes and the last one the rest: for 65537 bytes, i = 2
            // leaves 65537 - 65536 = 1.
            const std::size_t blockBytes = std::min<std::size_t>(32768, c.size - i * 32768);
            // The sum covers the plain bytes of the block, not its coded form.
            const std::uint32_t expectedSum =
                BlockChecksum(in.data() + i * 32768, static_cast<std::int32_t>(blockBytes));
            EXPECT_EQ(records[i].checksum, expectedSum);
            if (c.lengths[i] == 2) {
                EXPECT_EQ(records[i].length, 2u);
                EXPECT_EQ(records[i].marker, 0x80);
            } else {
                EXPECT_EQ(records[i].marker, 0x40);
            }
        }
        EXPECT_EQ(Unpack(Pack(in)), in);
    }
}

TEST(RW1Stream, RandomBytesGiveStoredBlocks) {
    const ByteString in = RandomBytes(80000, 1);
    const auto records = Records(Pack(in));
    ASSERT_EQ(records.size(), 3u);
    const std::uint32_t sizes[] = {32768, 32768, 80000 - 65536};
    for (std::size_t i = 0; i < 3; ++i) {
        // The marker adds one byte. A full stored block has length 32769, which fits the 16-bit
        // field only as an unsigned number.
        EXPECT_EQ(records[i].length, sizes[i] + 1);
        EXPECT_EQ(records[i].marker, 0x80);
    }
}

TEST(RW1Stream, Checksum) {
    EXPECT_EQ(BlockChecksum(nullptr, 0), 0u);
    const ByteString ff(32768, 0xFF);
    // The sum is 8355840, far beyond 16 bits, and comes out right only if 0xFF counts as 255 and
    // not as -1.
    EXPECT_EQ(BlockChecksum(ff.data(), 32768), 32768u * 255u);
    const ByteString mixed = Hex("01 80 FF 00 7F");
    EXPECT_EQ(BlockChecksum(mixed.data(), 5), 1u + 0x80 + 0xFF + 0x7F);
}

TEST(RW1Stream, RoundTrips) {
    // The last size makes 96 full blocks and one of 7 bytes.
    const std::size_t sizes[] = {0, 1, 15, 16, 17, 32767, 32768, 32769, 100000, 3 * 1024 * 1024 + 7};
    for (std::size_t n : sizes) {
        for (const auto& in : {ByteString(n, 0), TextBytes(n, 2), RandomBytes(n, 3)}) {
            SCOPED_TRACE(n);
            const ByteString packed = Pack(in);
            ASSERT_EQ(Unpack(packed), in);
        }
    }
}

TEST(RW1Stream, ProgressOncePerBlock) {
    const ByteString in = TextBytes(70000, 4);
    TReadOnlyStream source(in.data(), static_cast<std::int32_t>(in.size()));
    TBlockStringStream target;
    std::vector<std::vector<std::int32_t>> calls;
    CompressStream(&source, &target,
                   [&](TStream* t, std::int32_t size, std::int32_t done, std::int32_t targetSize) {
                       EXPECT_EQ(t, &target);
                       // The target size is read inside the callback, because by the time of the
                       // checks below the target has grown further.
                       calls.push_back({size, done, targetSize, t->GetSize()});
                   });
    ASSERT_EQ(calls.size(), 3u);
    const std::int32_t done[] = {32768, 65536, 70000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i][0], 70000);
        EXPECT_EQ(calls[i][1], done[i]);
        EXPECT_EQ(calls[i][2], calls[i][3]);  // the record is already written
    }
    EXPECT_EQ(calls.back()[2], target.GetSize());
}

TEST(RW1Stream, WritesAtTheTargetPositionAndReadsFromTheSourcePosition) {
    const ByteString in = TextBytes(40000, 5);
    // The source is read from its start whatever its position.
    TReadOnlyStream source(in.data(), static_cast<std::int32_t>(in.size()));
    source.Seek(1234, soBeginning);
    const ByteString prefix = ToBytes("existing data");
    TBlockStringStream packed(prefix);
    packed.Seek(0, soEnd);
    CompressStream(&source, &packed);
    const ByteString all = packed.AsBytes();
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), all.begin()));
    // The part behind the prefix equals a stream packed on its own, so nothing in the format
    // depends on where in the target it begins.
    EXPECT_EQ(ByteString(all.begin() + static_cast<std::ptrdiff_t>(prefix.size()), all.end()), Pack(in));

    // Reading from behind the prefix, with more bytes after the stream, stops
    // behind the last block; the output goes behind the target's own content.
    ByteString withTail = all;
    withTail.push_back(0xAB);
    TReadOnlyStream reader(withTail.data(), static_cast<std::int32_t>(withTail.size()));
    reader.Seek(static_cast<std::int32_t>(prefix.size()), soBeginning);
    TBlockStringStream out(prefix);
    out.Seek(0, soEnd);
    DeCompressStream(&reader, &out);
    // The total tells the reader when to stop, so the extra byte stays unread and the position is
    // the end of the stream proper.
    EXPECT_EQ(reader.Position(), static_cast<std::int32_t>(all.size()));
    EXPECT_EQ(out.AsBytes(), Cat({prefix, in}));
}

TEST(RW1Stream, AbsentStreams) {
    TBlockStringStream s;
    // The plus turns each lambda into a plain function pointer. Without it the two would have
    // different types and could not share one list.
    for (auto call : {+[](TStream*a, TStream*b) { CompressStream(a, b); },
                      +[](TStream*a, TStream*b) { DeCompressStream(a, b); }}) {
        const std::vector<std::pair<TStream*, TStream*>> pairs = {
            {nullptr, &s}, {&s, nullptr}, {nullptr, nullptr}};
        for (auto [a, b] : pairs) {
            try {
                call(a, b);
                ADD_FAILURE() << "no error";
            } catch (const Exception& e) {
                EXPECT_STREQ(e.ClassName(), "Exception");
                // Both directions raise the same text, although it names CompressStream.
                EXPECT_EQ(e.Message(), "CompressStream got nil TStream");
            }
        }
    }
}

// A target that takes one byte less than it is given.
class ShortWriteStream : public TBlockStringStream {
public:
    // Returns the lower count, which the caller can compare with what it asked for. A count of 0
    // is passed on unchanged so that it does not become negative.
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        return TBlockStringStream::Write(buffer, count > 0 ? count - 1 : count);
    }
};

TEST(RW1Stream, TargetThatDropsBytesIsAnError) {
    const ByteString in = TextBytes(1000, 6);
    TReadOnlyStream source(in.data(), static_cast<std::int32_t>(in.size()));
    ShortWriteStream target;
    EXPECT_THROW(CompressStream(&source, &target), EWriteError);
    // This stream is packed into an ordinary target and is whole, so the error below must come
    // from the writing side.
    const ByteString packed = Pack(in);
    TReadOnlyStream reader(packed.data(), static_cast<std::int32_t>(packed.size()));
    ShortWriteStream out;
    EXPECT_THROW(DeCompressStream(&reader, &out), EWriteError);
}

TEST(RW1Stream, LastBlockLongerThanTheTotalIsWrittenWhole) {
    // The total says 50, the one block holds 100: all 100 bytes arrive.
    ByteString stream = Hex(kHundredA);
    // Lowers the total from 100 to 50. The total decides whether another block is read, not how
    // much of a block is kept.
    stream[0] = 50;
    EXPECT_EQ(Unpack(stream), ByteString(100, 'a'));
}

const std::string kCorrupt = "Exception: DeCompressStream : data corrupt, ";
// UnpackBothWays throws the same text by hand when the bytes decoder reports a cut-off stream, so
// the two must change together.
const std::string kReadError = "EReadError: Erreur de lecture du flux";

struct DamageCase {
    const char* name;
    ByteString stream;
    std::string error;
};

TEST(RW1Stream, DamagedStreams) {
    const ByteString good = Hex(kHundredA);
    // Offsets in the good stream: total 0 to 3, length 4 and 5, marker 6, control word 7 and 8,
    // run item 9 to 12, sum 13 to 16. So offset 12 is the repeated byte, and a cut to 9 bytes ends
    // just before the run item.
    auto withByte = [&](std::size_t at, std::uint8_t value) {
        ByteString s = good;
        s[at] = value;
        return s;
    };
    auto cut = [&](std::size_t n) {
        return ByteString(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const ByteString storedBlock = Pack(RandomBytes(300, 7));
    ByteString textDamaged = Pack(TextBytes(200, 9));
    // The offset skips the total, the length, and the marker with its control word. Flipping this
    // bit shifts the byte by 32, and matches that copy it shift the same way, so the changes
    // cannot cancel out in the sum.
    textDamaged[4 + 2 + 3] ^= 0x20;  // the first item of a text block is a literal
    ByteString storedDamaged = storedBlock;
    storedDamaged[4 + 2 + 1 + 150] ^= 0x01;  // one data byte of the stored block

    // Three bytes and nine items of four make 39, the length 27 00 used below. The runs decode to
    // 9 * 4096 = 36864 bytes, more than a block may hold.
    ByteString nineRuns = Hex("40 FF 80");
    for (int i = 0; i < 9; ++i) nineRuns.insert(nineRuns.end(), {0x00, 0x0F, 0xF0, 0x41});

    // The length 02 80 is 32770: the marker and 32769 data bytes. With the total changed to 200,
    // the single block supplies 100 bytes and the reader fails on the next length field. In the
    // last case the total 90 01 is 400, of which the stored block gives 300, so the reader goes on
    // to the damaged one.
    const DamageCase cases[] = {
        {"negative total", Hex("FF FF FF FF"), kCorrupt + "failed total size test !"},
        {"negative total, blocks behind", Cat({Hex("00 00 00 80"), ByteString(good.begin() + 4, good.end())}),
         kCorrupt + "failed total size test !"},
        {"total the source cannot hold", Cat({Hex("FF FF FF 7F"), ByteString(good.begin() + 4, good.end())}),
         kCorrupt + "failed total size test !"},
        {"header cut short", cut(3), kReadError},
        // Nothing behind the header can hold 100 bytes: refused before the target grows.
        {"ends before the length field", cut(4), kCorrupt + "failed total size test !"},
        {"ends inside the length field", cut(5), kReadError},
        {"ends inside the block", cut(9), kReadError},
        {"ends inside the checksum", cut(15), kReadError},
        {"second block missing", withByte(0, 200), kReadError},
        {"literal changed", textDamaged, kCorrupt + "failed CRC test !"},
        {"run value changed", withByte(12, 0x62), kCorrupt + "failed CRC test !"},
        {"checksum changed", withByte(13, 0xE5), kCorrupt + "failed CRC test !"},
        {"stored data byte changed", storedDamaged, kCorrupt + "failed CRC test !"},
        {"block decodes past 32768", Cat({Hex("01 80 00 00"), Hex("27 00"), nineRuns, Hex("00 00 00 00")}),
         kCorrupt + "failed size test !"},
        {"stored block of 32769 bytes",
         Cat({Hex("00 00 01 00 02 80 80"), ByteString(32769, 1), Hex("00 00 00 00")}),
         kCorrupt + "failed size test !"},
        {"empty block while bytes remain", Hex("05 00 00 00  00 00  00 00 00 00"),
         kCorrupt + "empty block !"},
        {"marker-only block while bytes remain", Hex("05 00 00 00  01 00 80  00 00 00 00"),
         kCorrupt + "empty block !"},
        {"match cut off", Hex("05 00 00 00  05 00  40 40 00 61 00  61 00 00 00"),
         kCorrupt + "block cut off inside an item !"},
        {"match before the block start", Hex("08 00 00 00  05 00  40 80 00 00 13  00 00 00 00"),
         kCorrupt + "match before the start of the block !"},
        // The first block leaves its bytes in the reader's buffer; the second,
        // cut off inside a run item, must not pick them up.
        {"item cut off after a longer block",
         Cat({Hex("90 01 00 00"), ByteString(storedBlock.begin() + 4, storedBlock.end()),
              Hex("04 00  40 80 00 00  00 00 00 00")}),
         kCorrupt + "block cut off inside an item !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnpackError(c.stream), c.error);
    }
}

TEST(RW1Stream, RefusedTotalLeavesTheTargetAlone) {
    // As signed 32-bit numbers these are -1, the lowest value and the highest. The last is
    // positive, but more than the 13 bytes behind the header can hold. The target keeps its three
    // bytes only if the total is checked before the target grows.
    for (const char* header : {"FF FF FF FF", "00 00 00 80", "FF FF FF 7F"}) {
        SCOPED_TRACE(header);
        const ByteString good = Hex(kHundredA);
        const ByteString stream = Cat({Hex(header), ByteString(good.begin() + 4, good.end())});
        TReadOnlyStream source(stream.data(), static_cast<std::int32_t>(stream.size()));
        TBlockStringStream target(ToBytes("xyz"));
        EXPECT_THROW(DeCompressStream(&source, &target), Exception);
        EXPECT_EQ(target.GetSize(), 3);
    }
}

TEST(RW1Stream, TargetGrownToTheTotalBeforeDecoding) {
    // A stream whose second block is damaged: the first block's bytes have
    // arrived and the target already has its full size.
    const ByteString in = TextBytes(40000, 8);
    ByteString packed = Pack(in);
    // The stream has two blocks, of 32768 and 7232 bytes. The first passes its sum and is written,
    // the second fails, so a target size of 40000 shows that it was set beforehand.
    packed.back() ^= 0x01;  // the last checksum
    TReadOnlyStream source(packed.data(), static_cast<std::int32_t>(packed.size()));
    TBlockStringStream target;
    EXPECT_THROW(DeCompressStream(&source, &target), Exception);
    EXPECT_EQ(target.GetSize(), 40000);
    const ByteString got = target.AsBytes();
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 32768, got.begin()));
}

TEST(RW1Stream, BytesDecoderAppendsAndKeepsWhatItDecoded) {
    const ByteString in = TextBytes(40000, 8);
    ByteString packed = Pack(in);
    packed.push_back(0x55);  // a byte behind the stream is not read
    ByteString target = ToBytes("xyz");
    Rw1DecodeResult result = DeCompressBytes(packed, target);
    ASSERT_TRUE(result.ok()) << result.message;
    EXPECT_EQ(result.consumed, packed.size() - 1);
    // The decoded bytes go behind "xyz": the decoder adds to its target and does not replace the
    // content.
    EXPECT_EQ(target, Cat({ToBytes("xyz"), in}));

    // A damaged second block: the first block's bytes have arrived and the
    // target already has its full size, as with the stream reader.
    packed.pop_back();
    packed.back() ^= 0x01;  // the last checksum
    // Emptied so that the size checked below counts this call's bytes alone.
    target.clear();
    result = DeCompressBytes(packed, target);
    EXPECT_EQ(result.failure, Rw1Failure::Corrupt);
    // The result carries the bare message. The class name seen in the other tests is added by
    // Outcome.
    EXPECT_EQ(result.message, "DeCompressStream : data corrupt, failed CRC test !");
    ASSERT_EQ(target.size(), 40000u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 32768, target.begin()));
}

}  // namespace
}  // namespace vorna
