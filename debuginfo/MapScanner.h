// The tables of a MAP file: segment classes, unit pieces, publics, line
// numbers and source files, all addressed relative to the first segment class.
//
// TMapScanner walks the MAP text once during its construction and keeps
// what the handlers place.  A location is placed by the first segment class
// (in MAP order) with its segment number whose size exceeds its offset; the
// address kept is ToRelAddr(class start + offset), modulo 2^32.  Lines at
// relative address 0 are never placed; line pairs that no class takes are
// counted in LineErrorCount.  Each line block contributes at most one source
// entry, at the address of its first placed pair.
//
// After the walk the unit, public, line and source tables are sorted by
// address with SortTable, a fixed in-place quicksort whose comparison is the
// 32-bit difference of the keys read as signed: the order it leaves among
// equal addresses is part of the result (it reaches the debug data), so the
// sort must not be swapped for another one.
//
// Names in the tables are TMapTextPos positions into the held text: turn them
// into text (MapTextToString) while the scanner lives.
//
// Derived classes (the debug data generator) read the tables in their own
// constructor body, after this constructor has built and sorted them; the
// scanner never calls anything of a derived class.  A derived class may have
// the line table sorted on a second thread (TLineSort::Beside) while it reads
// the other tables: it then calls FinishLineSort before it reads the lines,
// and before its constructor returns.
#pragma once

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "debuginfo/MapParser.h"

namespace vorna {

struct TMapClassEntry {
    std::uint16_t SegNumber = 0;
    std::uint32_t BaseAddr = 0;  // the class's start (offset part of its location)
    std::uint32_t Size = 0;
    TMapTextPos SectionPos;  // e.g. .text
    TMapTextPos ClassPos;    // e.g. CODE, ICODE, DATA
};

struct TMapUnitEntry {
    std::uint16_t SegNumber = 0;
    std::uint32_t StartAddr = 0;  // relative address of the piece's first byte
    std::uint32_t EndAddr = 0;    // StartAddr + length, modulo 2^32
    TMapTextPos UnitPos;          // the value after M=
};

struct TMapPublicEntry {
    std::uint16_t SegNumber = 0;
    std::uint32_t RelAddr = 0;
    TMapTextPos NamePos;  // read with toLineEnd set
};

struct TMapLineEntry {
    std::uint16_t SegNumber = 0;
    std::uint32_t RelAddr = 0;
    std::int32_t LineNo = 0;
};

struct TMapSourceEntry {
    std::uint16_t SegNumber = 0;
    std::uint32_t RelAddr = 0;  // address of the block's first placed pair
    TMapTextPos FilePos;        // the '(' before the file name
};

// The address each table is sorted and searched by.
inline std::uint32_t MapTableKey(const TMapUnitEntry& e) noexcept { return e.StartAddr; }
inline std::uint32_t MapTableKey(const TMapPublicEntry& e) noexcept { return e.RelAddr; }
inline std::uint32_t MapTableKey(const TMapLineEntry& e) noexcept { return e.RelAddr; }
inline std::uint32_t MapTableKey(const TMapSourceEntry& e) noexcept { return e.RelAddr; }

// When the line table, the largest, is sorted: with the others, or on a
// thread beside the caller's work on them (the same sort, the same result).
enum class TLineSort { InTurn, Beside };

class TMapScanner : public TAbstractMapParser {
public:
    // Holds the text (see TAbstractMapParser), walks it and sorts the tables.
    TMapScanner(const std::string& mapPath, std::uint32_t moduleBase);
    TMapScanner(TMapTextBytes text, std::uint32_t moduleBase);
    ~TMapScanner() override;

    const std::vector<TMapClassEntry>& ClassTable() const noexcept { return FClassTable; }
    const std::vector<TMapUnitEntry>& UnitTable() const noexcept { return FUnitTable; }
    const std::vector<TMapPublicEntry>& PublicTable() const noexcept { return FPublicTable; }
    const std::vector<TMapLineEntry>& LineTable() const noexcept { return FLineTable; }
    const std::vector<TMapSourceEntry>& SourceTable() const noexcept { return FSourceTable; }

    // Line-number pairs that no segment class took.
    std::int32_t LineErrorCount() const noexcept { return FLineErrorCount; }

