// TNameDictionary: the debug data writer's table of the names it has already
// given a form in the names section, and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The name dictionary of the writer: which names already have a form in the
// names section, and where.  Names compare ignoring letter case (FoldCase in
// NameEncoding.h); the first-added spelling keeps its offset.  An open-address
// hash table over the case-folded names.  A name given as 8-bit MAP text
// (Windows-1252, one code unit per byte) is kept as a view of that text, which
// must outlive the dictionary, so a million distinct names copy nothing;
// other names are copied, folded, into a chunked store.
class TNameDictionary {
public:
    TNameDictionary();

    // The stored offset of the name; when absent, the name is added with
    // `newOffset`, which is returned, and `added` is set.
    std::uint32_t FindOrAdd(std::u16string_view name, std::uint32_t newOffset, bool& added);
    std::uint32_t FindOrAddAnsi(std::string_view name, std::uint32_t newOffset, bool& added);
    // The same in two steps, for names known ahead of their turn: their hash
    // (HashOfAnsi) and Prefetch start fetching the table memory the lookup
    // needs, FindOrAddAnsi with that hash later does it.
    static std::uint32_t HashOfAnsi(std::string_view name);
    void Prefetch(std::uint32_t hash) const;
    std::uint32_t FindOrAddAnsi(std::string_view name, std::uint32_t hash, std::uint32_t newOffset,
                                bool& added);
    std::size_t Count() const { return entries_.size(); }
    // Room for up to `names` entries without moving them (room never used
    // costs address space, not memory), and a table that takes `likelyNames`
    // without growing (more still fit; the table then grows as it fills).
    void ReserveEntries(std::size_t names, std::size_t likelyNames);

private:
    struct Entry {
        const void* key;       // folded char16_t text, or the caller's 8-bit text
        std::uint32_t length;  // top bit set for 8-bit text
        std::uint32_t offset;
    };
    struct Slot {
        std::uint32_t hash;
        std::uint32_t index;  // entry index + 1, 0 for a free slot
    };
    static constexpr std::uint32_t kAnsiKey = 0x80000000u;

    template <typename Equal>
    std::uint32_t Lookup(std::uint32_t hash, Equal&& equal, std::size_t& slot) const;
    std::uint32_t Insert(std::size_t slot, std::uint32_t hash, Entry entry);
    void Rehash(std::size_t slotCount);

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<char16_t[]>> chunks_;  // store of copied keys
    char16_t* chunkPos_ = nullptr;
    std::size_t chunkFree_ = 0;
    std::u16string folded_;  // scratch for the name being looked up
};

// Raises Exception "Too many names for the debug data": the names or their
// offsets no longer fit the format's 32-bit fields.
[[noreturn]] void RaiseTooManyNames();

}  // namespace vorna
