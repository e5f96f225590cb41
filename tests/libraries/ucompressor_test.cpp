/*
 * Checks the containers that CompressString writes and DecompressContainer reads: a three-byte tag
 * (RAW, RW1 or UCL) and a payload, XORed as a whole with a key that counts up from a base byte.
 * Empty data is the exception and gives an empty container without a tag. The writer's tests pin
 * down which form is chosen and decode it through IndependentDecode, which calls the UCL library
 * and DeCompressStream directly, so that matching mistakes in writer and reader still show. The
 * reader's tests feed DecompressContainer cut, damaged and wrongly scrambled bytes and, in part,
 * compare its exceptions with the error text of TryDecompressContainer.
 */
#include "i-libs/Libraries/UCompressor.h"

#include <gtest/gtest.h>
#include <ucl/ucl.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "debuginfo/BinDebugGenerator.h"
#include "platform/Errors.h"
#include "tests/support/MissingData.h"
#include "tests/support/RealMaps.h"
#include "i-libs/Libraries/RW1Stream.h"
#include "tests/support/TestBytes.h"
#include "i-libs/Libraries/UStreams.h"
#include "i-libs/Libraries/UclCompress.h"

namespace vorna {
namespace {

using testing::DataKind;
using testing::MakeData;

// Builds the plain container a test expects, before any scramble: "RAW" with 16 data bytes gives
// 19 bytes.
ByteString Concat(std::string_view tag, const ByteString& rest) {
    ByteString out(tag.size() + rest.size());
    std::copy(tag.begin(), tag.end(), out.begin());
    std::copy(rest.begin(), rest.end(), out.begin() + static_cast<std::ptrdiff_t>(tag.size()));
    return out;
}

// Written apart from the library's scramble on purpose: the key of byte i is
// base + i, wrapping at 256, and base 0 means no scramble at all.
ByteString Unscramble(ByteString bytes, std::uint8_t base) {
    // XOR undoes itself, so the same loop would also scramble. With base 0x9D, byte 98 gets key
    // 0xFF and byte 99 gets key 0, which leaves that byte as it was.
    if (base != 0)
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] ^= static_cast<std::uint8_t>((base + i) % 256);
    return bytes;
}

// Needs a container of at least three bytes, so it must not be given the empty container of empty
// data. Unscrambling just the prefix works because a byte's key depends on its position from the
// start and not on the length.
std::string TagOf(const ByteString& container, std::uint8_t base) {
    const ByteString plain = Unscramble(ByteString(container.begin(), container.begin() + 3), base);
    return std::string(plain.begin(), plain.end());
}

// Decodes a container the way an outside reader would: the payloads go
// straight to the UCL library's 8-bit decompressor and to DeCompressStream.
ByteString IndependentDecode(const ByteString& container, std::uint8_t base) {
    // Empty data has no tag, so this must return before the three tag bytes are read below.
    if (container.empty()) return {};
    const ByteString plain = Unscramble(container, base);
    const std::string tag(plain.begin(), plain.begin() + 3);
    const ByteString payload(plain.begin() + 3, plain.end());
    if (tag == "RAW") return payload;
    if (tag == "UCL") {
        const std::uint32_t n = LoadLE32(payload.data());
        // The stored form takes n + 4 bytes, more than the data itself, so the writer must have
        // fallen back to RAW instead of wrapping it.
        EXPECT_NE(n, 0u) << "a container never holds the stored UCL form";
        ByteString out(n);
        // Goes in as the room in the output buffer and comes back as the number of bytes written,
        // hence the second check against n after the call.
        ucl_uint produced = n;
        // The stream starts behind the four length bytes. UCL_E_OK also means that the decoder
        // used up its whole input, so stray bytes after the stream would fail here.
        EXPECT_EQ(ucl_nrv2e_decompress_safe_8(payload.data() + 4, static_cast<ucl_uint>(payload.size() - 4),
                                              out.data(), &produced, nullptr),
                  UCL_E_OK);
        EXPECT_EQ(produced, n);
        return out;
    }
    if (tag == "RW1") {
        TReadOnlyStream source(payload.data(), static_cast<std::int32_t>(payload.size()));
        TBlockStringStream target;
        DeCompressStream(&source, &target);
        // The decoded bytes alone would not reveal leftovers behind the last block, so the read
        // position is checked too.
        EXPECT_EQ(source.Position(), source.GetSize());
        return target.AsBytes();
    }
    ADD_FAILURE() << "unknown tag " << tag;
    return {};
}

// Gives the size an RW1 container would have, tag included, even where CompressString would reject
// it and store the data raw. It gets this by running CompressStream directly, which lets
// ChoiceThresholds measure the saving without relying on the choice under test.
std::size_t Rw1ContainerSize(const ByteString& data) {
    TReadOnlyStream source(data.data(), static_cast<std::int32_t>(data.size()));
    TBlockStringStream target;
    CompressStream(&source, &target);
    return 3 + static_cast<std::size_t>(target.GetSize());
}

// These are display names and not container tags: cfLZRW1 shows as "LZRW1" but writes the tag
// "RW1", and cfUCLHigh shows as "UCL_High" but writes "UCL". The scramble base is pinned as well,
// because a reader with another base can't recognise the tags of containers packed earlier.
TEST(CompressionFormatNames, DisplayNamesByNumber) {
    EXPECT_EQ(CompressionFormatNames[cfRaw], "RAW");
    EXPECT_EQ(CompressionFormatNames[cfLZRW1], "LZRW1");
    EXPECT_EQ(CompressionFormatNames[cfUCL], "UCL");
    EXPECT_EQ(CompressionFormatNames[cfUCLHigh], "UCL_High");
    EXPECT_EQ(CompressionFormatNames[cfBest], "Best");
    EXPECT_EQ(VornaScrambleBase, 0x9D);
}

// Below 16 bytes nothing is packed, whatever the format number, even an
// invalid one; at exactly 16 no payload could win either.
TEST(CompressString, SmallInputsAreStoredForEveryFormatNumber) {
    // Sizes 0, 1 and 15 return before the format number is looked at, so all 256 values must
    // agree. Size 0 differs from the others in giving no tag at all.
    for (std::size_t n : {0u, 1u, 15u}) {
        const ByteString data = MakeData(n, DataKind::Zeros);
        for (int f = 0; f < 256; ++f) {
            for (std::uint8_t base : {std::uint8_t(0), VornaScrambleBase}) {
                const ByteString c = CompressString(data, base, TCompressionFormat(f));
                if (n == 0) {
                    EXPECT_TRUE(c.empty());
                } else {
                    EXPECT_EQ(Unscramble(c, base), Concat("RAW", data)) << n << " format " << f;
                }
            }
        }
    }
    // With 16 bytes a payload would have to fit in 16 - 17 = -1 bytes, so RAW is the one possible
    // result. The loop stops at 4 because from this size on a higher number is an error, as the
    // next test shows.
    const ByteString sixteen = MakeData(16, DataKind::Zeros);
    for (int f = 0; f <= 4; ++f)
        EXPECT_EQ(CompressString(sixteen, 0, TCompressionFormat(f)), Concat("RAW", sixteen)) << f;
}

// Uses 16 bytes because that is the smallest size at which the format is checked; with 15 the same
// call would quietly store the data. The full message is compared, so its wording and line number
// are part of the expected behaviour.
TEST(CompressString, InvalidFormatIsAFailedAssertion) {
    for (int f : {5, 77, 255}) {
        try {
            CompressString(MakeData(16, DataKind::Zeros), VornaScrambleBase, TCompressionFormat(f));
            ADD_FAILURE() << "format " << f << " accepted";
        } catch (const EAssertionFailed& e) {
            EXPECT_EQ(e.Message(), "Invalid compression format (i-libs\\Libraries\\UCompressor, ligne 255)");
        }
    }
}

TEST(CompressString, WorkedExamples) {
    const ByteString a100(100, 'a');
    // The first three bytes are the tag "RW1" and the next four are the unpacked total, 0x64 =
    // 100, low byte first. The whole container is compared, so a change in the packer's output
    // shows even if it would still decode.
    const ByteString rw1 = {0x52, 0x57, 0x31, 0x64, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40,
                            0x80, 0x00, 0x00, 0x00, 0x54, 0x61, 0xE4, 0x25, 0x00, 0x00};
    EXPECT_EQ(CompressString(a100, 0, cfLZRW1), rw1);
    EXPECT_EQ(CompressString(a100, 0, cfRaw), Concat("RAW", a100));
    EXPECT_EQ(CompressString(a100, 0, cfRaw).size(), 103u);

    const ByteString zeros = MakeData(4000, DataKind::Zeros);
    const ByteString ucl = CompressString(zeros, 0, cfUCL);
    ASSERT_EQ(TagOf(ucl, 0), "UCL");
    // The length field follows the tag directly: 4000 is 0x0FA0, stored as A0 0F 00 00.
    EXPECT_EQ(LoadLE32(ucl.data() + 3), 4000u);
    EXPECT_LT(ucl.size(), 100u);
}

TEST(CompressString, IncompressibleInputIsStoredByEveryFormat) {
    const ByteString data = MakeData(5000, DataKind::Random, 4);
    for (int f = 0; f <= 4; ++f) {
        const ByteString c = CompressString(data, VornaScrambleBase, TCompressionFormat(f));
        EXPECT_EQ(Unscramble(c, VornaScrambleBase), Concat("RAW", data)) << f;
    }
    // With no packed form short enough, cfBest must end up with exactly the container that cfRaw
    // gives.
    EXPECT_EQ(CompressString(data, VornaScrambleBase, cfBest),
              CompressString(data, VornaScrambleBase, cfRaw));
}

// Random bytes followed by k zeros: each zero adds one input byte and (almost)
// nothing to the packed size, so the saving passes every value and the
// choice can be checked at the exact threshold.  The UCL test leaves the tag
// out (payload <= n - 17), the RW1 test counts it (container <= n - 17).
TEST(CompressString, ChoiceThresholds) {
    auto input = [](std::size_t zeros) {
        ByteString d = MakeData(300, DataKind::Random, 9);
        d.resize(d.size() + zeros, 0);
        return d;
    };
    // One row for each packing format. The countedSize function returns the size that the writer
    // compares with the input size, which includes the tag for RW1 but not for UCL.
    struct Rule {
        const char* tag;
        TCompressionFormat format;
        std::function<std::size_t(const ByteString&)> countedSize;
    };
    const Rule rules[] = {
        {"UCL", cfUCL, [](const ByteString& d) { return UclCompressString(d, 3).size(); }},
        {"UCL", cfUCLHigh, [](const ByteString& d) { return UclCompressString(d, 10).size(); }},
        {"RW1", cfLZRW1, [](const ByteString& d) { return Rw1ContainerSize(d); }},
    };
    for (const Rule& rule : rules) {
        // 17 is the smallest saving that is accepted and 16 the largest that is refused, so the
        // pair fixes the limit from both sides.
        for (std::size_t saving : {16u, 17u}) {
            bool found = false;
            for (std::size_t k = 0; k < 600 && !found; ++k) {
                const ByteString d = input(k);
                // The subtraction is unsigned. While the packed form is larger than the input it
                // wraps to a huge number, which matches neither 16 nor 17, so such inputs are
                // skipped.
                if (d.size() - rule.countedSize(d) != saving) continue;
                found = true;
                const ByteString c = CompressString(d, 0, rule.format);
                EXPECT_EQ(TagOf(c, 0), saving == 16 ? "RAW" : rule.tag)
                    << CompressionFormatNames[rule.format] << " saving " << saving;
                if (saving == 17) {
                    // For 400 input bytes a UCL payload of 383 gets three tag bytes and makes 386,
                    // which is n - 14. An RW1 size of 383 already holds the tag, so the container
                    // is n - 17.
                    EXPECT_EQ(c.size(), d.size() - (rule.format == cfLZRW1 ? 17 : 14));
                    EXPECT_EQ(IndependentDecode(c, 0), d);
                }
            }
            // Without this check the test would pass without comparing anything if no input hit
            // the wanted saving.
            EXPECT_TRUE(found) << CompressionFormatNames[rule.format] << ": no input saves " << saving;
        }
    }
}

// Random literals mixed with 3-byte copies from up to 4000 bytes back: data
// on which the UCL levels pick different parses.
ByteString ShortCopies(std::size_t n, int literalPercent, unsigned seed) {
    std::mt19937 rng(seed);
    ByteString d;
    while (d.size() < n) {
        // The first eight bytes are forced to be literals so that the modulus below can't be zero
        // and there is something to copy from.
        if (d.size() < 8 || static_cast<int>(rng() % 100) < literalPercent) {
            d.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            // The distance is at least 3, so all three source bytes exist before the copy starts.
            // With 8 bytes present it lies between 3 and 7, which puts the start at index 1 to 5.
            const std::size_t from = d.size() - (3 + rng() % std::min<std::size_t>(4000, d.size() - 3));
            for (int k = 0; k < 3; ++k) d.push_back(d[from + k]);
        }
    }
    // A copy made at size n - 1 ends at n + 2, so up to two extra bytes are cut off.
    d.resize(n);
    return d;
}

// cfBest keeps the shortest result and, on equal lengths, the lower format:
// here the two UCL levels give different containers of the same length.
TEST(CompressString, BestPrefersTheEarlierFormatOnATie) {
    bool found = false;
    // The seed stays the same, so each input is the previous one plus one byte, and the search
    // walks along a single sequence until a tie turns up.
    for (std::size_t n = 200; n < 400 && !found; ++n) {
        const ByteString d = ShortCopies(n, 5, 5);
        const ByteString c0 = CompressString(d, VornaScrambleBase, cfRaw);
        const ByteString c1 = CompressString(d, VornaScrambleBase, cfLZRW1);
        const ByteString c2 = CompressString(d, VornaScrambleBase, cfUCL);
        const ByteString c3 = CompressString(d, VornaScrambleBase, cfUCLHigh);
        // Keeps only inputs where the tie decides the result. The UCL containers must have equal
        // length but different bytes, or the winner couldn't be told apart. Both RAW and RW1 must
        // be longer, because they have lower numbers and would win even on equal length.
        if (c2.size() != c3.size() || c2 == c3 || c2.size() >= c0.size() || c1.size() <= c2.size()) continue;
        found = true;
        EXPECT_EQ(CompressString(d, VornaScrambleBase, cfBest), c2) << "n=" << n;
    }
    EXPECT_TRUE(found) << "no input gives different UCL containers of equal length";
}

TEST(CompressString, BestIsTheShortestOfTheOthers) {
    const ByteString inputs[] = {MakeData(20000, DataKind::Zeros),  MakeData(20000, DataKind::Text),
                                 MakeData(20000, DataKind::Random), ShortCopies(3000, 5, 1),
                                 ShortCopies(3000, 60, 2),          ByteString(100, 'a')};
    for (const ByteString& d : inputs) {
        std::vector<ByteString> all;
        for (int f = 0; f <= 3; ++f)
            all.push_back(CompressString(d, VornaScrambleBase, TCompressionFormat(f)));
        std::size_t best = 0;
        // The strict comparison keeps the lowest format number on equal lengths, the same rule
        // that cfBest follows.
        for (std::size_t f = 1; f < all.size(); ++f)
            if (all[f].size() < all[best].size()) best = f;
        EXPECT_EQ(CompressString(d, VornaScrambleBase, cfBest), all[best]) << d.size();
    }
}

TEST(CompressString, ScrambleKeyRunsFromTheBase) {
    const ByteString data = MakeData(600, DataKind::Random, 2);
    const ByteString plain = Concat("RAW", data);
    EXPECT_EQ(CompressString(data, 0, cfRaw), plain);
    // Base 0xFF makes the key wrap at once: byte 0 gets 0xFF and byte 1 gets 0. Base 0x9D wraps at
    // byte 99.
    for (int base : {1, 0x9D, 0xFF}) {
        const ByteString c = CompressString(data, std::uint8_t(base), cfRaw);
        ASSERT_EQ(c.size(), plain.size());
        EXPECT_EQ(c[0], 'R' ^ base);
        for (std::size_t i = 0; i < c.size(); ++i) {
            ASSERT_EQ(c[i] ^ plain[i], (base + i) % 256) << "base " << base << " byte " << i;
            // The key repeats after 256 bytes. The container is 603 bytes long, so this covers
            // bytes 0 to 346 against their partners.
            if (i + 256 < c.size()) {
                ASSERT_EQ(c[i] ^ plain[i], c[i + 256] ^ plain[i + 256]);
            }
        }
        // Applying the library's scramble a second time must restore the plain bytes, since reader
        // and writer share the one operation.
        ByteString twice = c;
        ScrambleBytes(twice, std::uint8_t(base));
        EXPECT_EQ(twice, plain);
    }
}

// Every size, kind and format decodes back through the outside reader's path
// and through DecompressContainer.  UCL level 10 (formats 3 and 4) takes
// seconds per megabyte of text, so the megabyte inputs stop at format 2.
TEST(CompressString, RoundTripsEverySizeKindAndFormat) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 32767u, 32768u, 32769u, 2u << 20}) {
        for (DataKind kind : {DataKind::Zeros, DataKind::Text, DataKind::Random}) {
            const ByteString data = MakeData(n, kind, static_cast<unsigned>(n) + 1);
            for (int f = 0; f <= 4; ++f) {
                if (n > 32769 && f >= 3) continue;
                // Alternates by format number, so formats 1 and 3 run without a scramble and 0, 2
                // and 4 with it. Both paths are covered without doubling the running time.
                const std::uint8_t base = f % 2 ? 0 : VornaScrambleBase;
                const ByteString c = CompressString(data, base, TCompressionFormat(f));
                ASSERT_EQ(IndependentDecode(c, base), data)
                    << "n=" << n << " kind=" << int(kind) << " f=" << f;
                ASSERT_EQ(DecompressContainer(c, base), data);
            }
        }
    }
}

