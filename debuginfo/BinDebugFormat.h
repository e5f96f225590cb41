// The JDBG debug data: layout, number coding and checksum.
//
// Layout, one contiguous block, no gaps:
//   header (34 bytes: DebugHeaderLayout below)
//   units    : (address, unit name ref)...                end marker
//   sources  : (address of a block's first line, file name ref)... end marker
//   procedures: (address, first name part ref, second part ref)... end marker
//   lines    : (address, line number)...                  end marker
//   names    : the encoded names back to back (NameEncoding.h)
//   0-3 zero bytes so that the size is a multiple of 4.
//
// Numbers in the four tables are unsigned 32-bit values in 1-5 bytes, 7 bits
// per byte, low group first, bit 7 set on every byte but the last.  Each column
// stores the difference (mod 2^32) from the same column of the previous entry
// of its table (0 before the first), so ascending addresses stay small.  A
// table ends where the first value of an entry is 0x7FFFFFFF (FF FF FF FF 07);
// that marker is a plain value, not a difference.
//
// A name reference is 1 + the offset of the name's form in the names section;
// 0 is the empty name.
//
// Addresses are relative: offsets into the MAP file's first code segment
// class, which the Pascal linker places at RVA 0x1000 (kRelativeAddressOrigin),
// so an entry at relative address R lies at RVA R + 0x1000.
//
// Checksum: with the checksum field zeroed and the flag set to 1, the sum mod
// 2^32 of all little-endian 32-bit words of the block.  The field sits at the
// unaligned offset 29, so storing it adds it rotated left by 8 to the word
// sum: a reader takes the word sum of the stored block, subtracts the field,
// rotates right by 8 and compares with the field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteIO.h"
#include "debuginfo/NameDictionary.h"

