// LZRW1-KH block codec: exact blocks, round trips, agreement with a plain
// step-by-step coder and decoder, malformed blocks, concurrent callers.
#include "i-libs/Libraries/lzrw1kh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/Errors.h"
#include "tests/support/TestBytes.h"

namespace vorna {
namespace {

using testing::Hex;
using testing::RandomBytes;

ByteString Repeat(const std::string& unit, std::size_t times) {
    ByteString out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// Word salad with punctuation and line breaks: compresses like ordinary text.
ByteString TextBytes(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"the",     "unit", "procedure", "begin",    "end;",        "address",
                                        "segment", "line", "of",        "and",      "a",           "to",
                                        "is",      "in",   "function",  "result",   "TMapScanner", "string",
                                        "integer", "var",  "const",     "if",       "then",        "else",
                                        "for",     "do",   "while",     "Exception"};
    // The standard fixes the number sequence of std::mt19937, and the code takes plain remainders
    // instead of using a distribution, so one seed gives the same text with every standard
    // library.
    std::mt19937 rng(seed);
    ByteString out;
    out.reserve(n + 32);
    while (out.size() < n) {
        const char* w = words[rng() % std::size(words)];
        out.insert(out.end(), w, w + std::strlen(w));
        const auto r = rng() % 12;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : ' ');
        if (r == 2) {
            const std::string number = std::to_string(rng() % 100000);
            out.insert(out.end(), number.begin(), number.end());
        }
    }
    out.resize(n);
    return out;
}

// Several kinds of content in one block: runs, text, noise, small alphabets.
ByteString MixedBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    ByteString out;
    while (out.size() < n) {
        const std::size_t piece = 1 + rng() % 300;
        switch (rng() % 5) {
            case 0:
                out.insert(out.end(), piece * (1 + rng() % 20), static_cast<std::uint8_t>(rng()));
                break;
            case 1: {
                auto t = TextBytes(piece, rng());
                out.insert(out.end(), t.begin(), t.end());
                break;
            }
            case 2: {
                auto t = RandomBytes(piece, rng());
                out.insert(out.end(), t.begin(), t.end());
                break;
            }
            case 3: {
                auto t = RandomBytes(piece, rng(), 3);
                out.insert(out.end(), t.begin(), t.end());
                break;
            }
            default:
                // While nothing is written yet this case adds no bytes and the loop draws again.
                // The test also keeps the remainder by out.size() from dividing by zero.
                if (!out.empty()) {  // repeat something seen before, possibly far back
                    const std::size_t from = rng() % out.size();
                    const std::size_t len = std::min(piece, out.size() - from);
                    // The piece goes through a copy because a vector may not insert a range of its
                    // own elements: growing it would invalidate the source iterators.
                    ByteString copy(out.begin() + from, out.begin() + from + len);
                    out.insert(out.end(), copy.begin(), copy.end());
                }
        }
    }
    out.resize(n);
    return out;
}

// The buffer is the input size plus the slack, then shrinks to the returned length. The limits 1
// and size + 1 are the two extremes: an empty input still gives the marker byte, and a stored
// block is the marker followed by the unchanged input.
ByteString Compress(const ByteString& in) {
    ByteString block(in.size() + Lzrw1DestSlack);
    const auto n = Lzrw1Compress(in.data(), block.data(), static_cast<std::int32_t>(in.size()));
    EXPECT_GE(n, 1);
    EXPECT_LE(n, static_cast<std::int32_t>(in.size()) + 1);
    block.resize(static_cast<std::size_t>(n));
    return block;
}

// Decodes into a buffer of exactly `room` bytes (so ASan sees any write past
// it); the result holds the decoded bytes, or nothing with the code in *code.
ByteString Decompress(const ByteString& block, std::int32_t room = Lzrw1MaxBlockSize,
                      std::int32_t* code = nullptr) {
    auto out = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(room));
    // The block in a buffer of its own exact size, so any read past it is caught.
    auto in = std::make_unique<std::uint8_t[]>(block.size());
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!block.empty()) std::memcpy(in.get(), block.data(), block.size());
    const auto n = Lzrw1Decompress(in.get(), out.get(), static_cast<std::int32_t>(block.size()), room);
    if (code) *code = n;
    // An error and an empty block both come back as an empty string, so a caller who must tell
    // them apart has to pass `code`.
    if (n < 0) return {};
    EXPECT_LE(n, room);
    return ByteString(out.get(), out.get() + n);
}

