// Header, value coding and checksum of the debug data; see BinDebugFormat.h.
#include "BinDebugFormat.h"

#include <algorithm>

#include "Errors.h"
#include "NameEncoding.h"

namespace vorna {

void WriteDebugHeader(const TDebugDataHeader& header, std::uint8_t* out) {
    StoreLE32(out + 0, header.Magic);
    out[4] = header.FormatVersion;
    StoreLE32(out + 5, header.UnitsStart);
    StoreLE32(out + 9, header.SourcesStart);
    StoreLE32(out + 13, header.ProcsStart);
    StoreLE32(out + 17, header.LinesStart);
    StoreLE32(out + 21, header.NamesStart);
    StoreLE32(out + 25, header.ModuleNameRef);
    StoreLE32(out + 29, header.DataSum);
    out[33] = header.DataSumSet;
}

std::optional<TDebugDataHeader> ReadDebugHeader(std::span<const std::uint8_t> data) {
    if (data.size() < kDebugHeaderSize) return std::nullopt;
    const std::uint8_t* p = data.data();
    TDebugDataHeader h;
    h.Magic = LoadLE32(p + 0);
    h.FormatVersion = p[4];
    h.UnitsStart = LoadLE32(p + 5);
    h.SourcesStart = LoadLE32(p + 9);
    h.ProcsStart = LoadLE32(p + 13);
    h.LinesStart = LoadLE32(p + 17);
    h.NamesStart = LoadLE32(p + 21);
    h.ModuleNameRef = LoadLE32(p + 25);
    h.DataSum = LoadLE32(p + 29);
    h.DataSumSet = p[33];
    return h;
}

void PutValue(ByteString& out, std::uint32_t value) {
    std::uint8_t bytes[5];
    const std::size_t n = EncodeValue(value, bytes);
    out.insert(out.end(), bytes, bytes + n);
}

void PutDelta(ByteString& out, std::uint32_t value, std::uint32_t& running) {
    PutValue(out, value - running);
    running = value;
}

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
    std::uint32_t tail = 0;
    for (std::size_t k = whole; k < n; ++k) tail |= static_cast<std::uint32_t>(p[k]) << (8 * (k - whole));
    return s0 + s1 + s2 + s3 + tail;
}

bool StampChecksum(std::span<std::uint8_t> data) {
    if (data.size() < kDebugHeaderSize) return false;
    StoreLE32(data.data() + kDebugDataSumOffset, 0);
    data[kDebugDataSumSetOffset] = 1;
    StoreLE32(data.data() + kDebugDataSumOffset, WordSum(data));
    return true;
}

bool ChecksumHolds(std::span<const std::uint8_t> data) {
    if (data.size() < kDebugHeaderSize) return false;
    const std::uint32_t stored = LoadLE32(data.data() + kDebugDataSumOffset);
    const std::uint32_t rest = WordSum(data) - stored;
    const std::uint32_t rotated = (rest >> 8) | (rest << 24);
    return rotated == stored;
}

std::uint32_t TNameDictionary::FindOrAdd(std::u16string_view name, std::uint32_t newOffset, bool& added) {
    added = false;
    folded_.resize(name.size());
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = FoldCase(name[i]);
        folded_[i] = c;
        h = (h ^ c) * 0x100000001b3ull;
    }
    const auto hash = static_cast<std::uint32_t>(h ^ (h >> 32));
    if (slots_.empty()) Rehash(1024);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    for (;;) {
        const std::uint32_t index = slots_[slot];
        if (index == 0) break;
        const Entry& e = entries_[index - 1];
        if (e.hash == hash && e.keyLength == folded_.size() &&
            std::equal(folded_.begin(), folded_.end(), keys_.begin() + e.keyStart))
            return e.offset;
        slot = (slot + 1) & mask;
    }
    if (keys_.size() + folded_.size() > 0xFFFFFFFFu || entries_.size() >= 0x7FFFFFFFu)
        throw Exception("Too many names for the debug data");
    entries_.push_back(Entry{hash, static_cast<std::uint32_t>(keys_.size()),
                             static_cast<std::uint32_t>(folded_.size()), newOffset});
    keys_.insert(keys_.end(), folded_.begin(), folded_.end());
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    if (entries_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
    added = true;
    return newOffset;
}

void TNameDictionary::Rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    const std::size_t mask = slotCount - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = entries_[i].hash & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

TDebugDataWriter::TDebugDataWriter() {
    // Room for the header; its real bytes are written by Finish.
    std::memset(data_.Extend(kDebugHeaderSize), 0, kDebugHeaderSize);
    data_.Commit(kDebugHeaderSize);
}

std::uint32_t TDebugDataWriter::AddName(std::u16string_view name) {
    if (name.empty()) return 0;
    const std::size_t offset = names_.size();
    if (offset >= 0xFFFFFFFFu) throw Exception("Too many names for the debug data");
    bool added;
    const std::uint32_t stored = dictionary_.FindOrAdd(name, static_cast<std::uint32_t>(offset), added);
    if (added) AppendPackedName(name, names_);
    return stored + 1;
}

void TDebugDataWriter::BeginTable() {
    const auto here = static_cast<std::uint32_t>(data_.Size());
    switch (tables_++) {
        case 0: header_.UnitsStart = here; break;
        case 1: header_.SourcesStart = here; break;
        case 2: header_.ProcsStart = here; break;
        default: header_.LinesStart = here; break;
    }
    running_[0] = running_[1] = running_[2] = 0;
}

ByteString TDebugDataWriter::Finish() {
    header_.NamesStart = static_cast<std::uint32_t>(data_.Size());
    data_.PutBytes(names_);
    while (data_.Size() % 4 != 0) data_.PutByte(0);
    header_.DataSum = 0;
    header_.DataSumSet = 0;
    WriteDebugHeader(header_, data_.Data());
    ByteString names;
    names_.swap(names);
    return data_.Take();
}

}  // namespace vorna
