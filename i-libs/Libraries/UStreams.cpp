/*
 * Implements reading, writing and seeking over memory, both on one contiguous buffer and on a list
 * of equal blocks. Both Seek methods get their target from SeekTarget, then reject or clamp it.
 * The block stream keeps its position as a block index plus an offset. Its Write and SetSize call
 * GrowTo before they raise FLength, so every byte below FLength has a block behind it, and the
 * copying loops rely on that. The string stream gathers its result through CopyContentTo, which
 * leaves the position alone.
 */
#include "i-libs/Libraries/UStreams.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vorna {
namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// The seek target of a 32-bit stream, computed without overflow.
std::int64_t SeekTarget(std::int32_t offset, std::int32_t origin, std::int64_t position,
                        std::int64_t length) {
    // Widened first, so that adding a 32-bit position or length cannot wrap; the callers
    // range-check the sum before narrowing it. With offset -10, origin soEnd and length 100 the
    // target is 90.
    std::int64_t target = offset;
    if (origin == soCurrent)
        target += position;
    else if (origin == soEnd)
        target += length;
    return target;
}

}  // namespace

// ---------------------------------------------------------------------------
// TReadOnlyStream

TReadOnlyStream::TReadOnlyStream(std::shared_ptr<const ByteString> data) : FOwnedData(std::move(data)) {
    // A null or empty string leaves FBytes null and FLength 0, so Read returns before it reaches
    // memcpy.
    if (FOwnedData && !FOwnedData->empty()) {
        if (FOwnedData->size() > static_cast<std::size_t>(kMaxInt32))
            throw Exception("Data too large for a stream");
        FBytes = FOwnedData->data();
        FLength = static_cast<std::int32_t>(FOwnedData->size());
    }
}

TReadOnlyStream::TReadOnlyStream(ByteString&& data)
    : TReadOnlyStream(std::make_shared<const ByteString>(std::move(data))) {}

// A negative size counts as empty. FOwnedData stays null here, so nothing ties the buffer's
// lifetime to the stream.
TReadOnlyStream::TReadOnlyStream(const void* buffer, std::int32_t size)
    : FBytes(static_cast<const std::uint8_t*>(buffer)), FLength(size < 0 ? 0 : size) {}

void TReadOnlyStream::SetSize(std::int32_t) { throw Exception("SetSize no supported"); }

std::int32_t TReadOnlyStream::Read(void* buffer, std::int32_t count) {
    std::int32_t n = FLength - FPos;
    // The smaller of the remaining bytes and count wins; a negative count is returned as it is,
    // with nothing copied and FPos unchanged.
    if (count < n) n = count;
    if (n <= 0) return n;
    std::memcpy(buffer, FBytes + FPos, static_cast<std::size_t>(n));
    FPos += n;
    return n;
}

std::int32_t TReadOnlyStream::Write(const void*, std::int32_t) { return 0; }

std::int32_t TReadOnlyStream::Seek(std::int32_t offset, std::int32_t origin) {
    const std::int64_t target = SeekTarget(offset, origin, FPos, FLength);
    // A target equal to FLength passes, since the end is a valid position where Read returns 0.
    // Read and RemainingInMemory need FPos <= FLength for their subtraction.
    if (target < 0 || target > FLength) AssertionFailure("", "i-libs\\Libraries\\UStreams", 346);
    FPos = static_cast<std::int32_t>(target);
    return FPos;
}

// ---------------------------------------------------------------------------
// TBlockBufferedStream

TBlockBufferedStream::TBlockBufferedStream() = default;

TBlockBufferedStream::TBlockBufferedStream(std::int32_t blockSize) {
    if (blockSize > DefaultBlockSize) FBlockSize = blockSize;
}

TBlockBufferedStream::~TBlockBufferedStream() {
    for (std::int32_t i = FBlockList.Count() - 1; i >= 0; --i) delete[] FBlockList.ItemAt(i);
    FBlockList.Reset();
}

// Appends blocks until the capacity covers newCapacity. FAllocated is updated after each block, so
// it still matches the list if a later allocation throws.
void TBlockBufferedStream::GrowTo(std::int64_t newCapacity) {
    while (FAllocated < newCapacity) {
        // Owned by the list as soon as it is in it; the destructor frees it
        // even when a later allocation fails.
        std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[static_cast<std::size_t>(FBlockSize)]);
        FBlockList.Append(block.get());
        block.release();
        FAllocated = std::int64_t(FBlockList.Count()) * FBlockSize;
    }
}

void TBlockBufferedStream::SetSize(std::int32_t newSize) {
    if (newSize < 0) newSize = 0;
    // Growth comes before the new FLength, so a failed allocation leaves the old size in force.
    // Shrinking frees no blocks; they are reused when the content grows again.
    if (newSize > FAllocated) GrowTo(newSize);
    FLength = newSize;
    if (PositionOf() > newSize) Seek(newSize, soBeginning);
}