// ---------------------------------------------------------------------------
// The coder and decoder written out step by step, as plainly as possible.
// The real ones must agree with them byte for byte.

ByteString PlainCompress(const ByteString& input) {
    const std::int32_t count = static_cast<std::int32_t>(input.size());
    ByteString s(input);
    s.push_back(0);  // the hash at the last two positions looks up to two bytes beyond
    s.push_back(0);
    // Room for the furthest write: a pass may start with y equal to count, a new control word
    // moves y on by 2, and a run item then fills four bytes up to index count + 5.
    ByteString d(static_cast<std::size_t>(count) + 6);
    std::vector<std::int32_t> table(4096, -1);
    d[0] = 0x40;
    // x is the next input byte, y the next free output byte, z the place kept for the current
    // control word, and bit the number of items that word describes so far. Output starts at 3
    // because the marker takes byte 0 and the first control word bytes 1 and 2.
    std::int32_t x = 0, y = 3, z = 1, bit = 0;
    std::uint32_t cmd = 0;
    // Coding gives up once y passes count, since a stored block is then no longer than the coded
    // one. With three input bytes y starts at 3, one literal makes it 4, and the input is stored.
    while (x < count && y <= count) {
        // A full word is written when another item follows, not when its 16th item ends, so an
        // input that ends on the 16th item leaves no empty control word behind.
        if (bit == 16) {
            d[z] = static_cast<std::uint8_t>(cmd >> 8);
            d[z + 1] = static_cast<std::uint8_t>(cmd);
            z = y;
            y += 2;
            bit = 0;
        }
        // A run is at most 4096 bytes, so its length field tops out at 4096 - 16 = 0x0FF0 and the
        // high byte stays below 0x10, which the decoder relies on. With one byte left, l is 0, r
        // stays 0 and the byte becomes a literal.
        const std::int32_t l = std::min(count - x - 1, 4095);
        std::int32_t r = 0;
        if (l > 0) {
            r = l + 1;
            for (std::int32_t i = 1; i <= l; ++i)
                if (s[x + i] != s[x]) {
                    r = i;
                    break;
                }
        }
        if (r >= 16) {
            // The zero byte and the zero upper half of the next one read as a match distance of 0,
            // which no real match has, so the decoder knows a run. Twenty 'a' give 00 00 04 61, as
            // 20 - 16 = 4.
            d[y] = 0;
            d[y + 1] = static_cast<std::uint8_t>((r - 16) >> 8);
            d[y + 2] = static_cast<std::uint8_t>(r - 16);
            d[y + 3] = s[x];
            y += 4;
            x += r;
            // Item flags enter at the low end, 1 for a run or match and 0 for a literal. Older
            // groups drift into the upper half of cmd, which the two-byte writes ignore, so cmd
            // needs no reset between groups.
            cmd = cmd * 2 + 1;
        } else {
            std::uint32_t h = ((static_cast<std::uint32_t>(s[x]) * 16) ^ s[x + 1]) * 16 ^ s[x + 2];
            h *= 40543;
            // Twelve bits of the product pick one of the 4096 slots. Different byte triples can
            // share a slot, which is why the bytes at c are compared before a match is taken.
            h = (h >> 4) & 0x0FFF;
            const std::int32_t c = table[h];
            // The newest position replaces the older one whether or not a match follows. Positions
            // inside a match are skipped and never get here.
            table[h] = x;
            std::int32_t m = 0;
            if (c != -1 && x - c < 4096) {
                // A match stops before the final input byte and takes at most 18, because m - 3
                // must fit in four bits. For eight 'a' the match at x = 1 is capped at 8 - 1 - 1 =
                // 6, and the last 'a' becomes a literal.
                const std::int32_t cap = std::min(count - x - 1, 18);
                while (m < cap && s[x + m] == s[c + m]) ++m;
            }
            if (m >= 3) {
                // The distance fills the upper 12 bits and the length the lower 4: distance 3 and
                // length 8 give 3 * 16 + 5 = 0x35, written as 00 35.
                const std::uint32_t v =
                    static_cast<std::uint32_t>(x - c) * 16 + static_cast<std::uint32_t>(m - 3);
                d[y] = static_cast<std::uint8_t>(v >> 8);
                d[y + 1] = static_cast<std::uint8_t>(v);
                y += 2;
                x += m;
                cmd = cmd * 2 + 1;
            } else {
                d[y] = s[x];
                y += 1;
                x += 1;
                cmd = cmd * 2;
            }
        }
        bit += 1;
    }
    // Moves the flags of a short last group to the top, where the decoder starts reading: a single
    // flag 1 becomes 0x8000. Empty input shifts a zero by 16, which is defined because cmd has 32
    // bits.
    cmd <<= (16 - bit);
    d[z] = static_cast<std::uint8_t>(cmd >> 8);
    d[z + 1] = static_cast<std::uint8_t>(cmd);
    // Storing overwrites whatever was coded. Empty input ends up here too: y is 3, more than 0,
    // and becomes 1, which leaves the lone marker 0x80.
    if (y > count) {
        std::copy(input.begin(), input.end(), d.begin() + 1);
        d[0] = 0x80;
        y = count + 1;
    }
    d.resize(static_cast<std::size_t>(y));
    return d;
}

