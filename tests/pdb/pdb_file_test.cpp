// The PDB writer's file on every system: its size as announced, its bytes
// the same through Write as through Bytes, the same content giving the same
// file and GUID and other content another GUID; and the names it derives
// from a GUID (the registry's text, the symbol-store key) and the names'
// hash.  (llvm-pdbutil reads a large one back in pdb_judges_test, on Linux.)
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "pdb/GsiHashTable.h"
#include "pdb/PdbLayout.h"
#include "pdb/PdbWriter.h"
#include "pdb/SymbolStreams.h"
#include "platform/Errors.h"
#include "tests/pdb/MsfSamples.h"
#include "tests/pdb/PdbSamples.h"

namespace vorna::testing {
namespace {

// However the file is written, its bytes are the same: the GUID worked out
// beside the writing and the info stream written again at the end (Bytes,
// Write to an output), or the GUID first and the file in order (Write to a
// sink, or any write once the GUID is known).  The info stream holds the GUID.
TEST(PdbFileTest, SameContentSameFileOtherContentOtherGuid) {
    StringArena names;
    const PdbContent content = LargeContent(names, 300, 20, 8);
    const PdbFile pdb(content);
    const ByteString bytes = pdb.Bytes();
    ASSERT_EQ(bytes.size(), pdb.FileSize());
    const auto inOrder = [](const PdbFile& file) {
        ByteString written;
        file.Write(
            [&](std::span<const std::uint8_t> p) { written.insert(written.end(), p.begin(), p.end()); });
        return written;
    };
    EXPECT_EQ(inOrder(pdb), bytes);
    EXPECT_EQ(inOrder(PdbFile(content)), bytes);
    EXPECT_EQ(pdb.Bytes(), bytes) << "written again, the GUID known";
    const PdbFile guidFirst(content);
    EXPECT_EQ(guidFirst.Guid(), pdb.Guid());
    EXPECT_EQ(guidFirst.Bytes(), bytes);
    const MsfRead r = ReadMsf(bytes);
    ASSERT_EQ(r.error, "");
    const ByteString info = r.Stream(bytes, pdb::kStreamPdbInfo);
    ASSERT_GE(info.size(), pdb::PdbInfoHeader::kSize);
    EXPECT_TRUE(std::equal(pdb.Guid().begin(), pdb.Guid().end(), info.begin() + pdb::PdbInfoHeader::kGuid));

    EXPECT_EQ(PdbFile(content).Bytes(), bytes);
    PdbContent other = content;
    other.lines[other.modules[5].lineBlocks[3].firstLine + 2].line += 1;
    const PdbFile otherPdb(other);
    EXPECT_NE(otherPdb.Guid(), pdb.Guid());
    PdbContent otherIdentity = content;
    otherIdentity.identity.push_back(4);
    EXPECT_NE(PdbFile(otherIdentity).Guid(), pdb.Guid());
}

// The publics stream built ahead from the content's publics is the one the
// writer would build, and the writer takes it (a byte changed in it shows in
// the file); a stream of other publics is not taken: a copy of the content
// holds other elements, and its file is that of the copy without one.
TEST(PdbFileTest, PublicsStreamBuiltAheadIsTakenForItsOwnPublicsOnly) {
    StringArena names;
    PdbContent content = LargeContent(names, 50, 20, 4);
    const ByteString plain = PdbFile(content).Bytes();
    content.publicsStream = BuildPublicsStream(content.publics);
    EXPECT_TRUE(PdbFile(content).Bytes() == plain);

    PdbContent marked = content;
    marked.publicsStream.builtFrom = marked.publics.data();
    marked.publicsStream.bytes.back() ^= 0x5A;
    EXPECT_FALSE(PdbFile(marked).Bytes() == plain) << "the stream built ahead is the one written";

    PdbContent moved = content;
    moved.publics[3].offset += 16;
    PdbContent fresh = moved;
    fresh.publicsStream = {};
    EXPECT_TRUE(PdbFile(moved).Bytes() == PdbFile(fresh).Bytes());
    EXPECT_FALSE(PdbFile(moved).Bytes() == plain);

    // No publics, no stream built ahead: the writer's stream has its header.
    PdbContent none = content;
    none.publics.clear();
    none.publics.shrink_to_fit();
    none.publicsStream = {};
    const ByteString noneFile = PdbFile(none).Bytes();
    const MsfRead r = ReadMsf(noneFile);
    ASSERT_EQ(r.error, "");
    EXPECT_GE(r.Stream(noneFile, pdb::kStreamPublics).size(), pdb::PublicsHeader::kSize);
}

// An output that fails on its first, a middle or its last piece: the
// writing stops and raises the output's own error (nothing waits for
// pieces that will never be taken), and the GUID stays unknown.  The file
// is many megabytes, so that it is made faster than a failed output takes
// it; an output that does not fail counts its pieces.
TEST(PdbFileTest, AnOutputThatFailsStopsTheWriting) {
    class Output final : public FileOutput {
    public:
        explicit Output(std::size_t failAt) : failAt_(failAt) {}
        void Append(std::span<const std::uint8_t>) override {
            if (appends++ == failAt_) throw Exception("The disk is full.");
        }
        void Overwrite(std::uint64_t, std::span<const std::uint8_t>) override {}
        std::size_t appends = 0;

    private:
        const std::size_t failAt_;
    };
    StringArena names;
    const PdbContent content = LargeContent(names, 2000, 40, 16);
    Output counting(static_cast<std::size_t>(-1));
    const PdbFile whole(content);
    whole.Write(counting);
    ASSERT_GT(counting.appends, 12u) << "a file of many chunks";
    for (const std::size_t at : {std::size_t{0}, counting.appends / 2, counting.appends - 1}) {
        const PdbFile pdb(content);
        Output failing(at);
        try {
            pdb.Write(failing);
            ADD_FAILURE() << "no error at piece " << at;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "The disk is full.") << "at piece " << at;
        }
        EXPECT_EQ(failing.appends, at + 1) << "nothing handed on after the error";
        EXPECT_EQ(pdb.Bytes(), whole.Bytes()) << "written again after the error";
    }
}

// The symbol records and the module streams reach the GUID's hash in
// pieces: any cut gives the hash of the whole.
TEST(PdbFileTest, HashInPiecesIsTheHashOfTheWhole) {
    ByteString text(37);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(7 * i + 1);
    ContentHash whole;
    whole.Add(text);
    whole.Add(std::span(text).first(5));
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{
             {37}, {1, 36}, {7, 1, 29}, {8, 8, 21}, {0, 5, 0, 32, 0}, std::vector<std::size_t>(37, 1)}) {
        ContentHash pieces;
        std::size_t at = 0;
        for (const std::size_t n : cuts) {
            pieces.AddPiece(std::span(text).subspan(at, n));
            at += n;
        }
        pieces.EndString();
        pieces.AddPiece(std::span(text).first(3));
        pieces.AddPiece(std::span(text).subspan(3, 2));
        pieces.EndString();
        EXPECT_EQ(pieces.Finish(), whole.Finish()) << cuts.size() << " pieces";
    }
    ContentHash joined, apart;
    joined.Add(text);
    apart.Add(std::span(text).first(8));
    apart.Add(std::span(text).subspan(8));
    EXPECT_NE(joined.Finish(), apart.Finish()) << "two strings are not their join";
}

