// Byte strings and bounded little-endian access to them.
//
// Every format of the tool (PE modules, debug data, packed blocks) is read
// and written through these helpers: ByteReader, a span plus an offset where
// every read checks its bounds first and reports failure instead of touching
// memory outside the span; the bounded LoadLE/StoreLE on a span; and, for a
// record already checked to lie wholly inside the data, the raw LoadLE/StoreLE
// on its bytes.  Fields are read one by one, so alignment and byte order
// never matter.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <span>
#include <string_view>
#include <vector>

namespace vorna {

// A counted sequence of 8-bit bytes; a zero byte has no special meaning.
using ByteString = std::vector<std::uint8_t>;

inline ByteString ToBytes(std::string_view text) { return ByteString(text.begin(), text.end()); }

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::size_t size() const { return data_.size(); }
    std::size_t offset() const { return offset_; }
    std::size_t remaining() const { return data_.size() - offset_; }
    bool ok() const { return ok_; }  // false once any read ran out of bounds

    // Moves to an absolute offset; false (and not ok) when it lies beyond the end.
    bool seek(std::size_t offset) {
        if (offset > data_.size()) return fail();
        offset_ = offset;
        return true;
    }
    bool skip(std::size_t count) {
        if (count > remaining()) return fail();
        offset_ += count;
        return true;
    }

    std::optional<std::uint8_t> u8() { return read<std::uint8_t>(); }
    std::optional<std::uint16_t> u16() { return read<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return read<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return read<std::uint64_t>(); }

    // The next `count` bytes, or nothing when fewer remain.
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
        if (count > remaining()) {
            fail();
            return std::nullopt;
        }
        auto result = data_.subspan(offset_, count);
        offset_ += count;
        return result;
    }

private:
    bool fail() {
        ok_ = false;
        return false;
    }

    template <typename T>
    std::optional<T> read() {
        if (sizeof(T) > remaining()) {
            fail();
            return std::nullopt;
        }
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<T>(static_cast<T>(data_[offset_ + i]) << (8 * i));
        offset_ += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> data_;
    std::size_t offset_ = 0;
    bool ok_ = true;
};

template <typename T>
inline void StoreLE(std::uint8_t* p, T v);

// Appends or patches little-endian values in a growing byte string.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(ByteString initial) : data_(std::move(initial)) {}

    std::size_t size() const { return data_.size(); }
    const ByteString& data() const { return data_; }
    ByteString take() { return std::move(data_); }
    void reserve(std::size_t bytes) { data_.reserve(bytes); }
    // Empty again, keeping its room (a scratch buffer used over and over).
    void clear() { data_.clear(); }

    void u8(std::uint8_t v) { data_.push_back(v); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void bytes(std::span<const std::uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
    void zeros(std::size_t count) { data_.resize(data_.size() + count, 0); }
    // Room for `count` more bytes (zero), for a hot loop to fill with StoreLE
    // instead of growing the writer field by field; the pointer is good until
    // the writer grows again.
    std::uint8_t* extend(std::size_t count) {
        zeros(count);
        return data_.data() + data_.size() - count;
    }
    void alignTo(std::size_t alignment) {
        if (alignment > 1 && data_.size() % alignment != 0) zeros(alignment - data_.size() % alignment);
    }

    // Overwrites bytes already written; the range must lie inside the data.
    void patchU16(std::size_t at, std::uint16_t v) { patch(at, v); }
    void patchU32(std::size_t at, std::uint32_t v) { patch(at, v); }
    void patchU64(std::size_t at, std::uint64_t v) { patch(at, v); }
    void patchBytes(std::size_t at, std::span<const std::uint8_t> b) {
        if (at > data_.size() || data_.size() - at < b.size())
            throw std::out_of_range("ByteWriter::patchBytes");
        std::copy(b.begin(), b.end(), data_.begin() + static_cast<std::ptrdiff_t>(at));
    }

private:
    template <typename T>
    void put(T v) {
        const std::size_t at = data_.size();
        data_.resize(at + sizeof(T));
        StoreLE<T>(data_.data() + at, v);
    }
    template <typename T>
    void patch(std::size_t at, T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            data_.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    }

    ByteString data_;
};

// Little-endian loads and stores on raw memory the caller has bounds-checked
// (hot loops that checked a whole record once).
// On a little-endian machine these are single unaligned moves: compilers do
// not reliably merge the byte-by-byte form (at -O3 it may be vectorised
// instead), which costs the hot loops a third of their speed.
template <typename T>
inline T LoadLE(const std::uint8_t* p) {
    T value;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, p, sizeof(T));
    } else {
        value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    }
    return value;
}
template <typename T>
inline void StoreLE(std::uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof(T));
    } else {
        for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline std::uint16_t LoadLE16(const std::uint8_t* p) { return LoadLE<std::uint16_t>(p); }
inline std::uint32_t LoadLE32(const std::uint8_t* p) { return LoadLE<std::uint32_t>(p); }
inline std::uint64_t LoadLE64(const std::uint8_t* p) { return LoadLE<std::uint64_t>(p); }
inline void StoreLE16(std::uint8_t* p, std::uint16_t v) { StoreLE(p, v); }
inline void StoreLE32(std::uint8_t* p, std::uint32_t v) { StoreLE(p, v); }
inline void StoreLE64(std::uint8_t* p, std::uint64_t v) { StoreLE(p, v); }

// Bounded forms on a span: a field that does not lie wholly inside the span
// gives nothing (load) or false (store) and touches no memory.
template <typename T>
inline std::optional<T> LoadLE(std::span<const std::uint8_t> data, std::size_t at) {
    if (at > data.size() || data.size() - at < sizeof(T)) return std::nullopt;
    return LoadLE<T>(data.data() + at);
}
template <typename T>
inline bool StoreLE(std::span<std::uint8_t> data, std::size_t at, T v) {
    if (at > data.size() || data.size() - at < sizeof(T)) return false;
    StoreLE<T>(data.data() + at, v);
    return true;
}

}  // namespace vorna