// Item by item, with the bounds checked before every access; same result codes.
std::int32_t PlainDecompress(const ByteString& s, ByteString& out, std::int32_t room) {
    out.clear();
    const std::int32_t length = static_cast<std::int32_t>(s.size());
    if (length <= 1) return 0;
    if (s[0] == 0x80) {
        if (length - 1 > room) return lzrw1TooLong;
        out.assign(s.begin() + 1, s.end());
        return length - 1;
    }
    if (length < 3) return lzrw1Truncated;
    std::uint32_t cmd = s[1] * 256u + s[2];
    std::int32_t bits = 16, x = 3;
    while (x < length) {
        if (bits == 0) {
            if (length - x < 2) return lzrw1Truncated;
            cmd = s[x] * 256u + s[x + 1];
            x += 2;
            bits = 16;
            // Going back to the loop condition lets a block end right behind a control word
            // without that being an error.
            continue;
        }
        // Flags are read from the top bit down. The loop ends with the input, so the unused low
        // bits of a short last group are not looked at.
        if ((cmd & 0x8000) == 0) {
            if (static_cast<std::int32_t>(out.size()) >= room) return lzrw1TooLong;
            out.push_back(s[x]);
            x += 1;
        } else {
            if (length - x < 2) return lzrw1Truncated;
            const std::int32_t p = s[x] * 16 + (s[x + 1] >> 4);
            if (p != 0) {
                const std::int32_t n = (s[x + 1] & 0x0F) + 3;
                // The offset is tested before the room, so a match that breaks both rules gives
                // lzrw1BadOffset. The order matters because the agreement test compares exact
                // result codes.
                if (p > static_cast<std::int32_t>(out.size())) return lzrw1BadOffset;
                if (n > room - static_cast<std::int32_t>(out.size())) return lzrw1TooLong;
                // The copy goes byte by byte because a match may reach into bytes it has just
                // written. After one 'a', distance 1 and length 6 repeat that byte six times.
                for (std::int32_t i = 0; i < n; ++i)
                    out.push_back(out[out.size() - static_cast<std::size_t>(p)]);
                x += 2;
            } else {
                if (length - x < 4) return lzrw1Truncated;
                // With p at 0 the upper half of s[x + 1] is zero, so n ranges from 16 to 0x0FFF +
                // 16 = 4111, a little more than the 4096 the plain coder uses.
                const std::int32_t n = s[x + 1] * 256 + s[x + 2] + 16;
                if (n > room - static_cast<std::int32_t>(out.size())) return lzrw1TooLong;
                out.insert(out.end(), static_cast<std::size_t>(n), s[x + 3]);
                x += 4;
            }
        }
        cmd <<= 1;
        bits -= 1;
    }
    return static_cast<std::int32_t>(out.size());
}

// ---------------------------------------------------------------------------

struct BlockCase {
    const char* name;
    ByteString input;
    const char* block;
};

