#include "debuginfo/MapScanner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/MemoryHints.h"

namespace vorna {
namespace {

// The tables' comparison: the 32-bit difference of two keys read as signed.
// Keys more than 0x7FFFFFFF apart therefore compare "the wrong way round".
inline std::int32_t CompareKeys(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b);
}

// The comparison is a total order over the keys of a table when every key lies
// within 0x7FFFFFFF above one base key; it then orders keys as (key - base)
// does unsigned.  Only the smallest key, or the smallest key at or above
// 0x80000000 (addresses that wrapped below the first class), can be that base.
template <class Entry>
std::optional<std::uint32_t> TotalOrderBase(const Entry* a, std::size_t n) {
    std::uint32_t lowest = 0xFFFFFFFFu, lowestHigh = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = MapTableKey(a[i]);
        lowest = std::min(lowest, k);
        if (k >= 0x80000000u) lowestHigh = std::min(lowestHigh, k);
    }
    for (const std::uint32_t base : {lowest, lowestHigh}) {
        bool inWindow = true;
        for (std::size_t i = 0; i < n && inWindow; ++i) inWindow = MapTableKey(a[i]) - base <= 0x7FFFFFFFu;
        if (inWindow) return base;
    }
    return std::nullopt;
}

// A table being sorted: the entries, and their keys in an array of their
// own.  The scans of the quicksort read only keys, so they run over 4 bytes
// an entry instead of the whole records; a swap moves both.
template <class Entry>
struct SortSlots {
    Entry* entries;
    std::uint32_t* keys;

    void Swap(std::int32_t i, std::int32_t j) const {
        std::swap(entries[i], entries[j]);
        std::swap(keys[i], keys[j]);
    }
    void Reverse(std::int32_t first, std::int32_t last) const {
        std::reverse(entries + first, entries + last + 1);
        std::reverse(keys + first, keys + last + 1);
    }
};

inline bool NonDecreasing(const std::uint32_t* k, std::int32_t l, std::int32_t r) {
    for (std::int32_t i = l; i < r; ++i)
        if (CompareKeys(k[i], k[i + 1]) > 0) return false;
    return true;
}

// The partition loop of the quicksort on slots l..r: leaves i and j where
// the two parts l..j and i..r begin and end.
template <class Entry>
void Partition(const SortSlots<Entry>& t, std::int32_t l, std::int32_t r, std::int32_t& iOut,
               std::int32_t& jOut) {
    const std::uint32_t* k = t.keys;
    std::int32_t i = l, j = r;
    // Comparing with the pivot entry in slot P, wherever swaps carry it, is
    // comparing with its key, which never changes: the key is all it takes.
    const std::uint32_t pivot = k[l + (r - l) / 2];
    do {
        while (CompareKeys(k[i], pivot) < 0) ++i;
        while (CompareKeys(k[j], pivot) > 0) --j;
        if (i <= j) {
            t.Swap(i, j);
            ++i;
            --j;
        }
    } while (i <= j);
    iOut = i;
    jOut = j;
}

using SortPart = std::pair<std::int32_t, std::int32_t>;

// After a partition of l..r into l..j and i..r: the larger part waits on the
// stack (when it has two entries or more), l..r becomes the smaller one.
inline void ContinueWithSmallerPart(std::vector<SortPart>& pending, std::int32_t& l, std::int32_t& r,
                                    std::int32_t i, std::int32_t j) {
    if (j - l > r - i) {
        if (l < j) pending.emplace_back(l, j);
        l = i;
    } else {
        if (i < r) pending.emplace_back(i, r);
        r = j;
    }
}

