// RW1 block stream.
//
// Layout, all numbers little-endian:
//
//   total    4 bytes   signed 32-bit count of decoded bytes (0 or more)
//   then one record per block of up to 32768 input bytes, until the total
//   is reached (no end marker):
//     length    2 bytes   unsigned 16-bit length C of the LZRW1-KH block
//     block     C bytes   marker 0x40 or 0x80, then the body (lzrw1kh.cpp)
//     checksum  4 bytes   plain sum of the block's decoded bytes, mod 2^32
//
// The writer cuts the input into blocks of exactly 32768 bytes with the rest
// in the last one, so T bytes make ceil(T / 32768) records and an empty input
// is the 4-byte header alone.  Blocks are independent: no match reaches back
// into an earlier block, so every block can be decoded and checked alone.
//
// The reader trusts nothing: a block that decodes badly, to more than 32768
// bytes, to nothing while bytes are still due, or to bytes whose sum differs
// from the record's is corrupt data; a source that ends inside a record is the
// stream's own read error.  A total that the remaining source could not
// possibly describe is refused before the target is grown to it.
//
// DeCompressBytes decodes from bytes to bytes; DeCompressStream reads the
// same records from a stream (in place when it holds them in memory).  Both
// apply the tests below (CheckTotal, DecodeBlock), so they fail alike.
#include "i-libs/Libraries/RW1Stream.h"

#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "i-libs/Libraries/UStreams.h"
#include "i-libs/Libraries/lzrw1kh.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorna {

namespace {

constexpr std::int32_t kInBufferSize = Lzrw1MaxBlockSize;  // uncompressed side
constexpr std::int32_t kOutBufferSize = 65536;             // compressed side

// The most bytes one source byte of a valid block stream can stand for: a
// record of a compressed block holding eight run items (41 bytes) decodes to
// 32768 bytes, which no other record shape beats per byte.
constexpr std::int64_t kMaxExpansion = 800;

constexpr const char* kCorruptPrefix = "DeCompressStream : data corrupt, ";

[[noreturn]] void Corrupt(const char* what) { throw Exception(std::string(kCorruptPrefix) + what); }

// The test of a positive total against the source bytes left behind its
// field; the failed test's name, or nullptr.
const char* CheckTotal(std::int32_t total, std::int64_t sourceLeft) {
    if (static_cast<std::int64_t>(total) > sourceLeft * kMaxExpansion) return "failed total size test !";
    return nullptr;
}

// Decodes one block into `output` (room for a whole block) and checks it
// against its stored sum; the failed test's name, or nullptr with `n` set.
const char* DecodeBlock(std::span<const std::uint8_t> block, std::uint32_t storedSum, std::uint8_t* output,
                        std::int32_t& n) {
    n = Lzrw1Decompress(block.data(), output, static_cast<std::int32_t>(block.size()), kInBufferSize);
    switch (n) {
        case lzrw1TooLong:
            return "failed size test !";
        case lzrw1Truncated:
            return "block cut off inside an item !";
        case lzrw1BadOffset:
            return "match before the start of the block !";
        default:
            break;
    }
    if (n == 0) return "empty block !";
    if (BlockChecksum(output, n) != storedSum) return "failed CRC test !";
    return nullptr;
}

}  // namespace

std::uint32_t BlockChecksum(const void* Bytes, std::int32_t n) {
    const std::uint8_t* p = static_cast<const std::uint8_t*>(Bytes);
    std::uint32_t sum = 0;
    std::int32_t i = 0;
#if defined(__SSE2__)
    // Sum of absolute differences against zero adds up 8 bytes per 64-bit lane.
    // Four accumulators keep the loads independent of each other.
    const __m128i zero = _mm_setzero_si128();
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    auto load = [p](std::int32_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
    for (; n - i >= 64; i += 64) {
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(load(i), zero));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(load(i + 16), zero));
        acc2 = _mm_add_epi64(acc2, _mm_sad_epu8(load(i + 32), zero));
        acc3 = _mm_add_epi64(acc3, _mm_sad_epu8(load(i + 48), zero));
    }
    for (; n - i >= 16; i += 16) acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(load(i), zero));
    const __m128i acc = _mm_add_epi64(_mm_add_epi64(acc0, acc1), _mm_add_epi64(acc2, acc3));
    sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc)) +
          static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
#endif
    for (; i < n; ++i) sum += p[i];
    return sum;
}