// In the last case the match at x = 16 has distance 16 and is capped at 33 - 16 - 1 = 16 bytes, so
// it reads 16 * 16 + 13 = 0x010D and leaves 'q' as a literal. The flags 1 and 0 become 80 00.
TEST(Lzrw1Block, ExactBlocks) {
    const BlockCase cases[] = {
        {"empty", {}, "80"},
        {"one byte", ToBytes("a"), "80 61"},
        {"abc is stored, coding would need 4 bytes", ToBytes("abc"), "80 61 62 63"},
        {"a x20 is one run", Repeat("a", 20), "40 80 00 00 00 04 61"},
        {"a x8: literal, match offset 1 length 6, literal", Repeat("a", 8), "40 40 00 61 00 13 61"},
        {"abc x4 ends with a literal", Repeat("abc", 4), "40 10 00 61 62 63 00 35 63"},
        {"32768 x 41 is eight runs of 4096", Repeat("A", 32768),
         "40 FF 00 00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41"
         "   00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41"},
        {"a run may cover the last byte", Repeat("a", 17), "40 80 00 00 00 01 61"},
        {"4097 equal bytes: run of 4096, then a literal", Repeat("a", 4097), "40 80 00 00 0F F0 61 61"},
        {"15 equal bytes go through the match search", Repeat("a", 15), "40 40 00 61 00 1A 61"},
        // Sixteen literals fill the first group (control word 00 00); the
        // second control word follows them and its group is short, low bits 0.
        {"second control word", ToBytes("abcdefghijklmnopabcdefghijklmnopq"),
         "40 00 00 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 80 00 01 0D 71"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Compress(c.input), Hex(c.block));
        EXPECT_EQ(Decompress(Hex(c.block)), c.input);
    }
}

TEST(Lzrw1Block, ControlWordsAcrossGroups) {
    // Many groups of mixed items; checked against the plain coder.
    ByteString in = Repeat("xy", 3);
    for (int i = 0; i < 20; ++i) {
        in.push_back(static_cast<std::uint8_t>('A' + i));
        in.push_back('-');
        in.push_back('-');
        in.push_back('-');
    }
    const ByteString block = Compress(in);
    // Without this check the test would also pass on a stored block, which has no control words at
    // all.
    EXPECT_EQ(block[0], 0x40);
    EXPECT_EQ(block, PlainCompress(in));
    EXPECT_EQ(Decompress(block), in);
}

TEST(Lzrw1Block, MatchesReachAtMost4095Back) {
    // "abcd", a run of 'z' (run positions never enter the table), "abcd.":
    // the second "abc" finds the first one exactly D bytes back.
    auto make = [](std::size_t gap) {
        // "abcd" takes four bytes, so the two copies lie gap + 4 apart. A gap of 4091 gives 4095,
        // coded as 4095 * 16 + 1 = 0xFFF1, the largest distance that 12 bits hold.
        ByteString in = ToBytes("abcd");
        in.insert(in.end(), gap, 'z');
        const ByteString tail = ToBytes("abcd.");
        in.insert(in.end(), tail.begin(), tail.end());
        return in;
    };
    // D = 4095: a match of 4 (the '.' stays out as the last byte).
    EXPECT_EQ(Compress(make(4091)), Hex("40 0C 00 61 62 63 64 00 0F EB 7A FF F1 2E"));
    // D = 4096: no match, five literals.
    EXPECT_EQ(Compress(make(4092)), Hex("40 08 00 61 62 63 64 00 0F EC 7A 61 62 63 64 2E"));
    EXPECT_EQ(Decompress(Compress(make(4091))), make(4091));
}

TEST(Lzrw1Block, SmallInputsAreStored) {
    // Marker and control word already take three bytes, so with these lengths the first item
    // pushes the output past the input size.
    for (std::size_t n = 1; n <= 3; ++n)
        for (const auto& in : {Repeat("a", n), RandomBytes(n, 7)}) {
            const ByteString block = Compress(in);
            ASSERT_EQ(block.size(), n + 1);
            EXPECT_EQ(block[0], 0x80);
            EXPECT_TRUE(std::equal(in.begin(), in.end(), block.begin() + 1));
        }
}

TEST(Lzrw1Block, IncompressibleBlockIsStored) {
    for (std::size_t n : {16u, 1000u, 32768u}) {
        const ByteString in = RandomBytes(n, static_cast<std::uint32_t>(n));
        const ByteString block = Compress(in);
        ASSERT_EQ(block.size(), n + 1);
        EXPECT_EQ(block[0], 0x80);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), block.begin() + 1));
    }
}

