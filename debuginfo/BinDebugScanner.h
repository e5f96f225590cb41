// TBinDebugScanner: the reader of the JDBG debug data (BinDebugFormat.h).
//
// It works on a memory block that it neither copies nor owns; the block must
// outlive the reader.  Construction validates the block: present, longer than
// the 34-byte header, a multiple of 4 bytes, "JDBG", version 1, and, when the
// checksum-set flag is non-zero, a checksum that holds.
//
// Lookups take a relative address (code address - load address - 0x1000):
// - the unit is the last unit entry whose address is not above it;
// - procedures, lines and sources answer with the last entry not above the
//   address, but only when that entry is not below the unit's start, so an
//   address in a unit without entries of its own gets no answer.  (Uncached
//   procedure and line walks that run into the end marker answer without that
//   comparison; the cached arrays always compare.)
//
// The block is trusted only as far as the checks above go: every value, name
// and offset read is bounded by the block, so malformed data that passes the
// checksum gives odd answers but never a read outside it.  A table that runs
// into the end of the block ends there, a name reference outside the block is
// the empty name, and an escaped name that is not UTF-8 raises
// EUnexpectedEOSequenceError.
//
// With cacheTables set, the procedures and lines are expanded on first use
// into arrays of (address, values), searched for the last entry whose address
// is not above the asked one.  The units and sources are expanded too, but
// keep the answers of their walks (the entry before the first one above the
// address), so a cached reader answers exactly as an uncached one there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debuginfo/BinDebugFormat.h"

namespace vorna {

class TBinDebugScanner {
public:
    TBinDebugScanner(std::span<const std::uint8_t> data, bool cacheTables);
    TBinDebugScanner(const void* data, std::size_t size, bool cacheTables)
        : TBinDebugScanner(
              std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), data ? size : 0),
              cacheTables) {}

    bool IsValid() const { return valid_; }
    std::span<const std::uint8_t> Data() const { return data_; }
    // The validity test the block failed (CheckDebugData), None when valid.
    DebugDataCheck FailedCheck() const { return failedCheck_; }
    bool CacheTables() const { return cacheTables_; }

    using Table = DebugTableKind;
    struct TableCount {
        std::size_t entries = 0;
        bool complete = true;  // false when the table runs into the end of the block
    };
    // The entries of a table, walked as the lookups walk it (nothing for an
    // invalid block).
    TableCount CountEntries(Table table) const;
    // Room for the entries of a table, without walking it where the tables
    // and the names start in the writer's order: the bytes from its start
    // to the next one's (or the block's end) over the bytes an entry takes
    // at least, never below the count for tables the writer laid out; else
    // the count.  What to reserve, not a limit: a table of odd data may run
    // on past the next one's start.
    std::size_t EntryRoom(Table table) const;
    // Every entry of a table in table order, its columns summed up as the
    // lookups sum them (second is 0 for two-column tables); nothing for an
    // invalid block.
    struct TableEntry {
        std::uint32_t addr = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
    };
    template <typename Visit>
    void VisitTable(Table table, Visit&& visit) const {
        if (!valid_) return;
        auto each = [&visit](const Entry& e) {
            visit(TableEntry{e.addr, e.first, e.second});
            return true;
        };
        switch (table) {
            case Table::Units:
                Walk<2>(header_.UnitsStart, each);
                break;
            case Table::Sources:
                Walk<2>(header_.SourcesStart, each);
                break;
            case Table::Procedures:
                Walk<3>(header_.ProcsStart, each);
                break;
            case Table::Lines:
                Walk<2>(header_.LinesStart, each);
                break;
        }
    }

    // The module name the data was made for.
    std::u16string StoredModuleName() const;
    // True when the stored module name equals the path's file name without its
    // last extension, ignoring letter case (FoldCase).  The path is UTF-8;
    // "/", "\" and ":" end directory and drive parts.
    bool ModuleNameMatches(std::string_view path) const;

    // The start of the unit at or below `addr`; kNoUnit when none is.
    static constexpr std::uint32_t kNoUnit = 0xFFFFFFFF;
    std::uint32_t FindUnitStart(std::uint32_t addr) const;
    std::u16string FindUnitName(std::uint32_t addr) const;
    std::u16string FindProcName(std::uint32_t addr, std::uint32_t& offset) const;
    std::int32_t FindLineNumber(std::uint32_t addr, std::uint32_t& offset) const;
    std::u16string FindSourceName(std::uint32_t addr) const;

    // The same answers without raising, for a reader that reports names it
    // cannot decode: false, and `name` left empty, where the forms above
    // raise EUnexpectedEOSequenceError.
    bool TryStoredModuleName(std::u16string& name) const;
    bool TryFindUnitName(std::uint32_t addr, std::u16string& name) const;
    bool TryFindProcName(std::uint32_t addr, std::uint32_t& offset, std::u16string& name) const;
    bool TryFindSourceName(std::uint32_t addr, std::u16string& name) const;

    // Decodes one value at `pos` (an offset into the block) and moves past it.
    // Returns true for an entry value; false for the end marker, and also when
    // the block ends before the value does (a table cut off by the end of the
    // block ends there).
    bool GetValue(std::size_t& pos, std::uint32_t& value) const;

    // The name for a name reference (0 and references outside the block give
    // the empty name).
    std::u16string NameOf(std::uint32_t ref) const;
    bool TryNameOf(std::uint32_t ref, std::u16string& name) const;
    // The same name appended to `out` as UTF-8 (see TryAppendUnpackedNameUtf8;
    // `wide` is a buffer).
    bool TryAppendNameUtf8(std::uint32_t ref, std::string& out, std::u16string& wide) const;