// The quicksort on slots l..r whose keys are already in order (non-decreasing
// under a total order), worked out without comparing every slot.  There the
// partitioning moves nothing but the run of keys equal to the pivot's inside
// l..r: I stops on the run's first slot, J on its last, every slot between
// compares equal, so the run is reversed and I and J end just past its middle.
// Keys never change slots (only equal ones trade places), so the parts stay in
// order and the slots where two neighbours are equal stay where they are;
// parts without such neighbours hold distinct keys in order, which the
// quicksort leaves as they are.
template <class Entry>
void SortOrderedRange(const SortSlots<Entry>& t, std::int32_t l0, std::int32_t r0) {
    const std::uint32_t* k = t.keys;
    std::vector<std::int32_t> ties;  // s where slots s and s+1 hold equal keys
    for (std::int32_t s = l0; s < r0; ++s)
        if (k[s] == k[s + 1]) ties.push_back(s);
    if (ties.empty()) return;
    auto hasTie = [&](std::int32_t l, std::int32_t r) {
        const auto it = std::lower_bound(ties.begin(), ties.end(), l);
        return it != ties.end() && *it < r;
    };
    std::vector<SortPart> pending;
    pending.emplace_back(l0, r0);
    while (!pending.empty()) {
        auto [l, r] = pending.back();
        pending.pop_back();
        while (l < r && hasTie(l, r)) {
            const std::int32_t p = l + (r - l) / 2;
            std::int32_t first = p, last = p;
            while (first > l && k[first - 1] == k[p]) --first;
            while (last < r && k[last + 1] == k[p]) ++last;
            t.Reverse(first, last);
            const std::int32_t swaps = (last - first + 2) / 2;
            ContinueWithSmallerPart(pending, l, r, first + swaps, last - swaps);
        }
    }
}

// Slots l..r hold no two equal keys.
inline bool DistinctKeys(const std::uint32_t* k, std::int32_t l, std::int32_t r,
                         std::vector<std::uint32_t>& scratch) {
    scratch.assign(k + l, k + r + 1);
    std::sort(scratch.begin(), scratch.end());
    return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

// The tables' quicksort.  Sort(L, R):
//   I := L, J := R, P := (L + R) div 2 (P is the slot holding the pivot entry
//   and follows it through swaps);
//   repeat: move I up while entry I < pivot; move J down while entry J >
//   pivot; if I <= J, swap entries I and J, let P follow the pivot, step I up
//   and J down; until I > J;
//   then sort L..J and I..R.
// Sorting the two parts are independent jobs on disjoint slots, so they are
// kept on an explicit stack (larger part pushed, smaller part taken first)
// instead of recursing: the result is the same, the depth stays logarithmic.
//
// Where the comparison is a total order (base given), two shortcuts give the
// same arrangement faster:
//  - a part whose keys are already in order is finished by SortOrderedRange;
//  - when the partitioning has done far more work than n log n (keys crafted
//    against the middle pivot make it quadratic), every part still to sort
//    whose keys are all distinct is sorted by any means: distinct keys have
//    exactly one sorted arrangement, the one the quicksort would reach.
//    Parts with equal keys go on through the partitioning, since there the
//    quicksort's own arrangement of the equal keys is the result.
template <class Entry>
void QuickSort(Entry* entries, std::int32_t n, std::optional<std::uint32_t> base) {
    std::vector<std::uint32_t> keys;
    ReserveWithHugePages(keys, static_cast<std::size_t>(n));
    for (std::int32_t s = 0; s < n; ++s) keys.push_back(MapTableKey(entries[s]));
    const SortSlots<Entry> t{entries, keys.data()};
    std::vector<SortPart> pending;
    std::vector<std::uint32_t> scratch;
    std::uint64_t work = 0;
    std::uint64_t budget = 1024;
    for (std::int32_t m = n; m > 0; m >>= 1) budget += 8 * static_cast<std::uint64_t>(n);
    pending.emplace_back(0, n - 1);
    while (!pending.empty()) {
        auto [l, r] = pending.back();
        pending.pop_back();
        while (l < r) {
            if (base && NonDecreasing(t.keys, l, r)) {
                SortOrderedRange(t, l, r);
                break;
            }
            if (base && work > budget) {
                pending.emplace_back(l, r);
                std::vector<SortPart> kept;
                for (const auto& [pl, pr] : pending) {
                    if (DistinctKeys(t.keys, pl, pr, scratch)) {
                        const std::uint32_t b = *base;
                        std::sort(entries + pl, entries + pr + 1, [b](const Entry& x, const Entry& y) {
                            return MapTableKey(x) - b < MapTableKey(y) - b;
                        });
                        for (std::int32_t s = pl; s <= pr; ++s) t.keys[s] = MapTableKey(entries[s]);
                    } else {
                        kept.push_back({pl, pr});
                    }
                }
                pending.swap(kept);
                budget += work;  // the next check comes after as much work again
                break;
            }
            std::int32_t i, j;
            Partition(t, l, r, i, j);
            work += static_cast<std::uint64_t>(r - l + 1);
            ContinueWithSmallerPart(pending, l, r, i, j);
        }
    }
}

}  // namespace