void CompressStream(TStream* Source, TStream* Target, const TCompressProgressEvent& OnProgress) {
    if (Source == nullptr || Target == nullptr) throw Exception("CompressStream got nil TStream");

    const std::int32_t sourceSize = Source->GetSize();
    std::int32_t remaining = sourceSize;
    Source->Seek(0, soBeginning);

    std::uint8_t header[4];
    StoreLE32(header, static_cast<std::uint32_t>(remaining));
    Target->WriteBuffer(header, 4);
    if (remaining <= 0) return;

    // One allocation for the whole call: the input block, and the record
    // (length, block with the coder's slack, checksum) assembled in place so
    // each block reaches the target in one write.
    auto input = std::make_unique<std::uint8_t[]>(kInBufferSize);
    auto record = std::make_unique<std::uint8_t[]>(kOutBufferSize + 8);
    while (remaining > 0) {
        const std::int32_t n = remaining < kInBufferSize ? remaining : kInBufferSize;
        remaining -= n;
        Source->ReadBuffer(input.get(), n);
        const std::uint32_t sum = BlockChecksum(input.get(), n);
        const std::int32_t c = Lzrw1Compress(std::span<const std::uint8_t>(input.get(), n),
                                             std::span<std::uint8_t>(record.get() + 2, kOutBufferSize));
        StoreLE16(record.get(), static_cast<std::uint16_t>(c));
        StoreLE32(record.get() + 2 + c, sum);
        Target->WriteBuffer(record.get(), c + 6);
        if (OnProgress) OnProgress(Target, sourceSize, sourceSize - remaining, Target->GetSize());
    }
}

void DeCompressStream(TStream* Source, TStream* Target) {
    if (Source == nullptr || Target == nullptr) throw Exception("CompressStream got nil TStream");

    std::uint8_t field[4];
    Source->ReadBuffer(field, 4);
    std::int32_t total = static_cast<std::int32_t>(LoadLE<std::uint32_t>(field));

    if (total > 0) {
        // A total far beyond what the rest of the source can describe would
        // only make the target grow to a size that is never filled.
        if (const char* failed = CheckTotal(total, std::int64_t{Source->GetSize()} - Source->Position()))
            Corrupt(failed);
        const std::int32_t start = Target->Position();
        const std::int64_t end = static_cast<std::int64_t>(start) + total;
        if (end > INT32_MAX) Corrupt("failed total size test !");
        if (Target->GetSize() < end) {
            Target->SetSize(static_cast<std::int32_t>(end));
            Target->Seek(start, soBeginning);
        }
    }
    if (total < 0) Corrupt("failed total size test !");
    if (total == 0) return;

    auto buffer = std::make_unique<std::uint8_t[]>(kOutBufferSize);
    auto output = std::make_unique<std::uint8_t[]>(kInBufferSize);
    while (total > 0) {
        std::uint8_t field16[2];
        Source->ReadBuffer(field16, 2);
        const std::uint16_t c = LoadLE<std::uint16_t>(field16);
        // A source that holds its bytes in memory lends the block to the
        // decoder; any other (or one that ends inside the block, whose read
        // then fails as usual) copies it into the block buffer.
        const std::uint8_t* block = buffer.get();
        if (const auto held = Source->RemainingInMemory(); held && held->size() >= c) {
            block = held->data();
            Source->Seek(c, soCurrent);
        } else {
            Source->ReadBuffer(buffer.get(), c);
        }
        std::uint8_t sumField[4];
        Source->ReadBuffer(sumField, 4);

        std::int32_t n = 0;
        if (const char* failed = DecodeBlock(std::span<const std::uint8_t>(block, c),
                                             LoadLE<std::uint32_t>(sumField), output.get(), n))
            Corrupt(failed);
        Target->WriteBuffer(output.get(), n);
        total -= n;
    }
}

Rw1DecodeResult DeCompressBytes(std::span<const std::uint8_t> Source, ByteString& Target) {
    Rw1DecodeResult result;
    auto corrupt = [&result](const char* what) {
        result.failure = Rw1Failure::Corrupt;
        result.message = std::string(kCorruptPrefix) + what;
        return result;
    };
    ByteReader source(Source);
    const std::optional<std::uint32_t> totalField = source.u32();
    if (!totalField) {
        result.failure = Rw1Failure::CutShort;
        return result;
    }
    std::int32_t total = static_cast<std::int32_t>(*totalField);
    if (total < 0) return corrupt("failed total size test !");
    if (total > 0) {
        if (const char* failed = CheckTotal(total, static_cast<std::int64_t>(source.remaining())))
            return corrupt(failed);
    }
    std::size_t at = Target.size();
    Target.resize(at + static_cast<std::size_t>(total));

    auto output = std::make_unique<std::uint8_t[]>(kInBufferSize);
    while (total > 0) {
        // A record cut off anywhere leaves the reader failed.
        const std::optional<std::uint16_t> c = source.u16();
        const auto block = source.bytes(c.value_or(0));
        const std::optional<std::uint32_t> sum = source.u32();
        if (!source.ok()) {
            result.failure = Rw1Failure::CutShort;
            return result;
        }
        std::int32_t n = 0;
        if (const char* failed = DecodeBlock(*block, *sum, output.get(), n)) return corrupt(failed);
        // A last block longer than the total left is kept whole, as the
        // stream reader writes it.
        if (Target.size() - at < static_cast<std::size_t>(n)) Target.resize(at + static_cast<std::size_t>(n));
        std::memcpy(Target.data() + at, output.get(), static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        total -= n;
    }
    result.consumed = source.offset();
    return result;
}

}  // namespace vorna