namespace vorna {

// The RVA the data's relative addresses count from.
inline constexpr std::uint32_t kRelativeAddressOrigin = 0x1000;

// The header, described once: each field's offset in the block (packed,
// little-endian; 32-bit fields unless marked).  Written and read only
// through these names.
struct DebugHeaderLayout {
    static constexpr std::size_t kMagic = 0;          // "JDBG"
    static constexpr std::size_t kFormatVersion = 4;  // 8-bit
    static constexpr std::size_t kUnitsStart = 5;     // the four tables' offsets
    static constexpr std::size_t kSourcesStart = 9;
    static constexpr std::size_t kProcsStart = 13;
    static constexpr std::size_t kLinesStart = 17;
    static constexpr std::size_t kNamesStart = 21;
    static constexpr std::size_t kModuleNameRef = 25;  // a plain name reference
    static constexpr std::size_t kDataSum = 29;
    static constexpr std::size_t kDataSumSet = 33;  // 8-bit, non-zero = stamped
    static constexpr std::size_t kSize = 34;
};

constexpr std::size_t kDebugHeaderSize = DebugHeaderLayout::kSize;
constexpr std::uint32_t kDebugMagic = 0x4742444A;  // "JDBG" read little-endian
constexpr std::uint8_t kDebugFormatVersion = 1;
constexpr std::uint32_t kDebugEndMarker = 0x7FFFFFFF;
constexpr std::size_t kDebugDataSumOffset = DebugHeaderLayout::kDataSum;
constexpr std::size_t kDebugDataSumSetOffset = DebugHeaderLayout::kDataSumSet;

struct TDebugDataHeader {
    std::uint32_t Magic = kDebugMagic;
    std::uint8_t FormatVersion = kDebugFormatVersion;
    std::uint32_t UnitsStart = 0;
    std::uint32_t SourcesStart = 0;
    std::uint32_t ProcsStart = 0;
    std::uint32_t LinesStart = 0;
    std::uint32_t NamesStart = 0;
    std::uint32_t ModuleNameRef = 0;
    std::uint32_t DataSum = 0;
    std::uint8_t DataSumSet = 0;
};

// The four tables, in the order they follow the header; the writer opens
// them in this order and the reader finds them by it.
enum class DebugTableKind { Units, Sources, Procedures, Lines };
inline constexpr std::array<DebugTableKind, 4> kDebugTableKinds = {
    DebugTableKind::Units, DebugTableKind::Sources, DebugTableKind::Procedures, DebugTableKind::Lines};

// A table's place in the header and the number of values of each entry
// (address first).
struct DebugTableShape {
    std::uint32_t TDebugDataHeader::*start;  // the header field holding the table's offset
    int columns;
};
constexpr DebugTableShape ShapeOf(DebugTableKind table) {
    switch (table) {
        case DebugTableKind::Units:
            return {&TDebugDataHeader::UnitsStart, 2};  // address, unit name
        case DebugTableKind::Sources:
            return {&TDebugDataHeader::SourcesStart, 2};  // address, file name
        case DebugTableKind::Procedures:
            return {&TDebugDataHeader::ProcsStart, 3};  // address, two name parts
        case DebugTableKind::Lines:
            break;
    }
    return {&TDebugDataHeader::LinesStart, 2};  // address, line number
}

// Writes the 34 header bytes at `out` (which must hold 34 bytes).
void WriteDebugHeader(const TDebugDataHeader& header, std::uint8_t* out);
// Reads the header fields; nothing when fewer than 34 bytes are given.
std::optional<TDebugDataHeader> ReadDebugHeader(std::span<const std::uint8_t> data);

// The value coding of a 32-bit number written at `out` (room for 5 bytes
// needed); returns the number of bytes written.
inline std::size_t EncodeValue(std::uint32_t value, std::uint8_t* out) {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<std::uint8_t>(value);
    return n;
}

// Appends one value in the value coding.  The data is built in a byte string
// whose capacity the writer reserves ahead, so appending stays in place.
inline void PutValue(ByteString& out, std::uint32_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// Appends the difference of `value` from the column's running value, then
// makes `value` the running value.
inline void PutDelta(ByteString& out, std::uint32_t value, std::uint32_t& running) {
    PutValue(out, value - running);
    running = value;
}

// Decodes one value at `pos` inside `data` and moves `pos` past it.  Bits
// beyond bit 31 are dropped.  False (value and pos as far as read) when the
// data ends before a byte with bit 7 clear.
inline bool DecodeValue(std::span<const std::uint8_t> data, std::size_t& pos, std::uint32_t& value) {
    std::uint32_t result = 0;
    unsigned shift = 0;
    while (pos < data.size()) {
        const std::uint8_t b = data[pos++];
        if (shift < 32) {
            result |= static_cast<std::uint32_t>(b & 0x7F) << shift;
            shift += 7;
        }
        if ((b & 0x80) == 0) {
            value = result;
            return true;
        }
    }
    value = result;
    return false;
}

// Sum mod 2^32 of the little-endian 32-bit words of `data` (a trailing part
// word counts with its missing high bytes as 0).
std::uint32_t WordSum(std::span<const std::uint8_t> data);

// The reader's validity tests, in the order it applies them.
enum class DebugDataCheck {
    None,       // every test passed
    Size,       // 34 bytes or fewer, or not a multiple of 4
    Signature,  // first four bytes are not "JDBG"
    Version,    // format version is not 1
    Checksum,   // stamped checksum does not hold
};

// "size", "signature", "version", "checksum"; "" for None.
const char* DebugDataCheckName(DebugDataCheck check);

// The first validity test the data fail, or None: the size (more than the
// header, a multiple of 4), the signature, the format version, and the
// checksum when the checksum-set flag is non-zero.
DebugDataCheck CheckDebugData(std::span<const std::uint8_t> data);

// Stamps the checksum in place: false (nothing changed) when shorter than the
// header.
bool StampChecksum(std::span<std::uint8_t> data);
// The reader's checksum test on stamped data (header present).
bool ChecksumHolds(std::span<const std::uint8_t> data);

// Writes debug data section by section: the caller opens each of the four
// tables in order, puts its entries (columns as plain values, the writer takes
// the differences) and closes it; names are turned into references with
// AddName, in the order the names section should keep them.  Finish appends
// the names, the padding and the header; the checksum is left unstamped.
class TDebugDataWriter {
public:
    TDebugDataWriter();

    // Reserves room for tables of these sizes (entries of the largest
    // encoding), so the data grows in place.
    void ReserveTables(std::size_t units, std::size_t sources, std::size_t procs, std::size_t lines);

    // The name reference of a name: 0 for the empty name; a name met before
    // (ignoring letter case) gets its first reference; a new one is encoded
    // at the end of the names section.
    std::uint32_t AddName(std::u16string_view name);
    // The same for a name in 8-bit MAP text (Windows-1252); the bytes must
    // stay in place until Finish.
    std::uint32_t AddAnsiName(std::string_view name);
    // The same in two steps for names known ahead of their turn:
    // PrepareAnsiName (its result is the name's hash) starts fetching what
    // the lookup needs, AddAnsiName with that hash adds the name when its
    // turn comes.
    std::uint32_t PrepareAnsiName(std::string_view name) const;
    std::uint32_t AddAnsiName(std::string_view name, std::uint32_t hash);

    void SetModuleNameRef(std::uint32_t ref) { header_.ModuleNameRef = ref; }

    // Opens the next table (units, sources, procedures, lines in that order):
    // records its offset and sets the running values to 0.
    void BeginTable();
    void PutEntry(std::uint32_t addr, std::uint32_t value) {
        PutDelta(data_, addr, running_[0]);
        PutDelta(data_, value, running_[1]);
    }
    void PutEntry(std::uint32_t addr, std::uint32_t first, std::uint32_t second) {
        PutDelta(data_, addr, running_[0]);
        PutDelta(data_, first, running_[1]);
        PutDelta(data_, second, running_[2]);
    }
    // Closes the open table with the end marker.
    void EndTable() { PutValue(data_, kDebugEndMarker); }

    // The finished, unstamped data.
    ByteString Finish();

private:
    std::uint32_t NextNameOffset() const;

    ByteString data_;
    ByteString names_;
    TNameDictionary dictionary_;
    TDebugDataHeader header_;
    int tables_ = 0;
    std::uint32_t running_[3] = {0, 0, 0};
    std::u16string decoded_;  // scratch: an 8-bit name as text
};

}  // namespace vorna