TMapScanner::TMapScanner(const std::string& mapPath, std::uint32_t moduleBase)
    : TAbstractMapParser(mapPath, moduleBase) {
    BuildTables();
}

TMapScanner::TMapScanner(TMapTextBytes text, std::uint32_t moduleBase)
    : TAbstractMapParser(text, moduleBase) {
    BuildTables();
}

TMapScanner::~TMapScanner() = default;

void TMapScanner::BuildTables() {
    FLineErrorCount = 0;
    // Line pairs dominate large MAP files at about 19 bytes each; room for
    // one pair per 16 bytes is reserved up front (untouched room costs no
    // memory), and the table grows geometrically past it.
    if (HasText()) ReserveWithHugePages(FLineTable, TextLength() / 16);
    ReadMapText();
    SortTable(FLineTable);
    SortTable(FPublicTable);
    SortTable(FUnitTable);
    SortTable(FSourceTable);
}

std::uint32_t TMapScanner::ToRelAddr(std::uint32_t addr) const noexcept {
    if (!FClassTable.empty() && FClassTable.front().BaseAddr != 0) return addr - FClassTable.front().BaseAddr;
    return addr;
}

const TMapClassEntry* TMapScanner::PlaceLocation(TMapLocation location) const noexcept {
    for (const TMapClassEntry& cls : FClassTable)
        if (cls.SegNumber == location.SegNumber && cls.Size > location.SegOffset) return &cls;
    return nullptr;
}

void TMapScanner::HandleClassEntry(TMapLocation location, std::uint32_t length, TMapTextPos sectionPos,
                                   TMapTextPos classPos) {
    // With a module base the start would come from the loaded module's
    // section of the same name; there is no loaded module to ask here, so
    // the MAP's value is kept in every case.
    FClassTable.push_back(
        TMapClassEntry{location.SegNumber, location.SegOffset, length, sectionPos, classPos});
}

void TMapScanner::HandleSegmentEntry(TMapLocation location, std::uint32_t length, TMapTextPos /*classPos*/,
                                     TMapTextPos unitPos) {
    const TMapClassEntry* cls = PlaceLocation(location);
    if (!cls) return;
    const std::uint32_t start = ToRelAddr(cls->BaseAddr + location.SegOffset);
    FUnitTable.push_back(TMapUnitEntry{cls->SegNumber, start, start + length, unitPos});
}

// The publics by name list the same symbols as the publics by value that
// follow: counting them sizes the public table before it fills.
void TMapScanner::HandlePublicByName(TMapLocation, TMapTextPos) { ++FPublicsByName; }

void TMapScanner::HandlePublicByValue(TMapLocation location, TMapTextPos namePos) {
    if (FPublicTable.capacity() == 0 && FPublicsByName > 0)
        ReserveWithHugePages(FPublicTable, FPublicsByName);
    const TMapClassEntry* cls = PlaceLocation(location);
    if (!cls) return;
    FPublicTable.push_back(
        TMapPublicEntry{cls->SegNumber, ToRelAddr(cls->BaseAddr + location.SegOffset), namePos});
}

void TMapScanner::HandleLineUnit(TMapTextPos /*unitPos*/, TMapTextPos filePos) {
    FPendingSourcePos = filePos;
}

void TMapScanner::HandleLineNumber(std::int32_t lineNo, TMapLocation location) {
    for (const TMapClassEntry& cls : FClassTable) {
        if (cls.SegNumber != location.SegNumber || cls.Size <= location.SegOffset) continue;
        const std::uint32_t addr = ToRelAddr(cls.BaseAddr + location.SegOffset);
        if (addr == 0) continue;  // a line at relative address 0 is never placed
        FLineTable.push_back(TMapLineEntry{cls.SegNumber, addr, lineNo});
        if (FPendingSourcePos) {
            FSourceTable.push_back(TMapSourceEntry{cls.SegNumber, addr, FPendingSourcePos});
            FPendingSourcePos = TMapTextPos{};
        }
        return;
    }
    ++FLineErrorCount;
}