// The expected containers are made on one thread first. The workers then run both packers at once
// on the same input, so state shared between calls would show up as a differing result.
TEST(CompressString, ConcurrentCallersAgree) {
    const ByteString data = MakeData(100000, DataKind::Text, 8);
    const ByteString expected1 = CompressString(data, VornaScrambleBase, cfLZRW1);
    const ByteString expected2 = CompressString(data, VornaScrambleBase, cfUCL);
    std::vector<ByteString> results(6);
    std::vector<std::thread> threads;
    // The results vector has its final size before the first thread starts, and each thread writes
    // just its own element, so no lock is needed. The index is captured by value because the loop
    // goes on changing it while the threads run.
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back(
            [&, i] { results[i] = CompressString(data, VornaScrambleBase, i % 2 ? cfUCL : cfLZRW1); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 ? expected2 : expected1);
}

// The debug data of real MAP files, packed the way the tool packs it.
TEST(CompressString, RealDebugDataRoundTrips) {
    const auto maps = testing::RealMapFiles();
    // The loop below dereferences maps, so nothing after this line may run when it holds no value.
    if (!maps) VORNA_MISSING_DATA() << "no MAP files under " << testing::RealMapFolder();
    int packed = 0;
    for (const auto& map : *maps) {
        TBinDebugGenerator generator(map.string(), 0x400000);
        const ByteString& jdbg = generator.OutputData();
        if (jdbg.empty()) continue;
        for (TCompressionFormat f : {cfRaw, cfLZRW1, cfUCL}) {
            const ByteString c = CompressString(jdbg, VornaScrambleBase, f);
            EXPECT_EQ(IndependentDecode(c, VornaScrambleBase), jdbg) << map << " format " << int(f);
            // A round trip would also succeed with the data stored raw. The tag shows that real
            // debug data does get packed.
            if (f == cfUCL) {
                EXPECT_EQ(TagOf(c, VornaScrambleBase), "UCL") << map;
            }
        }
        ++packed;
    }
    // If every map gave empty output, the loop would have checked nothing, and that must not count
    // as a pass.
    if (packed == 0)
        VORNA_MISSING_DATA() << "the generator gave no debug data for the MAP files under "
                             << testing::RealMapFolder();
}

// ------------------------------------------------------------------ reader

TEST(DecompressContainer, EmptyAndRaw) {
    EXPECT_TRUE(DecompressContainer({}, VornaScrambleBase).empty());
    // A bare tag is a valid container of no data for the reader, although CompressString gives an
    // empty container for that input.
    ByteString tagOnly = ToBytes("RAW");
    ScrambleBytes(tagOnly, VornaScrambleBase);
    EXPECT_TRUE(DecompressContainer(tagOnly, VornaScrambleBase).empty());
}

TEST(DecompressContainer, RejectsBadContainers) {
    const ByteString text = MakeData(5000, DataKind::Text, 3);
    // The containers are unscrambled first so that the cases can alter plain bytes. The loop
    // scrambles each finished case as a whole, which gives an appended byte the key for its own
    // position.
    const ByteString rw1 = Unscramble(CompressString(text, VornaScrambleBase, cfLZRW1), VornaScrambleBase);
    const ByteString ucl = Unscramble(CompressString(text, VornaScrambleBase, cfUCL), VornaScrambleBase);
    ASSERT_EQ(std::string(rw1.begin(), rw1.begin() + 3), "RW1");
    ASSERT_EQ(std::string(ucl.begin(), ucl.begin() + 3), "UCL");

    auto plus = [](ByteString b, std::uint8_t extra) {
        b.push_back(extra);
        return b;
    };
    // Overwrites the four bytes behind the tag, where both packed forms keep their unpacked
    // length. The "xxxx" in the short cases just reserves that room.
    auto withField = [](ByteString b, std::uint32_t v) {
        StoreLE32(b.data() + 3, v);
        return b;
    };
    struct Case {
        std::string name;
        ByteString plain;  // before the scramble
    };
    const Case cases[] = {
        {"one byte", ToBytes("R")},
        {"two bytes", ToBytes("RW")},
        {"unknown tag", ToBytes("ABCdef")},
        {"lower-case tag", ToBytes("raw")},
        {"RW1 without total", ToBytes("RW1\x05")},
        {"RW1 total but no block", withField(ToBytes("RW1xxxx"), 5)},
        {"RW1 negative total", withField(ToBytes("RW1xxxx"), 0xFFFFFFFFu)},
        {"RW1 total beyond its blocks", withField(rw1, 5001)},
        {"RW1 total short of its blocks", withField(rw1, 4999)},
        {"RW1 absurd total", withField(rw1, 0x7FFFFFFFu)},
        {"RW1 bytes behind the last block", plus(rw1, 0)},
        {"UCL without length", ToBytes("UCL\x01")},
        {"UCL length but no stream", withField(ToBytes("UCLxxxx"), 100)},
        {"UCL absurd length", withField(ucl, 0xFFFFFFFFu)},
        {"UCL length one long", withField(ucl, 5001)},
        {"UCL bytes behind the stream", plus(ucl, 0)},
    };
    for (const auto& c : cases) {
        ByteString scrambled = c.plain;
        ScrambleBytes(scrambled, VornaScrambleBase);
        try {
            DecompressContainer(scrambled, VornaScrambleBase);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Exception& e) {
            // The handler also takes classes derived from Exception, so the exact class name is
            // checked: bad input must not surface as some more special error.
            EXPECT_STREQ(e.ClassName(), "Exception") << c.name;
            const std::string& m = e.Message();
            EXPECT_TRUE(m.rfind("Packed data", 0) == 0 || m.rfind("DeCompressStream", 0) == 0)
                << c.name << ": " << m;
            EXPECT_EQ(TryDecompressContainer(scrambled, VornaScrambleBase).error, m) << c.name;
        }
    }
}

TEST(ReadContainerHeader, TagsAndShortContainers) {
    struct Row {
        const char* plain;
        std::size_t tagSize;
        ContainerKind kind;
    };
    const Row rows[] = {
        {"", 0, ContainerKind::Unknown},    {"R", 1, ContainerKind::Unknown},
        {"RW", 2, ContainerKind::Unknown},  {"RAW", 3, ContainerKind::Raw},
        {"RW1xxxx", 3, ContainerKind::Rw1}, {"UCLxxxx", 3, ContainerKind::Ucl},
        {"raw", 3, ContainerKind::Unknown}, {"RW2", 3, ContainerKind::Unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.plain);
        ByteString bytes = ToBytes(row.plain);
        ScrambleBytes(bytes, VornaScrambleBase);
        const ContainerHeader header = ReadContainerHeader(bytes, VornaScrambleBase);
        // A container shorter than a tag is reported with the bytes it has and the kind Unknown,
        // and does not raise an error.
        EXPECT_EQ(header.tagSize, row.tagSize);
        EXPECT_EQ(header.kind, row.kind);
        const std::string plain(row.plain);
        // Both iterators come from separate TagBytes calls, so it has to refer to the same storage
        // each time and can't return a fresh copy.
        EXPECT_EQ(ByteString(header.TagBytes().begin(), header.TagBytes().end()),
                  ToBytes(plain.substr(0, row.tagSize)));
    }
    // Read with another base, a real tag is unknown.
    const ByteString c = CompressString(MakeData(3000, DataKind::Text), VornaScrambleBase, cfUCL);
    EXPECT_EQ(ReadContainerHeader(c, VornaScrambleBase).kind, ContainerKind::Ucl);
    // One step off in the base already spoils the tag: "UCL" written with 0x9D and read with 0x9E
    // comes out as "VBs".
    EXPECT_EQ(ReadContainerHeader(c, VornaScrambleBase + 1).kind, ContainerKind::Unknown);
}

TEST(DecompressContainer, WrongScrambleBaseShowsAsUnknownTag) {
    const ByteString c = CompressString(MakeData(3000, DataKind::Text), VornaScrambleBase, cfUCL);
    try {
        DecompressContainer(c, VornaScrambleBase + 1);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("unknown tag"), std::string::npos) << e.Message();
    }
    // Base 0 skips the unscramble, so the reader sees the scrambled tag bytes as they are.
    EXPECT_THROW(DecompressContainer(c, 0), Exception);
}

