#include "i-libs/Libraries/UclCompress.h"

#include "platform/Errors.h"
#include "tests/support/TestBytes.h"

#include <gtest/gtest.h>
#include <ucl/ucl.h>

#include <random>
#include <string>
#include <thread>

namespace vorna {
namespace {

using testing::DataKind;
using testing::MakeData;

// Decodes a payload the way any reader would, straight through the library.
ByteString LibraryDecode(const ByteString& payload) {
    EXPECT_GE(payload.size(), 4u);
    const std::uint32_t n = LoadLE32(payload.data());
    if (n == 0) return ByteString(payload.begin() + 4, payload.end());
    ByteString out(n);
    ucl_uint produced = n;
    const int status = ucl_nrv2e_decompress_safe_8(
        payload.data() + 4, static_cast<ucl_uint>(payload.size() - 4), out.data(), &produced, nullptr);
    EXPECT_EQ(status, UCL_E_OK);
    EXPECT_EQ(produced, n);
    return out;
}

TEST(UclBound, UnsignedThirtyTwoBitArithmetic) {
    static_assert(UclBound(0) == 256);
    static_assert(UclBound(8) == 265);
    static_assert(UclBound(1000) == 1381);
    static_assert(UclBound(0xFFFFFFFFu) == 0x200000FEu);  // wraps like the 32-bit original
}

TEST(UclCompressString, EmptyInputGivesEmptyString) {
    EXPECT_TRUE(UclCompressString(ByteString{}, 3).empty());
    EXPECT_TRUE(UclCompressString(ByteString{}, 10).empty());
}

TEST(UclCompressString, IncompressibleInputIsStored) {
    for (std::size_t n : {1u, 2u, 16u, 1000u, 70000u}) {
        const ByteString data = MakeData(n, DataKind::Random, static_cast<unsigned>(n));
        const ByteString payload = UclCompressString(data, 3);
        ASSERT_EQ(payload.size(), n + 4) << n;
        EXPECT_EQ(LoadLE32(payload.data()), 0u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), payload.begin() + 4));
    }
}

TEST(UclCompressString, CompressibleInputStatesItsLength) {
    const ByteString data = MakeData(5000, DataKind::Text);
    const ByteString payload = UclCompressString(data, 3);
    ASSERT_LT(payload.size(), data.size());
    EXPECT_EQ(payload[0], 5000 & 0xFF);
    EXPECT_EQ(payload[1], 5000 >> 8);
    EXPECT_EQ(payload[2], 0);
    EXPECT_EQ(payload[3], 0);
    EXPECT_EQ(LibraryDecode(payload), data);
}

// Every size and kind, at both levels the container uses, decodes back through
// the library's own 8-bit decompressor.  Level 10 is very slow on megabytes of
// text, so the largest size runs at level 3 only.
TEST(UclCompressString, RoundTripsThroughTheLibraryDecoder) {
    for (std::size_t n : {1u, 15u, 16u, 17u, 32767u, 32768u, 32769u, 2u << 20}) {
        for (DataKind kind : {DataKind::Zeros, DataKind::Text, DataKind::Random}) {
            for (int level : {3, 10}) {
                if (level == 10 && n > 32769) continue;
                const ByteString data = MakeData(n, kind, static_cast<unsigned>(n));
                const ByteString payload = UclCompressString(data, level);
                ASSERT_LE(payload.size(), n + 4);
                EXPECT_EQ(LibraryDecode(payload), data)
                    << "n=" << n << " kind=" << int(kind) << " level=" << level;
                EXPECT_EQ(UclDecompressString(payload), data);
            }
        }
    }
}