template <class Entry>
void TMapScanner::SortTable(std::vector<Entry>& table) {
    if (table.size() < 2) return;
    const auto n = static_cast<std::int32_t>(table.size());
    QuickSort(table.data(), n, TotalOrderBase(table.data(), table.size()));
}

template <class Entry>
std::int32_t TMapScanner::SearchTable(const std::vector<Entry>& table, std::uint32_t addr) {
    std::int32_t l = 0;
    std::int32_t h = static_cast<std::int32_t>(table.size()) - 1;
    bool found = false;
    while (l <= h) {
        const std::int32_t m = l + (h - l) / 2;
        const std::int32_t c = CompareKeys(MapTableKey(table[static_cast<std::size_t>(m)]), addr);
        if (c < 0) {
            l = m + 1;
        } else {
            h = m - 1;
            if (c == 0) {
                found = true;
                l = m;
            }
        }
    }
    if (found) return l;
    return h >= 0 ? h : -1;
}

template void TMapScanner::SortTable(std::vector<TMapUnitEntry>&);
template void TMapScanner::SortTable(std::vector<TMapPublicEntry>&);
template void TMapScanner::SortTable(std::vector<TMapLineEntry>&);
template void TMapScanner::SortTable(std::vector<TMapSourceEntry>&);
template std::int32_t TMapScanner::SearchTable(const std::vector<TMapUnitEntry>&, std::uint32_t);
template std::int32_t TMapScanner::SearchTable(const std::vector<TMapPublicEntry>&, std::uint32_t);
template std::int32_t TMapScanner::SearchTable(const std::vector<TMapLineEntry>&, std::uint32_t);
template std::int32_t TMapScanner::SearchTable(const std::vector<TMapSourceEntry>&, std::uint32_t);

std::uint32_t TMapScanner::UnitStartAt(std::uint32_t addr) const {
    for (auto it = FUnitTable.rbegin(); it != FUnitTable.rend(); ++it)
        if (it->StartAddr <= addr && addr < it->EndAddr) return it->StartAddr;
    return 0xFFFFFFFFu;
}

std::u16string TMapScanner::UnitNameAt(std::uint32_t addr) const {
    for (auto it = FUnitTable.rbegin(); it != FUnitTable.rend(); ++it)
        if (it->StartAddr <= addr && addr < it->EndAddr) return MapTextToString(it->UnitPos, false);
    return {};
}

template <class Entry>
std::int32_t TMapScanner::FindInUnit(const std::vector<Entry>& table, std::uint32_t addr) const {
    const std::uint32_t start = UnitStartAt(addr);
    const std::int32_t i = SearchTable(table, addr);
    if (i != -1 && table[static_cast<std::size_t>(i)].RelAddr >= start) return i;
    return -1;
}

std::u16string TMapScanner::PublicNameAt(std::uint32_t addr, std::uint32_t& offset) const {
    offset = 0;
    const std::int32_t i = FindInUnit(FPublicTable, addr);
    if (i < 0) return {};
    const TMapPublicEntry& e = FPublicTable[static_cast<std::size_t>(i)];
    offset = addr - e.RelAddr;
    return MapTextToString(e.NamePos, true);
}

std::int32_t TMapScanner::LineNumberAt(std::uint32_t addr, std::uint32_t& offset) const {
    offset = 0;
    const std::int32_t i = FindInUnit(FLineTable, addr);
    if (i < 0) return 0;
    const TMapLineEntry& e = FLineTable[static_cast<std::size_t>(i)];
    offset = addr - e.RelAddr;
    return e.LineNo;
}

std::u16string TMapScanner::SourceNameAt(std::uint32_t addr) const {
    const std::int32_t i = FindInUnit(FSourceTable, addr);
    if (i < 0) return {};
    return MapTextToString(FSourceTable[static_cast<std::size_t>(i)].FilePos, false);
}

}  // namespace vorna
