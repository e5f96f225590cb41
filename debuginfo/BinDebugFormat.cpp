// Header, value coding and checksum of the debug data; see BinDebugFormat.h.
#include "BinDebugFormat.h"

#include <algorithm>

#include "CodePage.h"
#include "Errors.h"
#include "FileMapping.h"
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

namespace {

// FoldCase of every Windows-1252 byte as text.
struct AnsiFoldTable {
    char16_t folded[256];
    AnsiFoldTable() {
        for (int b = 0; b < 256; ++b) folded[b] = FoldCase(AnsiCharToUnicode(static_cast<unsigned char>(b)));
    }
};
const AnsiFoldTable& AnsiFold() {
    static const AnsiFoldTable table;
    return table;
}

// The hash of a folded name: its code units taken four at a time into one
// 64-bit word, each word mixed in with one multiplication.
class FoldedHash {
public:
    void Add(char16_t c) {
        word_ |= std::uint64_t{c} << shift_;
        shift_ += 16;
        if (shift_ == 64) Flush();
    }
    std::uint32_t Finish() {
        if (shift_ != 0) Flush();
        h_ ^= h_ >> 29;
        return static_cast<std::uint32_t>(h_ ^ (h_ >> 32));
    }

private:
    void Flush() {
        h_ = (h_ ^ word_) * 0x9E3779B97F4A7C15ull;
        h_ ^= h_ >> 32;
        word_ = 0;
        shift_ = 0;
    }
    std::uint64_t h_ = 0xcbf29ce484222325ull;
    std::uint64_t word_ = 0;
    unsigned shift_ = 0;
};

constexpr std::size_t kChunkChars = 1 << 16;

[[noreturn]] void RaiseTooManyNames() { throw Exception("Too many names for the debug data"); }

}  // namespace

TNameDictionary::TNameDictionary() { slots_.assign(1024, Slot{0, 0}); }

template <typename Equal>
std::uint32_t TNameDictionary::Lookup(std::uint32_t hash, Equal&& equal, std::size_t& slot) const {
    const std::size_t mask = slots_.size() - 1;
    slot = hash & mask;
    for (;;) {
        const Slot& s = slots_[slot];
        if (s.index == 0) return 0;
        if (s.hash == hash && equal(entries_[s.index - 1])) return s.index;
        slot = (slot + 1) & mask;
    }
}

std::uint32_t TNameDictionary::Insert(std::size_t slot, std::uint32_t hash, Entry entry) {
    if (entries_.size() >= 0x7FFFFFFEu) RaiseTooManyNames();
    entries_.push_back(entry);
    slots_[slot] = Slot{hash, static_cast<std::uint32_t>(entries_.size())};
    if (entries_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
    return entry.offset;
}

std::uint32_t TNameDictionary::FindOrAdd(std::u16string_view name, std::uint32_t newOffset, bool& added) {
    added = false;
    if (name.size() >= kAnsiKey) RaiseTooManyNames();
    folded_.resize(name.size());
    FoldedHash h;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = FoldCase(name[i]);
        folded_[i] = c;
        h.Add(c);
    }
    const std::uint32_t hash = h.Finish();
    const auto& fold = AnsiFold().folded;
    const auto equal = [&](const Entry& e) {
        if ((e.length & ~kAnsiKey) != folded_.size()) return false;
        if (e.length & kAnsiKey) {
            const auto* k = static_cast<const unsigned char*>(e.key);
            for (std::size_t i = 0; i < folded_.size(); ++i)
                if (fold[k[i]] != folded_[i]) return false;
            return true;
        }
        return std::equal(folded_.begin(), folded_.end(), static_cast<const char16_t*>(e.key));
    };
    std::size_t slot;
    if (const std::uint32_t index = Lookup(hash, equal, slot)) return entries_[index - 1].offset;
    // Keep a folded copy: the caller's text need not stay.
    const std::size_t size = folded_.size();
    char16_t* key;
    if (size > kChunkChars) {
        chunks_.push_back(std::make_unique<char16_t[]>(size));
        key = chunks_.back().get();
    } else {
        if (chunkFree_ < size || chunkPos_ == nullptr) {
            chunks_.push_back(std::make_unique<char16_t[]>(kChunkChars));
            chunkPos_ = chunks_.back().get();
            chunkFree_ = kChunkChars;
        }
        key = chunkPos_;
        chunkPos_ += size;
        chunkFree_ -= size;
    }
    std::copy(folded_.begin(), folded_.end(), key);
    added = true;
    return Insert(slot, hash, Entry{key, static_cast<std::uint32_t>(folded_.size()), newOffset});
}

