/*
 * Packs bytes into a tagged, scrambled container and reads such containers back. On the way in,
 * CompressString picks a packer by format, which puts a tag in front of its payload or falls back
 * to storing the data, and the scramble is laid over the finished result. On the way out,
 * ReadContainerHeader unscrambles the tag alone, and TryDecompressContainer then unscrambles the
 * payload and passes it to the decoder that the tag names. Failures travel as a DecodeResult until
 * DecompressContainer turns them into an Exception. No state is kept between calls.
 */
#include "i-libs/Libraries/UCompressor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <string>

#include "platform/Errors.h"
#include "i-libs/Libraries/RW1Stream.h"
#include "i-libs/Libraries/UStreams.h"
#include "i-libs/Libraries/UclCompress.h"

namespace vorna {
namespace {

constexpr std::size_t kTagSize = 3;
constexpr std::uint8_t kTagRaw[kTagSize] = {'R', 'A', 'W'};
constexpr std::uint8_t kTagRw1[kTagSize] = {'R', 'W', '1'};
constexpr std::uint8_t kTagUcl[kTagSize] = {'U', 'C', 'L'};

// Below this size every format stores: no payload could save anything.
constexpr std::size_t kSmallestPacked = 16;

constexpr int kUclLevel = 3;
constexpr int kUclHighLevel = 10;

ByteString RawContainer(std::span<const std::uint8_t> data) {
    ByteString result;
    result.reserve(kTagSize + data.size());
    result.assign(kTagRaw, kTagRaw + kTagSize);
    result.insert(result.end(), data.begin(), data.end());
    return result;
}

// Format 1.  The RW1 container must come out at least 17 bytes shorter than
// the input, tag included; otherwise the data is stored.
ByteString Rw1Container(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    // Stream sizes are 32-bit: a larger input cannot be described by an RW1
    // total, so it is stored.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return RawContainer(data);
    // The check above makes this narrowing lossless.
    const auto n32 = static_cast<std::int32_t>(n);

    TBlockStringStream target(kTagRw1, std::max<std::int32_t>(n32 / 4, 16384));
    // CompressStream writes at the target's current position, so the stream must stand behind the
    // tag or the tag would be overwritten.
    target.Seek(0, soEnd);
    TReadOnlyStream source(data.data(), n32);
    CompressStream(&source, &target);

    // This size includes the tag: 100 input bytes are kept packed at 83 bytes or fewer and stored
    // at 84. The signed type keeps the subtraction below well defined for any n.
    const std::int64_t packedSize = target.GetSize();
    if (packedSize < static_cast<std::int64_t>(n) - 16) return target.AsBytes();
    return RawContainer(data);
}

// Formats 2 and 3.  The payload alone (tag not counted) must be at least 17
// bytes shorter than the input.  The payload comes with room for the tag in
// front, so it becomes the container without being moved.
ByteString UclContainer(std::span<const std::uint8_t> data, int level) {
    const std::size_t n = data.size();
    ByteString result = UclCompressString(data, level, kTagSize);
    // A result no longer than the tag room counts as no payload and leads to storing.
    const std::size_t payloadSize = result.size() > kTagSize ? result.size() - kTagSize : 0;
    // n - 16 is unsigned and would wrap for a smaller n; CompressString stores inputs under 16
    // bytes before coming here. At n = 16 the limit is 0, so the data is stored.
    if (payloadSize == 0 || payloadSize >= n - 16) return RawContainer(data);
    std::memcpy(result.data(), kTagUcl, kTagSize);
    return result;
}

// ---------------------------------------------------------------------------
// Reading

DecodeResult ContainerError(const std::string& what) { return DecodeResult::Failed("Packed data " + what); }

DecodeResult DecodeRw1(std::span<const std::uint8_t> payload) {
    const std::optional<std::uint32_t> totalField = LoadLE<std::uint32_t>(payload, 0);
    if (!totalField) return ContainerError("cut short: the RW1 payload has no total length");
    if (payload.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return ContainerError("too large for an RW1 payload");
    // A field above the 32-bit signed maximum turns negative here; DeCompressBytes reads the same
    // field and reports it as corrupt, so the size comparison below only sees totals of 0 or more.
    const auto total = static_cast<std::int32_t>(*totalField);

    DecodeResult result;
    const Rw1DecodeResult decoded = DeCompressBytes(payload, result.data);
    switch (decoded.failure) {
        case Rw1Failure::CutShort:
            return ContainerError("cut short: the RW1 payload ends inside a block");
        case Rw1Failure::Corrupt:
            // The message already carries its own prefix, so ContainerError is not used.
            return DecodeResult::Failed(decoded.message);
        case Rw1Failure::None:
            break;
    }
    // DeCompressBytes keeps an overlong last block whole: a total of 10 with a block decoding to
    // 12 bytes gives 12 bytes, which is refused here.
    if (result.data.size() != static_cast<std::size_t>(total))
        return ContainerError("corrupt: the RW1 blocks do not add up to the total length");
    // A total of 0 consumes just the 4-byte field, so anything behind it is refused as well.
    if (decoded.consumed != payload.size())
        return ContainerError("corrupt: bytes left over behind the last RW1 block");
    return result;
}

}  // namespace

void ScrambleBytes(std::span<std::uint8_t> bytes, std::uint8_t scrambleBase, std::size_t firstIndex) {
    // Without this return, base 0 would still XOR with 0, 1, 2 and so on.
    if (scrambleBase == 0) return;
    // The key wraps at 256: with base 0xFE the three tag bytes meet 0xFE, 0xFF and 0x00, and a
    // payload started at firstIndex 3 continues with 0x01.
    auto key = static_cast<std::uint8_t>(scrambleBase + firstIndex);
    for (auto& b : bytes) b ^= key++;
}

ByteString CompressString(std::span<const std::uint8_t> data, std::uint8_t scrambleBase,
                          TCompressionFormat format) {
    if (format == cfBest) {
        // Every candidate is already scrambled; only the lengths are compared.
        ByteString best = CompressString(data, scrambleBase, cfRaw);
        for (TCompressionFormat f : {cfLZRW1, cfUCL, cfUCLHigh}) {
            ByteString candidate = CompressString(data, scrambleBase, f);
            if (candidate.size() < best.size()) best = std::move(candidate);
        }
        return best;
    }

    const std::size_t n = data.size();
    if (n == 0) return {};

    ByteString result;
    // Must stay ahead of the switch, because UclContainer relies on n being at least 16.
    if (n < kSmallestPacked || format == cfRaw) {
        result = RawContainer(data);
    } else {
        switch (format) {
            case cfLZRW1:
                result = Rw1Container(data);
                break;
            case cfUCL:
                result = UclContainer(data, kUclLevel);
                break;
            case cfUCLHigh:
                result = UclContainer(data, kUclHighLevel);
                break;
            default:
                AssertionFailure("Invalid compression format", "i-libs\\Libraries\\UCompressor", 255);
        }
    }
    // Covers the tag too, in one run from index 0, and leaves the length unchanged.
    ScrambleBytes(result, scrambleBase);
    return result;
}

ContainerHeader ReadContainerHeader(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase) {
    ContainerHeader header;
    header.tagSize = std::min(bytes.size(), kTagSize);
    // The tag is copied out, so the caller's bytes stay scrambled.
    std::copy_n(bytes.begin(), header.tagSize, header.tag.begin());
    // Bytes past a short container are unscrambled too, then cleared.
    ScrambleBytes(header.tag, scrambleBase);
    std::fill(header.tag.begin() + static_cast<std::ptrdiff_t>(header.tagSize), header.tag.end(), 0);
    // A partial tag keeps the kind Unknown.
    if (header.tagSize == kTagSize) {
        for (const auto& [tag, kind] :
             {std::pair{kTagRaw, ContainerKind::Raw}, std::pair{kTagRw1, ContainerKind::Rw1},
              std::pair{kTagUcl, ContainerKind::Ucl}})
            if (std::memcmp(header.tag.data(), tag, kTagSize) == 0) header.kind = kind;
    }
    return header;
}

DecodeResult TryDecompressContainer(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase) {
    // Mirrors CompressString, which packs empty data to an empty container, so this is a success
    // with no bytes.
    if (bytes.empty()) return {};
    const ContainerHeader header = ReadContainerHeader(bytes, scrambleBase);
    if (header.tagSize < kTagSize) return ContainerError("too short for its tag");

    if (header.kind == ContainerKind::Unknown) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string shown;
        // Shows the unscrambled tag as hex pairs; the bytes of "ABC" would read "41 42 43".
        for (std::uint8_t b : header.tag) {
            if (!shown.empty()) shown += ' ';
            shown += kHex[b >> 4];
            shown += kHex[b & 15];
        }
        return ContainerError("has an unknown tag (" + shown + "); wrong scramble base?");
    }

    // The payload, unscrambled; for "RAW" this already is the data.
    ByteString payload(bytes.begin() + kTagSize, bytes.end());
    // The payload was scrambled as part of the whole container, so its key must resume at index 3
    // rather than restart at the base.
    ScrambleBytes(payload, scrambleBase, kTagSize);

    switch (header.kind) {
        case ContainerKind::Rw1:
            return DecodeRw1(payload);
        case ContainerKind::Ucl: {
            DecodeResult decoded = TryUclDecompressString(payload);
            if (!decoded.ok()) return ContainerError("corrupt: " + decoded.error);
            return decoded;
        }
        // Only Raw arrives here, since Unknown has returned above.
        default:
            return DecodeResult{std::move(payload), {}};
    }
}

ByteString DecompressContainer(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase) {
    DecodeResult decoded = TryDecompressContainer(bytes, scrambleBase);
    if (!decoded.ok()) throw Exception(decoded.error);
    return std::move(decoded.data);
}

}  // namespace vorna