// A prefix of a packed container is cut short somewhere: each one is an
// error, never a crash, an overread or a silent short result.
TEST(DecompressContainer, EveryTruncationFails) {
    // RAW is left out because it stores no length: a cut behind its tag is simply a shorter valid
    // container. The cuts start at 1 since length 0 is valid too.
    for (TCompressionFormat f : {cfLZRW1, cfUCL}) {
        const ByteString c = CompressString(MakeData(40000, DataKind::Text, 6), VornaScrambleBase, f);
        // Every cut near the ends (headers, the last block and its checksum)
        // and a spread of cuts in between, across the first block boundary.
        for (std::size_t len = 1; len < c.size(); len += (len < 300 || len + 300 > c.size()) ? 1 : 7) {
            const ByteString cut(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_THROW(DecompressContainer(cut, VornaScrambleBase), Exception)
                << CompressionFormatNames[f] << " cut to " << len;
        }
    }
}

TEST(DecompressContainer, DamagedContainersNeverCrash) {
    std::mt19937 rng(17);
    for (TCompressionFormat f : {cfLZRW1, cfUCL}) {
        const ByteString data = MakeData(40000, DataKind::Text, 12);
        const ByteString good = CompressString(data, VornaScrambleBase, f);
        for (int round = 0; round < 300; ++round) {
            ByteString c = good;
            for (int hits = 1 + rng() % 3; hits > 0; --hits)
                c[3 + rng() % (c.size() - 3)] ^= std::uint8_t(1 + rng() % 255);
            try {
                const ByteString out = DecompressContainer(c, VornaScrambleBase);
                // A change that slips through checksums still yields the stated length.
                EXPECT_EQ(out.size(), data.size());
                EXPECT_TRUE(TryDecompressContainer(c, VornaScrambleBase).ok());
            } catch (const Exception& e) {
                // Both entry points must agree on damaged input too: the same text, thrown by one
                // and returned by the other.
                EXPECT_EQ(TryDecompressContainer(c, VornaScrambleBase).error, e.Message());
            }
        }
    }
}

}  // namespace
}  // namespace vorna