std::uint32_t TNameDictionary::FindOrAddAnsi(std::string_view name, std::uint32_t newOffset, bool& added) {
    added = false;
    if (name.size() >= kAnsiKey) RaiseTooManyNames();
    const auto& fold = AnsiFold().folded;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    FoldedHash h;
    for (std::size_t i = 0; i < name.size(); ++i) h.Add(fold[bytes[i]]);
    const std::uint32_t hash = h.Finish();
    const auto equal = [&](const Entry& e) {
        if ((e.length & ~kAnsiKey) != name.size()) return false;
        if (e.length & kAnsiKey) {
            const auto* k = static_cast<const unsigned char*>(e.key);
            if (std::memcmp(k, bytes, name.size()) == 0) return true;
            for (std::size_t i = 0; i < name.size(); ++i)
                if (fold[k[i]] != fold[bytes[i]]) return false;
            return true;
        }
        const auto* k = static_cast<const char16_t*>(e.key);
        for (std::size_t i = 0; i < name.size(); ++i)
            if (k[i] != fold[bytes[i]]) return false;
        return true;
    };
    std::size_t slot;
    if (const std::uint32_t index = Lookup(hash, equal, slot)) return entries_[index - 1].offset;
    added = true;
    return Insert(slot, hash, Entry{name.data(), static_cast<std::uint32_t>(name.size()) | kAnsiKey, newOffset});
}

void TNameDictionary::ReserveEntries(std::size_t names) {
    entries_.reserve(names);
    AdviseHugePages(entries_.data(), entries_.capacity() * sizeof(Entry));
}

void TNameDictionary::Rehash(std::size_t slotCount) {
    std::vector<Slot> old;
    old.reserve(slotCount);
    AdviseHugePages(old.data(), slotCount * sizeof(Slot));
    old.resize(slotCount, Slot{0, 0});
    old.swap(slots_);
    const std::size_t mask = slotCount - 1;
    for (const Slot& s : old) {
        if (s.index == 0) continue;
        std::size_t slot = s.hash & mask;
        while (slots_[slot].index != 0) slot = (slot + 1) & mask;
        slots_[slot] = s;
    }
}

TDebugDataWriter::TDebugDataWriter() {
    // Room for the header; its real bytes are written by Finish.
    data_.resize(kDebugHeaderSize, 0);
}

void TDebugDataWriter::ReserveTables(std::size_t units, std::size_t sources, std::size_t procs,
                                     std::size_t lines) {
    // Capacity that is never written costs address space, not memory.
    data_.reserve(kDebugHeaderSize + 4 * 5 + 10 * (units + sources + lines) + 15 * procs);
    AdviseHugePages(data_.data(), data_.capacity());
    // A guess for the names (most are short and packed); beyond it the
    // names buffer grows as usual.
    names_.reserve(16 * (units + sources) + 32 * procs);
    AdviseHugePages(names_.data(), names_.capacity());
    // At most one name per unit and source entry and two per procedure.
    dictionary_.ReserveEntries(1 + units + sources + 2 * procs);
}

std::uint32_t TDebugDataWriter::NextNameOffset() const {
    if (names_.size() >= 0xFFFFFFFFu) RaiseTooManyNames();
    return static_cast<std::uint32_t>(names_.size());
}

std::uint32_t TDebugDataWriter::AddName(std::u16string_view name) {
    if (name.empty()) return 0;
    bool added;
    const std::uint32_t stored = dictionary_.FindOrAdd(name, NextNameOffset(), added);
    if (added) AppendPackedName(name, names_);
    return stored + 1;
}

std::uint32_t TDebugDataWriter::AddAnsiName(std::string_view name) {
    if (name.empty()) return 0;
    bool added;
    const std::uint32_t stored = dictionary_.FindOrAddAnsi(name, NextNameOffset(), added);
    if (added && !AppendPackedAsciiName(name, names_)) {
        decoded_.resize(name.size());
        for (std::size_t i = 0; i < name.size(); ++i)
            decoded_[i] = AnsiCharToUnicode(static_cast<unsigned char>(name[i]));
        AppendPackedName(decoded_, names_);
    }
    return stored + 1;
}

void TDebugDataWriter::BeginTable() {
    const auto here = static_cast<std::uint32_t>(data_.size());
    switch (tables_++) {
        case 0: header_.UnitsStart = here; break;
        case 1: header_.SourcesStart = here; break;
        case 2: header_.ProcsStart = here; break;
        default: header_.LinesStart = here; break;
    }
    running_[0] = running_[1] = running_[2] = 0;
}

ByteString TDebugDataWriter::Finish() {
    if (data_.size() + names_.size() + 3 > 0xFFFFFFFFu) RaiseTooManyNames();
    header_.NamesStart = static_cast<std::uint32_t>(data_.size());
    data_.reserve(data_.size() + names_.size() + 3);
    data_.insert(data_.end(), names_.begin(), names_.end());
    ByteString().swap(names_);
    while (data_.size() % 4 != 0) data_.push_back(0);
    header_.DataSum = 0;
    header_.DataSumSet = 0;
    WriteDebugHeader(header_, data_.data());
    return std::move(data_);
}

}  // namespace vorna