TEST(PdbFileTest, NameHashAndStoreKey) {
    // The name hash of the reference implementation: 32-bit words XORed,
    // the rest by 16 and 8 bits, case folded, then mixed.
    EXPECT_EQ(PdbNameHash(""),
              (0x20202020u ^ (0x20202020u >> 11)) ^ ((0x20202020u ^ (0x20202020u >> 11)) >> 16));
    EXPECT_EQ(PdbNameHash("ABCD"), PdbNameHash("abcd"));
    EXPECT_NE(PdbNameHash("abcd"), PdbNameHash("abce"));
    PdbGuid guid{};
    for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(GuidText(guid), "04030201-0605-0807-090A-0B0C0D0E0F10");
    EXPECT_EQ(PdbStoreKey(guid, 1), "0403020106050807090A0B0C0D0E0F101");
}

// The hash table as a reader walks it, for tables small enough to be built
// on one thread and large enough to be built in halves: every record once,
// in the order of its name's bucket, in a bucket by GsiNameOrder and then
// by offset (names repeat, in other letter cases, some not ASCII; offsets
// are not in record order); the bitmap marks exactly the buckets that have
// records, and each one's start is where its records begin.
TEST(PdbFileTest, HashTableHoldsEveryRecordInItsBucketInOrder) {
    for (const std::size_t count : {std::size_t{1000}, std::size_t{70000}}) {
        std::vector<std::string> names;
        std::vector<std::uint32_t> offsets;
        std::unordered_map<std::uint32_t, std::size_t> recordAt;
        for (std::size_t i = 0; i < count; ++i) {
            names.push_back((i % 4 == 0 ? "UNIT." : "Unit.") +
                            std::string(i % 10 == 0 ? "Pr\xC3\xA9" : "Proc") + std::to_string(i / 3));
            offsets.push_back(static_cast<std::uint32_t>((i * 7919) % count * 8));
            recordAt[offsets.back()] = i;
        }
        const ByteString table = pdb::GsiHashTable(
            count, [&](std::size_t i) { return std::pair(std::string_view(names[i]), offsets[i]); });
        const std::uint32_t recordBytes = LoadLE32(&table[pdb::GsiHashHeader::kHashRecordBytes]);
        ASSERT_EQ(recordBytes, count * pdb::GsiHashRecord::kSize);
        std::vector<bool> seen(count, false);
        std::vector<std::size_t> firstOfBucket(pdb::kGsiBuckets, count);
        std::size_t previous = count, wrong = 0;
        for (std::size_t r = 0; r < count; ++r) {
            const std::uint8_t* record = &table[pdb::GsiHashHeader::kSize + r * pdb::GsiHashRecord::kSize];
            const auto it = recordAt.find(LoadLE32(record + pdb::GsiHashRecord::kOffset) - 1);
            ASSERT_NE(it, recordAt.end()) << "record " << r;
            const std::size_t i = it->second;
            ASSERT_FALSE(seen[i]) << names[i] << " twice";
            seen[i] = true;
            const std::uint32_t bucket = PdbNameHash(names[i]) % pdb::kGsiBuckets;
            if (firstOfBucket[bucket] == count) firstOfBucket[bucket] = r;
            if (previous != count) {
                const std::uint32_t before = PdbNameHash(names[previous]) % pdb::kGsiBuckets;
                const int order = pdb::GsiNameOrder(names[previous], names[i]);
                const bool inOrder =
                    before < bucket ||
                    (before == bucket && (order < 0 || (order == 0 && offsets[previous] < offsets[i])));
                if (!inOrder && wrong++ < 5)
                    ADD_FAILURE() << count << ": " << names[previous] << " before " << names[i];
            }
            previous = i;
        }
        EXPECT_EQ(wrong, 0u) << count << " records";
        const std::uint8_t* bitmap = &table[pdb::GsiHashHeader::kSize + recordBytes];
        const std::size_t bitmapWords = (pdb::kGsiBuckets + 1 + 31) / 32;
        std::size_t nonEmpty = 0;
        for (std::uint32_t b = 0; b < pdb::kGsiBuckets; ++b) {
            const bool marked = (LoadLE32(bitmap + 4 * (b / 32)) >> (b % 32)) & 1;
            ASSERT_EQ(marked, firstOfBucket[b] != count) << "bucket " << b;
            if (!marked) continue;
            EXPECT_EQ(LoadLE32(bitmap + 4 * (bitmapWords + nonEmpty)),
                      firstOfBucket[b] * pdb::kGsiBucketRecordScale)
                << "bucket " << b;
            ++nonEmpty;
        }
        EXPECT_EQ(table.size(), pdb::GsiHashHeader::kSize + recordBytes + 4 * (bitmapWords + nonEmpty));
    }
}

