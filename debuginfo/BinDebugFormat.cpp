// Header, value coding and checksum of the debug data; see BinDebugFormat.h.
#include "debuginfo/BinDebugFormat.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"
#include "debuginfo/NameEncoding.h"

namespace vorna {

// Lays out the debug data block and tests it again on reading. TDebugDataWriter gathers tables and
// names in two separate buffers, and Finish joins them, pads the block and writes the header over
// the room kept at the front. StampChecksum is a separate step that must come after Finish, since
// later changes to the block would break the sum. On the reading side CheckDebugData runs the
// size, header and checksum tests in an order where each can rely on the one before.
void WriteDebugHeader(const TDebugDataHeader& header, std::uint8_t* out) {
    using L = DebugHeaderLayout;
    StoreLE32(out + L::kMagic, header.Magic);
    out[L::kFormatVersion] = header.FormatVersion;
    StoreLE32(out + L::kUnitsStart, header.UnitsStart);
    StoreLE32(out + L::kSourcesStart, header.SourcesStart);
    StoreLE32(out + L::kProcsStart, header.ProcsStart);
    StoreLE32(out + L::kLinesStart, header.LinesStart);
    StoreLE32(out + L::kNamesStart, header.NamesStart);
    StoreLE32(out + L::kModuleNameRef, header.ModuleNameRef);
    StoreLE32(out + L::kDataSum, header.DataSum);
    out[L::kDataSumSet] = header.DataSumSet;
}

std::optional<TDebugDataHeader> ReadDebugHeader(std::span<const std::uint8_t> data) {
    using L = DebugHeaderLayout;
    ByteReader header(data.first(std::min(data.size(), L::kSize)));
    // A read past the end yields 0 for the moment; the single ok() test after the last field then
    // rejects the whole header.
    auto u32At = [&header](std::size_t offset) {
        header.seek(offset);
        return header.u32().value_or(0);
    };
    auto u8At = [&header](std::size_t offset) {
        header.seek(offset);
        return header.u8().value_or(0);
    };
    TDebugDataHeader h;
    h.Magic = u32At(L::kMagic);
    h.FormatVersion = u8At(L::kFormatVersion);
    h.UnitsStart = u32At(L::kUnitsStart);
    h.SourcesStart = u32At(L::kSourcesStart);
    h.ProcsStart = u32At(L::kProcsStart);
    h.LinesStart = u32At(L::kLinesStart);
    h.NamesStart = u32At(L::kNamesStart);
    h.ModuleNameRef = u32At(L::kModuleNameRef);
    h.DataSum = u32At(L::kDataSum);
    h.DataSumSet = u8At(L::kDataSumSet);
    if (!header.ok()) return std::nullopt;  // fewer bytes than a header
    return h;
}

// Addition mod 2^32 gives the same result in any grouping, so the lanes can be joined at the end.
// With 23 bytes, the first loop takes 16, the second takes 4, and the last 3 go through the
// zero-filled tail.
std::uint32_t WordSum(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    const std::size_t whole = n & ~std::size_t{3};
    // Four lanes so the adds do not wait on each other.
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = 0;
    for (; i + 16 <= whole; i += 16) {
        s0 += LoadLE32(p + i);
        s1 += LoadLE32(p + i + 4);
        s2 += LoadLE32(p + i + 8);
        s3 += LoadLE32(p + i + 12);
    }
    for (; i < whole; i += 4) s0 += LoadLE32(p + i);
    std::uint8_t tail[4] = {};
    std::copy(p + whole, p + n, tail);
    return s0 + s1 + s2 + s3 + LoadLE32(tail);
}

bool StampChecksum(std::span<std::uint8_t> data) {
    if (data.size() < kDebugHeaderSize) return false;
    // The old sum must be cleared and the flag set before summing, because WordSum covers both
    // fields.
    StoreLE32(data.data() + kDebugDataSumOffset, 0);
    data[kDebugDataSumSetOffset] = 1;
    StoreLE32(data.data() + kDebugDataSumOffset, WordSum(data));
    return true;
}

bool ChecksumHolds(std::span<const std::uint8_t> data) {
    if (data.size() < kDebugHeaderSize) return false;
    const std::uint32_t stored = LoadLE32(data.data() + kDebugDataSumOffset);
    // Offset 29 is one byte into a word, so a stored 0x11223344 adds 0x22334400 to one word and
    // 0x11 to the next, together 0x22334411. If the sum holds, that is what remains here, and
    // rotating it right by 8 gives the stored value back.
    const std::uint32_t rest = WordSum(data) - stored;
    const std::uint32_t rotated = (rest >> 8) | (rest << 24);
    return rotated == stored;
}

const char* DebugDataCheckName(DebugDataCheck check) {
    switch (check) {
        case DebugDataCheck::None:
            return "";
        case DebugDataCheck::Size:
            return "size";
        case DebugDataCheck::Signature:
            return "signature";
        case DebugDataCheck::Version:
            return "version";
        case DebugDataCheck::Checksum:
            return "checksum";
    }
    return "";
}

DebugDataCheck CheckDebugData(std::span<const std::uint8_t> data) {
    // The smallest size that passes is 36, so the header read and the checksum test below have all
    // their bytes.
    if (data.data() == nullptr || data.size() <= kDebugHeaderSize || data.size() % 4 != 0)
        return DebugDataCheck::Size;
    const std::optional<TDebugDataHeader> header = ReadDebugHeader(data);
    if (!header || header->Magic != kDebugMagic) return DebugDataCheck::Signature;
    if (header->FormatVersion != kDebugFormatVersion) return DebugDataCheck::Version;
    // Data with a zero flag, as Finish leaves it, passes without a sum.
    if (header->DataSumSet != 0 && !ChecksumHolds(data)) return DebugDataCheck::Checksum;
    return DebugDataCheck::None;
}

TDebugDataWriter::TDebugDataWriter() {
    // Room for the header; its real bytes are written by Finish.
    data_.resize(kDebugHeaderSize, 0);
}

void TDebugDataWriter::ReserveTables(std::size_t units, std::size_t sources, std::size_t procs,
                                     std::size_t lines) {
    // Capacity that is never written costs address space, not memory.
    // Room for the names, generous (most are short and packed: 18 bytes a
    // procedure in real MAP files, 37 in the benchmarks' large ones): beyond
    // it the names buffer grows as usual, copied into fresh memory.
    const std::size_t namesRoom = 16 * (units + sources) + 48 * procs;
    ReserveWithHugePages(names_, namesRoom);
    // The tables, and the names that Finish appends to them: within this
    // room the tables are never copied.
    ReserveWithHugePages(
        data_, kDebugHeaderSize + 4 * 5 + 10 * (units + sources + lines) + 15 * procs + namesRoom + 3);
    // At most one name per unit and source entry and two per procedure;
    // likely one per procedure, most first parts (the unit) being shared.
    dictionary_.ReserveEntries(1 + units + sources + 2 * procs, 1 + units + sources + procs);
}

// A reference is the offset plus 1, so offset 0xFFFFFFFF would wrap to 0, the reference of the
// empty name.
std::uint32_t TDebugDataWriter::NextNameOffset() const {
    if (names_.size() >= 0xFFFFFFFFu) RaiseTooManyNames();
    return static_cast<std::uint32_t>(names_.size());
}

std::uint32_t TDebugDataWriter::AddName(std::u16string_view name) {
    if (name.empty()) return 0;
    bool added;
    // The dictionary is given the offset the name would get, so a new name must be appended before
    // any other. With 12 bytes of names present, a new name is stored at 12 and its reference is
    // 13.
    const std::uint32_t stored = dictionary_.FindOrAdd(name, NextNameOffset(), added);
    if (added) AppendPackedName(name, names_);
    return stored + 1;
}

std::uint32_t TDebugDataWriter::AddAnsiName(std::string_view name) {
    return AddAnsiName(name, TNameDictionary::HashOfAnsi(name));
}

// Adds nothing, so names may be prepared in any order; their place in the names section follows
// the AddAnsiName calls.
std::uint32_t TDebugDataWriter::PrepareAnsiName(std::string_view name) const {
    const std::uint32_t hash = TNameDictionary::HashOfAnsi(name);
    dictionary_.Prefetch(hash);
    return hash;
}

// The hash must be HashOfAnsi of this same name, as PrepareAnsiName returns it.
std::uint32_t TDebugDataWriter::AddAnsiName(std::string_view name, std::uint32_t hash) {
    if (name.empty()) return 0;
    bool added;
    const std::uint32_t stored = dictionary_.FindOrAddAnsi(name, hash, NextNameOffset(), added);
    // A name the ASCII packer declines is widened character by character into the reused scratch
    // string and packed as UTF-16.
    if (added && !AppendPackedAsciiName(name, names_)) {
        decoded_.resize(name.size());
        for (std::size_t i = 0; i < name.size(); ++i)
            decoded_[i] = AnsiCharToUnicode(static_cast<unsigned char>(name[i]));
        AppendPackedName(decoded_, names_);
    }
    return stored + 1;
}

void TDebugDataWriter::BeginTable() {
    // The call count picks the table, so even an empty table must be opened in its turn. The index
    // stops at the last kind, keeping it inside the array.
    const DebugTableKind table =
        kDebugTableKinds[std::min<std::size_t>(tables_++, kDebugTableKinds.size() - 1)];
    header_.*ShapeOf(table).start = static_cast<std::uint32_t>(data_.size());
    running_[0] = running_[1] = running_[2] = 0;
}

ByteString TDebugDataWriter::Finish() {
    // The tables lie before the names, so this one limit also covers the 32-bit table offsets
    // taken in BeginTable.
    if (data_.size() + names_.size() + 3 > 0xFFFFFFFFu) RaiseTooManyNames();
    header_.NamesStart = static_cast<std::uint32_t>(data_.size());
    data_.reserve(data_.size() + names_.size() + 3);
    data_.insert(data_.end(), names_.begin(), names_.end());
    // Swapping with an empty string releases the names' memory, which clear() need not do.
    ByteString().swap(names_);
    while (data_.size() % 4 != 0) data_.push_back(0);
    header_.DataSum = 0;
    header_.DataSumSet = 0;
    // Written last because the names' offset is known only once all tables are closed.
    WriteDebugHeader(header_, data_.data());
    // The buffer is moved out, so the writer cannot be used for a second block.
    return std::move(data_);
}

}  // namespace vorna
