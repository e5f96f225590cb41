#include "UCompressor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "Errors.h"
#include "RW1Stream.h"
#include "UStreams.h"
#include "UclCompress.h"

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

ByteString RawContainer(const ByteString& data) {
    ByteString result;
    result.reserve(kTagSize + data.size());
    result.assign(kTagRaw, kTagRaw + kTagSize);
    result.insert(result.end(), data.begin(), data.end());
    return result;
}

// Format 1.  The RW1 container must come out at least 17 bytes shorter than
// the input, tag included; otherwise the data is stored.
ByteString Rw1Container(const ByteString& data) {
    const std::size_t n = data.size();
    // Stream sizes are 32-bit: a larger input cannot be described by an RW1
    // total, so it is stored.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return RawContainer(data);
    const auto n32 = static_cast<std::int32_t>(n);

    TBlockStringStream target(kTagRw1, std::max<std::int32_t>(n32 / 4, 16384));
    target.Seek(0, soEnd);
    TReadOnlyStream source(data.data(), n32);
    CompressStream(&source, &target);

    const std::int64_t packedSize = target.GetSize();
    if (packedSize < static_cast<std::int64_t>(n) - 16) return target.AsBytes();
    return RawContainer(data);
}

// Formats 2 and 3.  The payload alone (tag not counted) must be at least 17
// bytes shorter than the input.  The payload comes with room for the tag in
// front, so it becomes the container without being moved.
ByteString UclContainer(const ByteString& data, int level) {
    const std::size_t n = data.size();
    ByteString result = UclCompressString(data, level, kTagSize);
    const std::size_t payloadSize = result.size() > kTagSize ? result.size() - kTagSize : 0;
    if (payloadSize == 0 || payloadSize >= n - 16) return RawContainer(data);
    std::memcpy(result.data(), kTagUcl, kTagSize);
    return result;
}

// ---------------------------------------------------------------------------
// Reading

[[noreturn]] void ContainerError(const std::string& what) {
    throw Exception("Packed data " + what);
}

// A growable stream over one byte string, so that the decoded bytes become
// the result without a copy.
class ByteStringStream final : public TStream {
public:
    std::int32_t GetSize() override { return static_cast<std::int32_t>(bytes_.size()); }
    void SetSize(std::int32_t newSize) override {
        bytes_.resize(static_cast<std::size_t>(std::max(newSize, 0)));
        position_ = std::min(position_, newSize < 0 ? 0 : newSize);
    }
    std::int32_t Read(void* buffer, std::int32_t count) override {
        const std::int32_t n = std::min<std::int64_t>(count, GetSize() - position_);
        if (n <= 0) return n;
        std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
        position_ += n;
        return n;
    }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        if (count < 1) return 0;
        const std::int64_t end = std::int64_t(position_) + count;
        if (end > std::numeric_limits<std::int32_t>::max()) return 0;
        if (end > GetSize()) bytes_.resize(static_cast<std::size_t>(end));
        std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(count));
        position_ = static_cast<std::int32_t>(end);
        return count;
    }
    std::int32_t Seek(std::int32_t offset, std::int32_t origin) override {
        std::int64_t target = offset;
        if (origin == soCurrent) target += position_;
        else if (origin == soEnd) target += GetSize();
        position_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(target, 0, GetSize()));
        return position_;
    }
    ByteString Take() { return std::move(bytes_); }

private:
    ByteString bytes_;
    std::int32_t position_ = 0;
};

ByteString DecodeRw1(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) ContainerError("cut short: the RW1 payload has no total length");
    if (payload.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        ContainerError("too large for an RW1 payload");
    const auto total = static_cast<std::int32_t>(LoadLE32(payload.data()));

    TReadOnlyStream source(payload.data(), static_cast<std::int32_t>(payload.size()));
    ByteStringStream target;
    try {
        DeCompressStream(&source, &target);
    } catch (const EReadError&) {
        ContainerError("cut short: the RW1 payload ends inside a block");
    }
    if (target.GetSize() != total)
        ContainerError("corrupt: the RW1 blocks do not add up to the total length");
    if (source.Position() != source.GetSize())
        ContainerError("corrupt: bytes left over behind the last RW1 block");
    return target.Take();
}

}  // namespace

void ScrambleBytes(std::span<std::uint8_t> bytes, std::uint8_t scrambleBase,
                   std::size_t firstIndex) {
    if (scrambleBase == 0) return;
    auto key = static_cast<std::uint8_t>(scrambleBase + firstIndex);
    for (auto& b : bytes) b ^= key++;
}

ByteString CompressString(const ByteString& data, std::uint8_t scrambleBase,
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
    if (n < kSmallestPacked || format == cfRaw) {
        result = RawContainer(data);
    } else {
        switch (format) {
            case cfLZRW1: result = Rw1Container(data); break;
            case cfUCL: result = UclContainer(data, kUclLevel); break;
            case cfUCLHigh: result = UclContainer(data, kUclHighLevel); break;
            default:
                AssertionFailure("Invalid compression format", "i-libs\\Libraries\\UCompressor", 255);
        }
    }
    ScrambleBytes(result, scrambleBase);
    return result;
}

ByteString DecompressContainer(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase) {
    if (bytes.empty()) return {};
    if (bytes.size() < kTagSize) ContainerError("too short for its tag");

    std::uint8_t tag[kTagSize];
    std::memcpy(tag, bytes.data(), kTagSize);
    ScrambleBytes(tag, scrambleBase);

    // The payload, unscrambled; for "RAW" this already is the data.
    ByteString payload(bytes.begin() + kTagSize, bytes.end());
    ScrambleBytes(payload, scrambleBase, kTagSize);

    if (std::memcmp(tag, kTagRaw, kTagSize) == 0) return payload;
    if (std::memcmp(tag, kTagRw1, kTagSize) == 0) return DecodeRw1(payload);
    if (std::memcmp(tag, kTagUcl, kTagSize) == 0) {
        try {
            return UclDecompressString(payload);
        } catch (const EOutOfMemory&) {
            throw;
        } catch (const Exception& e) {
            ContainerError("corrupt: " + e.Message());
        }
    }

    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (std::uint8_t b : tag) {
        if (!shown.empty()) shown += ' ';
        shown += kHex[b >> 4];
        shown += kHex[b & 15];
    }
    ContainerError("has an unknown tag (" + shown + "); wrong scramble base?");
}

}  // namespace vorna