private:
    struct Entry {
        std::uint32_t addr = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
    };
    // How a cached table is searched.
    enum class Search {
        // The last entry whose address is not above A (a backward scan from
        // the end): procedures and lines.
        LastNotAbove,
        // The entry before the first one whose address is above A (a walk
        // that stops there): units and sources.
        BeforeFirstAbove,
    };
    // One table expanded for the cached lookups: which table, how it is
    // searched, and, once built, its entries.
    struct Cache {
        Cache(DebugTableKind table, Search tableSearch)
            : start(ShapeOf(table).start), columns(ShapeOf(table).columns), search(tableSearch) {}
        std::uint32_t TDebugDataHeader::*start;  // the header field holding the table's offset
        int columns;
        Search search;
        bool built = false;
        std::vector<Entry> entries;
        // Non-decreasing bounds that a binary search can use, also when the
        // addresses are not ascending.  LastNotAbove: bound[i] = lowest
        // address among entries[i..]; BeforeFirstAbove: bound[i] = highest
        // address among entries[..i].
        std::vector<std::uint32_t> bound;
    };
    enum class Answer { None, Found };

    // What ended a walk.
    enum class WalkEnd { Stopped, EndMarker, EndOfBlock };
    // Walks the table at `start`, calling visit(entry) until it returns false.
    template <int Columns, typename Visit>
    WalkEnd Walk(std::uint32_t start, Visit&& visit) const;
    // The uncached lookup of procedures, lines and sources.
    template <int Columns>
    Answer FindEntry(std::uint32_t start, std::uint32_t addr, bool compareAtEnd, Entry& found) const;
    // The cached lookups; the table is expanded on first use.
    Answer FindCached(Cache& cache, std::uint32_t addr, Entry& found) const;
    void BuildCache(Cache& cache) const;
    // FindCached, then InAddressUnit.
    Answer FindCachedInUnit(Cache& cache, std::uint32_t addr, Entry& found) const;
    // None when the entry lies below the start of addr's unit (the address
    // is in a unit without entries of its own in that table).
    Answer InAddressUnit(const Entry& entry, std::uint32_t addr) const;
    // The unit entry holding addr (the last one of the units walk).
    Answer FindUnit(std::uint32_t addr, Entry& found) const;
    bool TryProcName(const Entry& entry, std::u16string& name) const;

    std::span<const std::uint8_t> data_;
    bool cacheTables_ = false;
    bool valid_ = false;
    DebugDataCheck failedCheck_ = DebugDataCheck::None;
    TDebugDataHeader header_;
    mutable Cache unitCache_{DebugTableKind::Units, Search::BeforeFirstAbove};
    mutable Cache procCache_{DebugTableKind::Procedures, Search::LastNotAbove};
    mutable Cache lineCache_{DebugTableKind::Lines, Search::LastNotAbove};
    mutable Cache sourceCache_{DebugTableKind::Sources, Search::BeforeFirstAbove};
};

namespace detail {

// DecodeValue, with the values of up to 5 bytes that lie wholly inside the
// block (all the writer writes) read without a bounds check per byte.
inline bool DecodeTableValue(std::span<const std::uint8_t> data, std::size_t& pos, std::uint32_t& value) {
    if (data.size() - pos < 5) return DecodeValue(data, pos, value);
    const std::uint8_t* p = data.data() + pos;
    std::uint32_t result = p[0];
    if (result < 0x80) {
        value = result;
        pos += 1;
        return true;
    }
    result &= 0x7F;
    for (std::size_t i = 1; i < 5; ++i) {
        result |= static_cast<std::uint32_t>(p[i] & 0x7F) << (7 * i);
        if (p[i] < 0x80) {
            value = result;
            pos += i + 1;
            return true;
        }
    }
    return DecodeValue(data, pos, value);  // longer: the bits past 31 dropped there
}

}  // namespace detail

// Defined here so that VisitTable can walk with a caller's visitor.
template <int Columns, typename Visit>
inline TBinDebugScanner::WalkEnd TBinDebugScanner::Walk(std::uint32_t start, Visit&& visit) const {
    std::size_t pos = start;
    if (pos >= data_.size()) return WalkEnd::EndOfBlock;
    Entry running;
    std::uint32_t value;
    for (;;) {
        if (!detail::DecodeTableValue(data_, pos, value)) return WalkEnd::EndOfBlock;
        if (value == kDebugEndMarker) return WalkEnd::EndMarker;
        running.addr += value;
        if (!detail::DecodeTableValue(data_, pos, value)) return WalkEnd::EndOfBlock;
        running.first += value;
        if constexpr (Columns == 3) {
            if (!detail::DecodeTableValue(data_, pos, value)) return WalkEnd::EndOfBlock;
            running.second += value;
        }
        if (!visit(static_cast<const Entry&>(running))) return WalkEnd::Stopped;
    }
}

}  // namespace vorna