TEST(UclCompressString, LibraryFailureGivesFullWorkBuffer) {
    const ByteString data = MakeData(1000, DataKind::Zeros);
    for (int level : {0, 11, -1}) {
        const ByteString result = UclCompressString(data, level);
        EXPECT_EQ(result.size(), UclBound(1000) + 4) << level;
        EXPECT_TRUE(std::all_of(result.begin(), result.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(UclCompressString, HeadroomLeavesThePayloadUnmoved) {
    for (DataKind kind : {DataKind::Text, DataKind::Random}) {
        const ByteString data = MakeData(3000, kind);
        const ByteString plain = UclCompressString(data, 3);
        const ByteString roomy = UclCompressString(data, 3, 3);
        ASSERT_EQ(roomy.size(), plain.size() + 3);
        EXPECT_EQ(ByteString(roomy.begin(), roomy.begin() + 3), ByteString(3, 0));
        EXPECT_EQ(ByteString(roomy.begin() + 3, roomy.end()), plain);
    }
    EXPECT_EQ(UclCompressString(MakeData(100, DataKind::Zeros), 42, 3).size(), 3 + UclBound(100) + 4);
}

// Incompressible megabytes at level 10 are where the library outgrows the
// classic n + n/8 + 256 room (3 MiB of random bytes pack to n + 14%); the
// payload must still be the stored form, and nothing may be written out of
// bounds.  Takes 15 s or more, so it runs by hand (under the sanitizer build):
//   uclcompress_test --gtest_also_run_disabled_tests --gtest_filter=*Megabytes*
TEST(UclCompressString, DISABLED_HighLevelOnIncompressibleMegabytes) {
    const ByteString data = MakeData(3u << 20, DataKind::Random, 1);
    const ByteString payload = UclCompressString(data, 10);
    ASSERT_EQ(payload.size(), data.size() + 4);
    EXPECT_EQ(LoadLE32(payload.data()), 0u);
}

TEST(UclCompressString, ConcurrentCallersAgree) {
    const ByteString data = MakeData(200000, DataKind::Text, 3);
    const ByteString expected = UclCompressString(data, 3);
    std::vector<ByteString> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&r, &data] { r = UclCompressString(data, 3); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(UclDecompressString, RejectsBadPayloads) {
    const ByteString data = MakeData(4000, DataKind::Text);
    const ByteString good = UclCompressString(data, 3);
    ASSERT_NE(LoadLE32(good.data()), 0u);

    auto withLength = [&](std::uint32_t n) {
        ByteString p = good;
        StoreLE32(p.data(), n);
        return p;
    };
    ByteString trailing = good;
    trailing.push_back(0);
    struct Case {
        std::string name;
        ByteString payload;
    };
    const Case cases[] = {
        {"no length field", ByteString{1, 0, 0}},
        {"length but no stream", ByteString{5, 0, 0, 0}},
        {"absurd length", withLength(0xFFFFFFF0u)},
        {"length one short", withLength(3999)},
        {"length one long", withLength(4001)},
        {"stream cut short", ByteString(good.begin(), good.end() - 1)},
        {"stream half gone", ByteString(good.begin(), good.begin() + good.size() / 2)},
        {"bytes behind the stream", trailing},
    };
    for (const auto& c : cases) {
        try {
            UclDecompressString(c.payload);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message().rfind("UCL payload", 0), 0u) << c.name << ": " << e.Message();
        }
    }
    // The stored form is its own content, whatever follows the zero field.
    EXPECT_EQ(UclDecompressString(ByteString{0, 0, 0, 0, 7, 8}), (ByteString{7, 8}));
    EXPECT_TRUE(UclDecompressString(ByteString{0, 0, 0, 0}).empty());
}

// Any damage to a packed stream is caught or decodes to some bytes of the
// stated length; it never reads or writes out of bounds (sanitizer build).
TEST(UclDecompressString, DamagedStreamsStayInBounds) {
    const ByteString good = UclCompressString(MakeData(3000, DataKind::Text), 3);
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        ByteString p = good;
        const std::size_t at = 4 + rng() % (p.size() - 4);
        p[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        try {
            EXPECT_EQ(UclDecompressString(p).size(), 3000u);
        } catch (const Exception&) {
        }
    }
}

}  // namespace
}  // namespace vorna