TEST(Lzrw1Block, CompressorNeedsOnlyCountPlusSixBytes) {
    // The coder may run up to Dest[Count + 5] before it stores; a Dest of
    // exactly Count + 6 bytes (ASan checks the edge) is enough for any input.
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        // The remainder is taken before 1 is added, so the lengths lie between 1 and 700. This
        // overload is given no capacity, so the exact size of the buffer is what is being tested.
        const ByteString in = MixedBytes(1 + seed * 37 % 700, seed);
        auto dest = std::make_unique<std::uint8_t[]>(in.size() + 6);
        const auto n = Lzrw1Compress(in.data(), dest.get(), static_cast<std::int32_t>(in.size()));
        ASSERT_LE(n, static_cast<std::int32_t>(in.size()) + 1);
    }
}

TEST(Lzrw1Block, SameInputSameBlockAfterOtherCalls) {
    const ByteString a = TextBytes(20000, 1);
    const ByteString b = TextBytes(20000, 2);
    const ByteString first = Compress(a);
    // Called for its side effect: it leaves the positions of b in the table that calls share. If
    // they survived, the second block of a could hold different matches.
    Compress(b);
    EXPECT_EQ(Compress(a), first);
}

TEST(Lzrw1Block, RefusesOversizedCount) {
    // Both buffers are large enough for 32769 bytes, so the refusal can come from the count alone.
    ByteString in(32769), out(32769 + 6);
    EXPECT_THROW(Lzrw1Compress(in.data(), out.data(), 32769), Exception);
    EXPECT_THROW(Lzrw1Compress(in.data(), out.data(), -1), Exception);
}

TEST(Lzrw1Block, DestinationCapacityIsChecked) {
    const ByteString in = TextBytes(1000, 3);
    const ByteString expected = Compress(in);
    struct Row {
        std::size_t source, dest;
        bool accepted;
    };
    // The limit depends on the source length, not on the finished block: an empty source needs the
    // full slack as well, though its block is a single byte.
    const Row rows[] = {
        {1000, 1000 + Lzrw1DestSlack, true}, {1000, 1000 + Lzrw1DestSlack - 1, false}, {1000, 0, false},
        {0, Lzrw1DestSlack, true},           {0, Lzrw1DestSlack - 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.source << " into " << row.dest);
        ByteString dest(row.dest, 0xEE);
        const std::span<const std::uint8_t> source(in.data(), row.source);
        if (!row.accepted) {
            EXPECT_THROW(Lzrw1Compress(source, dest), Exception);
            EXPECT_EQ(dest, ByteString(row.dest, 0xEE)) << "written before the refusal";
            continue;
        }
        const auto n = Lzrw1Compress(source, dest);
        EXPECT_EQ(ByteString(dest.begin(), dest.begin() + n), row.source ? expected : Hex("80"));
    }
    ByteString big(32769 + Lzrw1DestSlack);
    EXPECT_THROW(Lzrw1Compress(std::span<const std::uint8_t>(big.data(), 32769), big), Exception);
}

TEST(Lzrw1Block, OwnTableGivesTheSharedTablesBlocks) {
    // Whatever a caller's table holds, the coder starts from an empty one.
    Lzrw1MatchTable table;
    // A leftover 5 would look like a real earlier position and could change the matches found. The
    // later seeds start with whatever the previous pass left in the table.
    table.fill(5);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const ByteString in = seed == 2 ? MixedBytes(32768, seed) : TextBytes(9000, seed);
        ByteString dest(in.size() + Lzrw1DestSlack);
        const auto n = Lzrw1CompressWithTable(in, dest, table);
        EXPECT_EQ(ByteString(dest.begin(), dest.begin() + n), Compress(in)) << "seed " << seed;
    }
}

