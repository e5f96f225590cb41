// Writing CodeView symbol and type records: a 16-bit length (of what
// follows it), a 16-bit kind, the fields, padding to 4 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/ByteIO.h"
#include "platform/Errors.h"

namespace vorna::pdb {

// A zero-ended name.
inline void PutName(ByteWriter& out, std::string_view name) {
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    out.u8(0);
}

// A record starts with its length (the bytes after the length) and kind.
constexpr std::size_t kRecordHeader = 4;

// The bytes of a record: its length and kind, `fields`, `tail`, the padding.
inline std::size_t RecordSize(std::size_t fields, std::size_t tail = 0) {
    const std::size_t size = (kRecordHeader + fields + tail + 3) & ~std::size_t{3};
    if (size - 2 > 0xFFFF) throw Exception("A PDB record would be longer than 65535 bytes.");
    return size;
}
// The same with a name, zero-ended, after the fields.
inline std::size_t NamedRecordSize(std::size_t fields, std::string_view name) {
    return RecordSize(fields, name.size() + 1);
}

// A record, whole (a PDB of a large MAP has millions): its length and kind,
// `fields` zero bytes for the caller to fill (the pointer returned), `tail`
// more bytes, the padding.
inline std::uint8_t* PutRecord(ByteWriter& out, std::uint16_t kind, std::size_t fields,
                               std::size_t tail = 0) {
    const std::size_t size = RecordSize(fields, tail);
    std::uint8_t* at = out.extend(size);
    StoreLE16(at, static_cast<std::uint16_t>(size - 2));
    StoreLE16(at + 2, kind);
    return at + kRecordHeader;
}
// The same with a name, zero-ended, after the fields.
inline std::uint8_t* PutNamedRecord(ByteWriter& out, std::uint16_t kind, std::size_t fields,
                                    std::string_view name) {
    std::uint8_t* at = PutRecord(out, kind, fields, name.size() + 1);
    if (!name.empty()) std::memcpy(at + fields, name.data(), name.size());
    return at;
}

// Names longer than a record can hold are cut (a MAP can hold anything).
inline std::string_view RecordName(std::string_view name) {
    return name.substr(0, std::min<std::size_t>(name.size(), 0xFE00));
}

}  // namespace vorna::pdb