// The sort keys of the globals' and publics' hash tables, taken a word at
// a time: eight bytes of an ASCII name from a place (zeros past its end),
// letters in lower case, the first byte the highest; every ASCII byte at
// every place of names up to 17 bytes, against one byte at a time.  And a
// name is ASCII unless a byte anywhere has its top bit set.
TEST(PdbFileTest, HashTableSortKeysFoldEveryAsciiByte) {
    const auto byteByByte = [](std::string_view name, std::size_t from) {
        std::uint64_t key = 0;
        for (std::size_t i = from; i < from + 8; ++i) {
            const unsigned char c = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
            key = (key << 8) | (c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
        return key;
    };
    std::size_t wrong = 0;
    for (std::size_t size = 1; size <= 17; ++size)
        for (std::size_t at = 0; at < size; ++at)
            for (int c = 1; c < 0x80; ++c)
                for (const char around : {'k', 'K', '@', '['}) {
                    std::string name(size, around);
                    name[at] = static_cast<char>(c);
                    for (const std::size_t from : {std::size_t{0}, std::size_t{8}})
                        if (pdb::detail::FoldedBytes(name, from) != byteByByte(name, from) && wrong++ < 5)
                            ADD_FAILURE() << "\"" << name << "\" from " << from;
                    if (!IsAsciiText(name) && wrong++ < 5) ADD_FAILURE() << "not ASCII: " << name;
                    name[at] = static_cast<char>(c | 0x80);
                    if (IsAsciiText(name) && wrong++ < 5) ADD_FAILURE() << "ASCII at " << at;
                }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace vorna::testing