TEST(Lzrw1RoundTrip, SizesAndKinds) {
    // The sizes sit around the limits of the format: 15 to 17 at the shortest run, 4095 to 4097 at
    // the longest run coded, 4111 at the longest run the decoder reads, and 32768 at the largest
    // block.
    const std::size_t sizes[] = {0,  1,  2,  3,   4,    5,    15,   16,   17,   18,    19,    20,
                                 21, 34, 35, 100, 4095, 4096, 4097, 4111, 8192, 32766, 32767, 32768};
    for (std::size_t n : sizes) {
        const ByteString kinds[] = {ByteString(n, 0), TextBytes(n, 3), RandomBytes(n, 4), MixedBytes(n, 5),
                                    RandomBytes(n, 6, 2)};
        for (const auto& in : kinds) {
            SCOPED_TRACE(n);
            const ByteString block = Compress(in);
            // Coded output is kept only while it is no longer than the input. A stored block is
            // one byte longer, hence the condition.
            if (block[0] == 0x40) {
                EXPECT_LE(block.size(), in.size());
            }
            ASSERT_EQ(Decompress(block), in);
            // A room of exactly the decoded size is enough.
            ASSERT_EQ(Decompress(block, static_cast<std::int32_t>(n)), in);
        }
    }
}

TEST(Lzrw1Agreement, CoderMatchesPlainCoder) {
    std::mt19937 rng(42);
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = (i % 4 == 0) ? 32768 - rng() % 64 : rng() % 6000;
        ByteString in;
        switch (i % 4) {
            case 0:
                in = MixedBytes(n, rng());
                break;
            case 1:
                in = TextBytes(n, rng());
                break;
            case 2:
                in = RandomBytes(n, rng(), 1 + static_cast<int>(rng() % 4));
                break;
            default:
                in = MixedBytes(n, rng());
        }
        const ByteString expected = PlainCompress(in);
        ASSERT_EQ(Compress(in), expected) << "case " << i << ", " << n << " bytes";
    }
}

