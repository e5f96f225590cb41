// The writer's name dictionary; see NameDictionary.h.
#include "debuginfo/NameDictionary.h"

#include <algorithm>
#include <cstring>

#include "platform/ByteIO.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"
#include "debuginfo/NameEncoding.h"

namespace vorna {

namespace {

// FoldCase of every 8-bit byte as text, and whether the ASCII bytes are
// their own text (so that only "A"-"Z" fold, which HashAnsi then does four
// bytes at a time).
struct AnsiFoldTable {
    char16_t folded[256];
    bool asciiIsText = true;
    AnsiFoldTable() {
        for (int b = 0; b < 256; ++b) folded[b] = FoldCase(AnsiCharToUnicode(static_cast<unsigned char>(b)));
        for (int b = 0; b < 0x80; ++b)
            if (AnsiCharToUnicode(static_cast<unsigned char>(b)) != b) asciiIsText = false;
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
    // Four code units at once, the first in the low bits: the same as four
    // Add calls when a word has just been flushed.
    void AddFour(std::uint64_t units) {
        word_ = units;
        Flush();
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

// The hash of 8-bit text as FoldedHash gives it for the text's folded code
// units.  Eight ASCII bytes are folded together ("A"-"Z" gain bit 5) and
// spread to two words of four 16-bit units; other groups of eight bytes go
// through the table.
std::uint32_t HashAnsi(const unsigned char* bytes, std::size_t n, const AnsiFoldTable& table) {
    FoldedHash h;
    std::size_t i = 0;
    const auto spread = [](std::uint64_t four) {  // four bytes to four 16-bit units
        four = (four | (four << 16)) & 0x0000FFFF0000FFFFull;
        return (four | (four << 8)) & 0x00FF00FF00FF00FFull;
    };
    if (table.asciiIsText) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t eight = LoadLE64(bytes + i);
            if (eight & 0x8080808080808080ull) {
                for (std::size_t k = i; k < i + 8; ++k) h.Add(table.folded[bytes[k]]);
                continue;
            }
            // 7-bit bytes: the sums carry into no other byte.
            const std::uint64_t upper =
                (eight + 0x3F3F3F3F3F3F3F3Full) & ~(eight + 0x2525252525252525ull) & 0x8080808080808080ull;
            eight |= upper >> 2;
            h.AddFour(spread(eight & 0xFFFFFFFFu));
            h.AddFour(spread(eight >> 32));
        }
    }
    for (; i < n; ++i) h.Add(table.folded[bytes[i]]);
    return h.Finish();
}

constexpr std::size_t kChunkChars = 1 << 16;

}  // namespace

void RaiseTooManyNames() { throw Exception("Too many names for the debug data"); }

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

std::uint32_t TNameDictionary::HashOfAnsi(std::string_view name) {
    return HashAnsi(reinterpret_cast<const unsigned char*>(name.data()), name.size(), AnsiFold());
}

void TNameDictionary::Prefetch(std::uint32_t hash) const {
    __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
}

std::uint32_t TNameDictionary::FindOrAddAnsi(std::string_view name, std::uint32_t newOffset, bool& added) {
    return FindOrAddAnsi(name, HashOfAnsi(name), newOffset, added);
}

std::uint32_t TNameDictionary::FindOrAddAnsi(std::string_view name, std::uint32_t hash,
                                             std::uint32_t newOffset, bool& added) {
    added = false;
    if (name.size() >= kAnsiKey) RaiseTooManyNames();
    const auto& fold = AnsiFold().folded;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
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
    return Insert(slot, hash,
                  Entry{name.data(), static_cast<std::uint32_t>(name.size()) | kAnsiKey, newOffset});
}

void TNameDictionary::ReserveEntries(std::size_t names, std::size_t likelyNames) {
    ReserveWithHugePages(entries_, names);
    // The table is at most half full: the slots for the likely count at once
    // spare the rehashes (and their fresh blocks) of growing to it.
    std::size_t slotCount = slots_.size();
    while (slotCount < 2 * likelyNames) slotCount *= 2;
    if (slotCount > slots_.size()) Rehash(slotCount);
}

void TNameDictionary::Rehash(std::size_t slotCount) {
    std::vector<Slot> old;
    ReserveWithHugePages(old, slotCount);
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

}  // namespace vorna
