// In-memory streams of the tool.
//
// TReadOnlyStream presents bytes that already exist (a byte string it keeps
// alive, or an outside buffer) as a stream, without ever copying them.
// TBlockBufferedStream is a growable stream whose content lives in a list of
// equal-sized raw blocks: growing appends blocks and never moves bytes already
// written.  TBlockStringStream adds an initial content and hands the content
// back as one byte string (AsBytes) or as UTF-16 text (AsText).
//
// Positions, sizes and counts are 32-bit signed.  A position never leaves the
// range 0..size.  Seek origins other than 1 (current) and 2 (end) count from
// the beginning.  Seeking a read-only stream out of range is a failed
// assertion; a block stream clamps the target instead.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/Errors.h"
#include "platform/Stream.h"

namespace vorna {

using PByte = std::uint8_t*;

// A minimal list of pointers.  It does not own what the entries point to.
template <typename T>
class TSimpleList {
public:
    void Append(T item) {
        if (FEntryCount == FEntryCapacity) {
            const std::int32_t capacity = FEntryCapacity * 2 + 8;
            FEntries.resize(static_cast<std::size_t>(capacity));
            FEntryCapacity = capacity;
        }
        FEntries[static_cast<std::size_t>(FEntryCount)] = item;
        ++FEntryCount;
    }

    // Index is compared as an unsigned number, so a negative index fails too.
    T ItemAt(std::int32_t index) const {
        if (static_cast<std::uint32_t>(index) >= static_cast<std::uint32_t>(FEntryCount))
            throw EListError("Indice de liste hors limites (" + std::to_string(index) + ")");
        return FEntries[static_cast<std::size_t>(index)];
    }

    void Reset() {
        std::vector<T>().swap(FEntries);
        FEntryCapacity = 0;
        FEntryCount = 0;
    }

    std::int32_t Count() const { return FEntryCount; }
    std::int32_t Capacity() const { return FEntryCapacity; }

private:
    std::vector<T> FEntries;  // its length is FEntryCapacity
    std::int32_t FEntryCount = 0;
    std::int32_t FEntryCapacity = 0;
};

class TReadOnlyStream : public TStream {
public:
    // Over a byte string whose bytes the stream keeps alive by sharing them.
    explicit TReadOnlyStream(std::shared_ptr<const ByteString> data);
    // Over a byte string handed over to the stream (moved, not copied).
    explicit TReadOnlyStream(ByteString&& data);
    // Over an outside buffer; the caller keeps it alive and unchanged.
    TReadOnlyStream(const void* buffer, std::int32_t size);

    std::int32_t GetSize() override { return FLength; }
    // Always raises Exception "SetSize no supported".
    void SetSize(std::int32_t newSize) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Writes nothing and returns 0.
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int32_t Seek(std::int32_t offset, std::int32_t origin) override;
    std::optional<std::span<const std::uint8_t>> RemainingInMemory() override {
        return std::span<const std::uint8_t>(FBytes + FPos, static_cast<std::size_t>(FLength - FPos));
    }

private:
    std::shared_ptr<const ByteString> FOwnedData;  // empty over an outside buffer
    const std::uint8_t* FBytes = nullptr;
    std::int32_t FPos = 0;
    std::int32_t FLength = 0;
};

class TBlockBufferedStream : public TStream {
public:
    static constexpr std::int32_t DefaultBlockSize = 16384;

    TBlockBufferedStream();
    // Block sizes of DefaultBlockSize or less give DefaultBlockSize.
    explicit TBlockBufferedStream(std::int32_t blockSize);
    ~TBlockBufferedStream() override;
    TBlockBufferedStream(const TBlockBufferedStream&) = delete;
    TBlockBufferedStream& operator=(const TBlockBufferedStream&) = delete;

    std::int32_t GetSize() override { return FLength; }
    void SetSize(std::int32_t newSize) override;
    std::int32_t Read(void* buffer, std::int32_t count) override;
    std::int32_t Write(const void* buffer, std::int32_t count) override;
    std::int32_t Seek(std::int32_t offset, std::int32_t origin) override;

    std::int32_t BlockSize() const { return FBlockSize; }
    std::int32_t BlockCount() const { return FBlockList.Count(); }
    std::int64_t Allocated() const { return FAllocated; }
    std::int32_t BlockIndex() const { return FBlockIndex; }
    std::int32_t BlockOffset() const { return FBlockOffset; }

protected:
    // Copies the first `count` bytes of the content (count <= FLength) to target.
    void CopyContentTo(std::uint8_t* target, std::int32_t count) const;
    std::int32_t ContentLength() const { return FLength; }

private:
    std::int64_t PositionOf() const { return std::int64_t(FBlockIndex) * FBlockSize + FBlockOffset; }
    void GrowTo(std::int64_t newCapacity);

    TSimpleList<PByte> FBlockList;  // owned blocks of FBlockSize bytes, in content order
    std::int32_t FBlockSize = DefaultBlockSize;
    std::int32_t FBlockIndex = 0;   // block that holds the position
    std::int32_t FBlockOffset = 0;  // 0 .. FBlockSize - 1
    std::int32_t FLength = 0;
    std::int64_t FAllocated = 0;  // blocks x FBlockSize (64-bit so it cannot wrap)
};

class TBlockStringStream : public TBlockBufferedStream {
public:
    // Writes the initial content (when any), then sets the position to 0.
    explicit TBlockStringStream(std::span<const std::uint8_t> initialData = {},
                                std::int32_t blockSize = DefaultBlockSize);

    // The whole content, whatever the position.
    ByteString AsBytes() const;
    // The whole content as UTF-16 code units (low byte first); an odd last
    // byte is left out.
    std::u16string AsText() const;
    std::u16string ToString() const { return AsText(); }
};

}  // namespace vorna