TEST(Lzrw1Agreement, DecoderMatchesPlainDecoderOnDamagedBlocks) {
    // Valid blocks with bytes flipped, cut short or extended: both decoders must
    // give the same result code and, on success, the same bytes.
    std::mt19937 rng(7);
    int failures = 0;
    for (int i = 0; i < 3000; ++i) {
        ByteString block = Compress(MixedBytes(1 + rng() % 3000, rng()));
        // Forcing the marker makes one block in eight read as stored and the others as coded,
        // whatever the coder chose, so raw bytes also get decoded as items.
        block[0] = (rng() % 8 == 0) ? 0x80 : 0x40;
        const int edits = 1 + static_cast<int>(rng() % 4);
        // A cut to length 0 ends the edits, as the remainder by block.size() would then divide by
        // zero.
        for (int e = 0; e < edits && !block.empty(); ++e) {
            switch (rng() % 4) {
                case 0:
                    block[rng() % block.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 1:
                    block.resize(rng() % (block.size() + 1));
                    break;
                case 2:
                    block.push_back(static_cast<std::uint8_t>(rng()));
                    break;
                default:
                    block[rng() % block.size()] = static_cast<std::uint8_t>(rng());
            }
        }
        const std::int32_t room =
            (rng() % 3 == 0) ? static_cast<std::int32_t>(rng() % 4000) : Lzrw1MaxBlockSize;
        ByteString expected;
        const std::int32_t expectedCode = PlainDecompress(block, expected, room);
        std::int32_t code = 0;
        const ByteString got = Decompress(block, room, &code);
        ASSERT_EQ(code, expectedCode) << "case " << i;
        // After a failure the plain decoder may leave bytes in `expected` while Decompress returns
        // none, so then the codes alone are compared.
        if (code >= 0) {
            ASSERT_EQ(got, expected) << "case " << i;
        }
        failures += code < 0;
    }
    EXPECT_GT(failures, 100);  // the damage really reached the error paths
}

struct BadBlockCase {
    const char* name;
    const char* block;
    std::int32_t room;
    std::int32_t result;
};

TEST(Lzrw1Decode, MalformedBlocks) {
    // In the two offset cases 00 33 asks for distance 3 with 2 bytes decoded, while 00 20 asks for
    // distance 2 and gives 2 + 3 = 5 bytes. The run 0F FF is 4095 + 16 = 4111 bytes, one more than
    // a room of 4110.
    const BadBlockCase cases[] = {
        {"no bytes", "", Lzrw1MaxBlockSize, 0},
        {"marker only, stored", "80", Lzrw1MaxBlockSize, 0},
        {"marker only, compressed", "40", Lzrw1MaxBlockSize, 0},
        {"any other marker decodes as compressed", "00 00 00 61 62", Lzrw1MaxBlockSize, 2},
        {"control word cut in half", "40 00", Lzrw1MaxBlockSize, lzrw1Truncated},
        {"control word without items", "40 80 00", Lzrw1MaxBlockSize, 0},
        {"match cut off", "40 40 00 61 00", Lzrw1MaxBlockSize, lzrw1Truncated},
        {"run cut off", "40 80 00 00 00 04", Lzrw1MaxBlockSize, lzrw1Truncated},
        {"second control word cut off", "40 00 00 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 00",
         Lzrw1MaxBlockSize, lzrw1Truncated},
        {"match before the output start", "40 80 00 00 13", Lzrw1MaxBlockSize, lzrw1BadOffset},
        {"match one byte too far back", "40 20 00 61 62 00 33", Lzrw1MaxBlockSize, lzrw1BadOffset},
        {"match exactly at the output start", "40 20 00 61 62 00 20", Lzrw1MaxBlockSize, 5},
        {"longest run field: 4111", "40 80 00 00 0F FF 61", Lzrw1MaxBlockSize, 4111},
        {"run beyond the room", "40 80 00 00 0F FF 61", 4110, lzrw1TooLong},
        {"match beyond the room", "40 40 00 61 00 1F", 10, lzrw1TooLong},
        {"literals beyond the room", "40 00 00 61 62 63", 2, lzrw1TooLong},
        {"stored beyond the room", "80 61 62 63", 2, lzrw1TooLong},
        {"nine runs of 4096 pass 32768",
         "40 FF 80 00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41"
         "   00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41",
         Lzrw1MaxBlockSize, lzrw1TooLong},
        {"eight runs of 4096 fill 32768 exactly",
         "40 FF 00 00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41"
         "   00 0F F0 41 00 0F F0 41 00 0F F0 41 00 0F F0 41",
         Lzrw1MaxBlockSize, 32768},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t code = 99;
        Decompress(Hex(c.block), c.room, &code);
        EXPECT_EQ(code, c.result);
    }
}

TEST(Lzrw1Decode, ZeroControlWordShortcutAgreesWithLiterals) {
    // A zero control word followed by 16 or more bytes, and by fewer.
    ByteString block = Hex("40 00 00");
    const ByteString text = ToBytes("0123456789ABCDEFGHIJ");
    block.insert(block.end(), text.begin(), text.begin() + 16);
    block.push_back(0x00);
    block.push_back(0x00);
    block.insert(block.end(), text.begin() + 16, text.end());
    const ByteString out = Decompress(block);
    EXPECT_EQ(out, text);
}

TEST(Lzrw1Decode, NothingWrittenPastTheRoom) {
    // Room smaller than the buffer: the bytes behind the room stay untouched.
    const ByteString block = Compress(TextBytes(30000, 9));
    // Each room is below 30000, so lzrw1TooLong is the one right answer, down to the case that is
    // a single byte short.
    for (std::int32_t room : {0, 1, 17, 1000, 29999}) {
        ByteString out(static_cast<std::size_t>(room) + 64, 0xEE);
        const auto n =
            Lzrw1Decompress(block.data(), out.data(), static_cast<std::int32_t>(block.size()), room);
        EXPECT_EQ(n, lzrw1TooLong);
        for (std::size_t i = static_cast<std::size_t>(room); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
    }
}

TEST(Lzrw1Concurrency, ParallelCallersGetTheirOwnBlocks) {
    // Every thread compresses its own inputs over and over; the shared table
    // must never leak one caller's positions into another's block.
    constexpr int kThreads = 4;
    std::vector<ByteString> inputs, expected;
    for (int t = 0; t < kThreads; ++t) {
        inputs.push_back(t % 2 ? TextBytes(32768, 100 + t) : MixedBytes(32768, 200 + t));
        // The plain coder builds a new table per call, so the expected blocks do not depend on the
        // shared one. They are complete before the threads start, and the threads just read them.
        expected.push_back(PlainCompress(inputs.back()));
    }
    // Each thread counts in its own element, so no lock is needed, and the totals are read after
    // the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ByteString out(32768 + Lzrw1DestSlack);
            for (int round = 0; round < 40; ++round) {
                const auto n = Lzrw1Compress(inputs[t].data(), out.data(), 32768);
                if (ByteString(out.begin(), out.begin() + n) != expected[t]) ++mismatches[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vorna