    // Addr minus the first class's start (modulo 2^32) when there is a first
    // class with a non-zero start; otherwise Addr.
    std::uint32_t ToRelAddr(std::uint32_t addr) const noexcept;

    // Lookups by relative address.
    std::uint32_t UnitStartAt(std::uint32_t addr) const;  // 0xFFFFFFFF when none
    std::u16string UnitNameAt(std::uint32_t addr) const;
    std::u16string PublicNameAt(std::uint32_t addr, std::uint32_t& offset) const;
    std::int32_t LineNumberAt(std::uint32_t addr, std::uint32_t& offset) const;
    std::u16string SourceNameAt(std::uint32_t addr) const;

    // The fixed quicksort of the tables (see the top of this file).
    template <class Entry>
    static void SortTable(std::vector<Entry>& table);
    // Binary search: the index of a probed entry whose key equals addr, else
    // of the last entry below addr, else -1.
    template <class Entry>
    static std::int32_t SearchTable(const std::vector<Entry>& table, std::uint32_t addr);

protected:
    // The scanner of a derived class that may sort the line table beside.
    TMapScanner(const std::string& mapPath, std::uint32_t moduleBase, TLineSort lineSort);
    TMapScanner(TMapTextBytes text, std::uint32_t moduleBase, TLineSort lineSort);
    // Waits for the line table's sort when it runs beside (and raises what
    // it raised); at once otherwise.  Until then only the line table's size
    // may be read.
    void FinishLineSort();

    void HandleClassEntry(TMapLocation location, std::uint32_t length, TMapTextPos sectionPos,
                          TMapTextPos classPos) override;
    void HandleSegmentEntry(TMapLocation location, std::uint32_t length, TMapTextPos classPos,
                            TMapTextPos unitPos) override;
    void HandlePublicByName(TMapLocation location, TMapTextPos namePos) override;
    void HandlePublicByValue(TMapLocation location, TMapTextPos namePos) override;
    void HandleLineUnit(TMapTextPos unitPos, TMapTextPos filePos) override;
    void HandleLineNumber(std::int32_t lineNo, TMapLocation location) override;
    void HandleLineNumbers(std::span<const TMapLinePair> pairs) override;

private:
    void BuildTables(TLineSort lineSort);
    // The class entry that places a location, or null.
    const TMapClassEntry* PlaceLocation(TMapLocation location) const noexcept;
    // HandleLineNumber's work, for one pair or a run of them.
    void PlaceLinePair(std::int32_t lineNo, TMapLocation location);
    // Index into table of the entry at or below addr inside the unit piece
    // holding addr, or -1.
    template <class Entry>
    std::int32_t FindInUnit(const std::vector<Entry>& table, std::uint32_t addr) const;

    std::vector<TMapClassEntry> FClassTable;
    std::vector<TMapUnitEntry> FUnitTable;
    std::vector<TMapPublicEntry> FPublicTable;
    std::vector<TMapLineEntry> FLineTable;
    std::vector<TMapSourceEntry> FSourceTable;
    std::int32_t FLineErrorCount = 0;
    TMapTextPos FPendingSourcePos;
    std::size_t FPublicsByName = 0;  // only to size PublicTable ahead
    // The line table's sort running beside; after FLineTable, so that a
    // scanner destroyed early waits for the sort before the table goes.
    std::future<void> FLineSort;
};

extern template void TMapScanner::SortTable(std::vector<TMapUnitEntry>&);
extern template void TMapScanner::SortTable(std::vector<TMapPublicEntry>&);
extern template void TMapScanner::SortTable(std::vector<TMapLineEntry>&);
extern template void TMapScanner::SortTable(std::vector<TMapSourceEntry>&);
extern template std::int32_t TMapScanner::SearchTable(const std::vector<TMapUnitEntry>&, std::uint32_t);
extern template std::int32_t TMapScanner::SearchTable(const std::vector<TMapPublicEntry>&, std::uint32_t);
extern template std::int32_t TMapScanner::SearchTable(const std::vector<TMapLineEntry>&, std::uint32_t);
extern template std::int32_t TMapScanner::SearchTable(const std::vector<TMapSourceEntry>&, std::uint32_t);

}  // namespace vorna