std::int32_t TBlockBufferedStream::Write(const void* buffer, std::int32_t count) {
    if (count < 1) return 0;
    const std::int64_t end = PositionOf() + count;
    // The content cannot outgrow a 32-bit size: such a write moves nothing,
    // which WriteBuffer reports as a write error.
    if (end > kMaxInt32) return 0;
    // Overwriting inside the content skips this step and leaves FLength as it is.
    if (end > FLength) {
        if (end > FAllocated) GrowTo(end);
        FLength = static_cast<std::int32_t>(end);
    }

    const auto* source = static_cast<const std::uint8_t*>(buffer);
    const std::int32_t room = FBlockSize - FBlockOffset;
    // Strictly less: a write that exactly fills the block takes the path below, which keeps
    // FBlockOffset under FBlockSize.
    if (count < room) {
        std::memcpy(FBlockList.ItemAt(FBlockIndex) + FBlockOffset, source, static_cast<std::size_t>(count));
        FBlockOffset += count;
        return count;
    }

    // Splits the data into the rest of this block, whole blocks and a tail. With 16384-byte
    // blocks, 40000 bytes written at position 16000 go as 384, then 2 x 16384, then 6848, ending
    // at block 3, offset 6848, which is position 56000.
    std::memcpy(FBlockList.ItemAt(FBlockIndex) + FBlockOffset, source, static_cast<std::size_t>(room));
    source += room;
    ++FBlockIndex;
    FBlockOffset = 0;
    const std::int32_t wholeBlocks = (count - room) / FBlockSize;
    for (std::int32_t i = 0; i < wholeBlocks; ++i) {
        std::memcpy(FBlockList.ItemAt(FBlockIndex), source, static_cast<std::size_t>(FBlockSize));
        source += FBlockSize;
        ++FBlockIndex;
    }
    const std::int32_t rest = count - room - wholeBlocks * FBlockSize;
    // With no tail, FBlockIndex may now equal the block count. No block is fetched there until the
    // next Write has grown the list.
    if (rest > 0) {
        std::memcpy(FBlockList.ItemAt(FBlockIndex), source, static_cast<std::size_t>(rest));
        FBlockOffset = rest;
    }
    return count;
}

std::int32_t TBlockBufferedStream::Read(void* buffer, std::int32_t count) {
    // The position never exceeds FLength, so this is 0 at the end and the call returns without
    // touching a block.
    std::int64_t available = std::int64_t(FLength) - PositionOf();
    std::int32_t n = count < available ? count : static_cast<std::int32_t>(available);
    if (n <= 0) return n;

    auto* target = static_cast<std::uint8_t*>(buffer);
    const std::int32_t room = FBlockSize - FBlockOffset;
    if (n < room) {
        std::memcpy(target, FBlockList.ItemAt(FBlockIndex) + FBlockOffset, static_cast<std::size_t>(n));
        FBlockOffset += n;
        return n;
    }

    // Same three-part split as in Write, with n already limited to the content, so each block
    // fetched exists.
    std::memcpy(target, FBlockList.ItemAt(FBlockIndex) + FBlockOffset, static_cast<std::size_t>(room));
    target += room;
    ++FBlockIndex;
    FBlockOffset = 0;
    const std::int32_t wholeBlocks = (n - room) / FBlockSize;
    for (std::int32_t i = 0; i < wholeBlocks; ++i) {
        std::memcpy(target, FBlockList.ItemAt(FBlockIndex), static_cast<std::size_t>(FBlockSize));
        target += FBlockSize;
        ++FBlockIndex;
    }
    const std::int32_t rest = (n - room) % FBlockSize;
    if (rest > 0) {
        std::memcpy(target, FBlockList.ItemAt(FBlockIndex), static_cast<std::size_t>(rest));
        FBlockOffset = rest;
    }
    return n;
}

std::int32_t TBlockBufferedStream::Seek(std::int32_t offset, std::int32_t origin) {
    std::int64_t target = SeekTarget(offset, origin, PositionOf(), FLength);
    target = std::clamp<std::int64_t>(target, 0, FLength);
    // Position 40000 with 16384-byte blocks becomes block 2, offset 7232.
    FBlockIndex = static_cast<std::int32_t>(target / FBlockSize);
    FBlockOffset = static_cast<std::int32_t>(target % FBlockSize);
    return static_cast<std::int32_t>(target);
}

void TBlockBufferedStream::CopyContentTo(std::uint8_t* target, std::int32_t count) const {
    const std::int32_t wholeBlocks = count / FBlockSize;
    for (std::int32_t i = 0; i < wholeBlocks; ++i) {
        std::memcpy(target, FBlockList.ItemAt(i), static_cast<std::size_t>(FBlockSize));
        target += FBlockSize;
    }
    const std::int32_t rest = count % FBlockSize;
    // The guard matters when count is a multiple of the block size: ItemAt(wholeBlocks) could then
    // lie past the last block and raise EListError.
    if (rest > 0) std::memcpy(target, FBlockList.ItemAt(wholeBlocks), static_cast<std::size_t>(rest));
}

// ---------------------------------------------------------------------------
// TBlockStringStream

TBlockStringStream::TBlockStringStream(std::span<const std::uint8_t> initialData, std::int32_t blockSize)
    : TBlockBufferedStream(blockSize) {
    if (!initialData.empty()) {
        // Checked before the cast below, which would otherwise cut the size down to 32 bits.
        if (initialData.size() > static_cast<std::size_t>(kMaxInt32))
            throw Exception("Data too large for a stream");
        WriteBuffer(initialData.data(), static_cast<std::int32_t>(initialData.size()));
    }
    // Writing leaves the position behind the last byte; without the rewind a first Read would
    // return 0.
    Seek(0, soBeginning);
}

ByteString TBlockStringStream::AsBytes() const {
    ByteString result(static_cast<std::size_t>(ContentLength()));
    if (!result.empty()) CopyContentTo(result.data(), ContentLength());
    return result;
}

std::u16string TBlockStringStream::AsText() const {
    // Integer division drops an odd last byte: 7 bytes give 3 units, and a single byte gives empty
    // text.
    const std::int32_t units = ContentLength() / 2;
    if (units == 0) return {};
    // Blocks are joined first because a block size may be odd, such as 16385, and a code unit
    // could then straddle two blocks.
    ByteString bytes(static_cast<std::size_t>(units) * 2);
    CopyContentTo(bytes.data(), units * 2);
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(LoadLE16(bytes.data() + 2 * i));
    return text;
}

}  // namespace vorna
