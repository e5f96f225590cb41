#include "debuginfo/MapScanner.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/Concurrency.h"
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
    std::uint32_t lowest = 0xFFFFFFFFu, lowestHigh = 0xFFFFFFFFu, highest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t k = MapTableKey(a[i]);
        lowest = std::min(lowest, k);
        highest = std::max(highest, k);
        if (k >= 0x80000000u) lowestHigh = std::min(lowestHigh, k);
    }
    if (highest - lowest <= 0x7FFFFFFFu) return lowest;  // the usual table: no second look
    for (const std::uint32_t base : {lowest, lowestHigh}) {
        bool inWindow = true;
        for (std::size_t i = 0; i < n && inWindow; ++i) inWindow = MapTableKey(a[i]) - base <= 0x7FFFFFFFu;
        if (inWindow) return base;
    }
    return std::nullopt;
}

// The keys of a table's entries, less a base: under a total order the
// base is the one it is counted from, and the rebased keys compare as unsigned
// numbers exactly as the keys do by their signed difference; else it is 0.
template <class Entry>
struct RebasedKeys {
    const Entry* entries;
    std::uint32_t base;

    std::uint32_t operator[](std::int32_t s) const noexcept { return MapTableKey(entries[s]) - base; }
};

// A table being sorted: its entries, and their keys.
template <class Entry>
struct SortSlots {
    Entry* entries;
    RebasedKeys<Entry> keys;

    void Swap(std::int32_t i, std::int32_t j) const { std::swap(entries[i], entries[j]); }
    void Reverse(std::int32_t first, std::int32_t last) const {
        std::reverse(entries + first, entries + last + 1);
    }
};

// The partition loop of the quicksort on slots l..r: leaves i and j where
// the two parts l..j and i..r begin and end.
template <class Entry>
void Partition(const SortSlots<Entry>& t, std::int32_t l, std::int32_t r, std::int32_t& iOut,
               std::int32_t& jOut) {
    const auto k = t.keys;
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

// Where the keys of a table being sorted rise and where they fall: pair s
// (slots s and s + 1) rises when the second key is above the first, falls when
// it is below.  Between the changes of direction the keys run monotonically,
// and over such a run the partition's scans need not walk: where the keys fall
// and the scan's test holds at the run's first slot, it holds all the way;
// where they rise, the first slot that fails it is found by a search.  The
// partition's swaps keep runs whole (a run it moves comes out reversed), so
// there are few runs, however many swaps.  Only for keys under a total order,
// rebased so that it is the unsigned one.
template <class Keys>
class Slopes {
public:
    Slopes(Keys keys, std::int32_t n) : FKeys(keys), FCount(n), FRises(Words(n), 0), FFalls(Words(n), 0) {
        Refresh(0, n - 1);
    }

    // Slots first..last got other keys: their pairs, and those with the
    // neighbours on either side, are looked at again, a word of pairs at a
    // time.
    void Refresh(std::int32_t first, std::int32_t last) noexcept {
        const std::int32_t from = std::max(first - 1, 0),
                           to = std::min(last + 1, FCount - 1);  // pairs from..to-1
        if (from >= to) return;
        std::uint32_t before = FKeys[from];
        for (std::int32_t w0 = from & ~63; w0 < to; w0 += 64) {
            const std::int32_t lo = std::max(from, w0), hi = std::min(to, w0 + 64);
            std::uint64_t rises = 0, falls = 0;
            for (std::int32_t s = lo; s < hi; ++s) {
                const std::uint32_t after = FKeys[s + 1];
                rises |= std::uint64_t(before < after) << (s & 63);
                falls |= std::uint64_t(before > after) << (s & 63);
                before = after;
            }
            const int count = hi - lo;
            const std::uint64_t mask = (count == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1)
                                       << (lo & 63);
            const std::size_t w = Word(w0);
            FRises[w] = (FRises[w] & ~mask) | rises;
            FFalls[w] = (FFalls[w] & ~mask) | falls;
        }
    }

    // Slots a..a+m-1 and b-m+1..b, the first block below the second, traded
    // their keys end for end: slot a + q holds what slot b - q held, and the
    // other way round.  The pairs inside each block are then the other
    // block's pairs in reverse order, rising where those fell: their bits
    // are moved over, a word at a time, and only the pairs at the blocks'
    // edges are looked at again.
    void Exchanged(std::int32_t a, std::int32_t b, std::int32_t m) noexcept {
        if (m < 64) {  // a word or less of pairs: looked at again, as cheaply
            Refresh(a, a + m - 1);
            Refresh(b - m + 1, b);
            return;
        }
        const std::int32_t inner = m - 1;  // pairs inside each block
        for (std::int32_t done = 0; done < inner; done += 64) {
            const int count = static_cast<int>(std::min<std::int32_t>(64, inner - done));
            // A's pairs pa.. take B's pairs ..pb + count - 1, last first.
            const std::int32_t pa = a + done, pb = b - done - count;
            const std::uint64_t aRises = BitsAt(FRises, pa, count), aFalls = BitsAt(FFalls, pa, count);
            const std::uint64_t bRises = BitsAt(FRises, pb, count), bFalls = BitsAt(FFalls, pb, count);
            SetBitsAt(FRises, pa, count, Reversed(bFalls, count));
            SetBitsAt(FFalls, pa, count, Reversed(bRises, count));
            SetBitsAt(FRises, pb, count, Reversed(aFalls, count));
            SetBitsAt(FFalls, pb, count, Reversed(aRises, count));
        }
        // The pairs across each block's two edges.
        for (const std::int32_t edge : {a, a + m - 1, b - m + 1, b}) Refresh(edge, edge);
    }

    // The first rising (falling) pair s with from <= s < to, or `to`.
    std::int32_t NextRise(std::int32_t from, std::int32_t to) const noexcept {
        return Next(FRises, from, to);
    }
    std::int32_t NextFall(std::int32_t from, std::int32_t to) const noexcept {
        return Next(FFalls, from, to);
    }
    // The last rising (falling) pair s with from <= s < to, or from - 1.
    std::int32_t LastRise(std::int32_t from, std::int32_t to) const noexcept {
        return Last(FRises, from, to);
    }
    std::int32_t LastFall(std::int32_t from, std::int32_t to) const noexcept {
        return Last(FFalls, from, to);
    }

    // No falling pair among slots l..r: their keys are in order.
    bool Ordered(std::int32_t l, std::int32_t r) const noexcept { return NextFall(l, r) == r; }

private:
    using Bits = std::vector<std::uint64_t>;
    static std::size_t Words(std::int32_t n) noexcept { return (static_cast<std::size_t>(n) + 63) / 64; }
    static std::size_t Word(std::int32_t s) noexcept { return static_cast<std::size_t>(s) / 64; }

    // The `count` (1-64) bits of pairs from..from + count - 1, the first
    // pair's in the lowest bit; and their replacement.
    static std::uint64_t BitsAt(const Bits& bits, std::int32_t from, int count) noexcept {
        const std::size_t w = Word(from);
        const int shift = from & 63;
        std::uint64_t value = bits[w] >> shift;
        if (shift + count > 64) value |= bits[w + 1] << (64 - shift);
        return value & Mask(count);
    }
    static void SetBitsAt(Bits& bits, std::int32_t from, int count, std::uint64_t value) noexcept {
        const std::size_t w = Word(from);
        const int shift = from & 63;
        bits[w] = (bits[w] & ~(Mask(count) << shift)) | (value << shift);
        if (shift + count > 64) {
            const std::uint64_t high = Mask(shift + count - 64);
            bits[w + 1] = (bits[w + 1] & ~high) | (value >> (64 - shift));
        }
    }
    static std::uint64_t Mask(int count) noexcept {
        return count == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1;
    }
    // The lowest `count` (1-64) bits of the value, in reverse order.
    static std::uint64_t Reversed(std::uint64_t value, int count) noexcept {
        value = ((value >> 1) & 0x5555555555555555ull) | ((value & 0x5555555555555555ull) << 1);
        value = ((value >> 2) & 0x3333333333333333ull) | ((value & 0x3333333333333333ull) << 2);
        value = ((value >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((value & 0x0F0F0F0F0F0F0F0Full) << 4);
        value = __builtin_bswap64(value);
        return value >> (64 - count);
    }

    static std::int32_t Next(const Bits& bits, std::int32_t from, std::int32_t to) noexcept {
        if (from >= to) return to;
        std::size_t w = Word(from);
        std::uint64_t word = bits[w] & (~std::uint64_t(0) << (from & 63));
        const std::size_t lastWord = Word(to - 1);
        while (word == 0) {
            if (++w > lastWord) return to;
            word = bits[w];
        }
        const auto s = static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
        return s < to ? s : to;
    }

    static std::int32_t Last(const Bits& bits, std::int32_t from, std::int32_t to) noexcept {
        if (from >= to) return from - 1;
        std::size_t w = Word(to - 1);
        const int top = (to - 1) & 63;
        std::uint64_t word = bits[w] & (top == 63 ? ~std::uint64_t(0) : (std::uint64_t(2) << top) - 1);
        const std::size_t firstWord = Word(from);
        while (word == 0) {
            if (w == firstWord) return from - 1;
            word = bits[--w];
        }
        const auto s =
            static_cast<std::int32_t>(w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(word)));
        return s >= from ? s : from - 1;
    }

    Keys FKeys;
    std::int32_t FCount;
    Bits FRises, FFalls;
};

// The first slot p >= i whose key is not below the pivot, as the walk
// "while k[i] < pivot: i++" finds it, run by run.
template <class Keys>
std::int32_t FirstNotBelow(Keys k, const Slopes<Keys>& d, std::int32_t i, std::int32_t r,
                           std::uint32_t pivot) {
    while (i <= r) {
        if (k[i] >= pivot) return i;
        if (i < r && k[i] > k[i + 1]) {
            // Falling: every key up to the next rise is below the pivot too.
            i = d.NextRise(i, r) + 1;
            continue;
        }
        // Rising or level: gallop while the keys run in order and stay below,
        // looking for the run's end only as far as the gallop reaches.
        std::int32_t below = i, step = 1, hi = -1;  // slots i..below in order, below the pivot
        for (;;) {
            const std::int32_t probe = std::min(below + step, r);
            const std::int32_t last = d.NextFall(below, probe);  // slots below..last in order
            if (k[last] >= pivot) {
                hi = last;
                break;
            }
            if (last < probe || probe == r) {  // the run, or the part, ends below the pivot
                below = last;
                break;
            }
            below = probe;
            step *= 2;
        }
        if (hi < 0) {
            i = below + 1;
            continue;
        }
        while (hi - below > 1) {
            const std::int32_t m = below + (hi - below) / 2;
            (k[m] < pivot ? below : hi) = m;
        }
        return hi;
    }
    while (k[i] < pivot) ++i;  // the walk past r, as the plain loop would go on
    return i;
}

// The last slot p <= j whose key is not above the pivot, as the walk
// "while k[j] > pivot: j--" finds it, run by run.
template <class Keys>
std::int32_t LastNotAbove(Keys k, const Slopes<Keys>& d, std::int32_t l, std::int32_t j,
                          std::uint32_t pivot) {
    while (j >= l) {
        if (k[j] <= pivot) return j;
        if (j > l && k[j - 1] > k[j]) {
            // Falling towards j: every key back to the last rise is above too.
            j = d.LastRise(l, j);
            continue;
        }
        std::int32_t above = j, step = 1, lo = -1;  // slots above..j in order, above the pivot
        for (;;) {
            const std::int32_t probe = std::max(above - step, l);
            const std::int32_t first = d.LastFall(probe, above) + 1;  // slots first..above in order
            if (k[first] <= pivot) {
                lo = first;
                break;
            }
            if (first > probe || probe == l) {
                above = first;
                break;
            }
            above = probe;
            step *= 2;
        }
        if (lo < 0) {
            j = above - 1;
            continue;
        }
        while (above - lo > 1) {
            const std::int32_t m = lo + (above - lo) / 2;
            (k[m] > pivot ? above : lo) = m;
        }
        return lo;
    }
    while (k[j] > pivot) --j;
    return j;
}

// The same partition over rebased keys, searching the runs in order: the
// same slots stop the scans, so the same swaps happen in the same order.
template <class Entry>
void PartitionOverRuns(const SortSlots<Entry>& t, Slopes<RebasedKeys<Entry>>& d, std::int32_t l,
                       std::int32_t r, std::int32_t& iOut, std::int32_t& jOut) {
    const auto k = t.keys;
    std::int32_t i = l, j = r;
    const std::uint32_t pivot = k[l + (r - l) / 2];
    do {
        i = FirstNotBelow(k, d, i, r, pivot);
        j = LastNotAbove(k, d, l, j, pivot);
        if (i <= j) {
            // After a swap the plain loop steps both ends and, as long as the
            // next keys are not below and not above the pivot, stops there at
            // once and swaps again: all those pairs are swapped in one go.
            std::int32_t m = 0;
            do {
                t.Swap(i + m, j - m);
                ++m;
            } while (i + m <= j - m && k[i + m] >= pivot && k[j - m] <= pivot);
            d.Exchanged(i, j, m);
            i += m;
            j -= m;
        }
    } while (i <= j);
    iOut = i;
    jOut = j;
}

using SortPart = std::pair<std::int32_t, std::int32_t>;

// Parts shorter than this are sorted to the end by the plain partitioning:
// over so few slots the search of the runs costs more than the walk it
// saves.  (Measured on the large MAP files' line tables: 64 is the fastest
// of 8 to 512.)
constexpr std::int32_t kPlainPartSlots = 64;

// The quicksort on slots l..r by the plain partitioning alone, smaller part
// first; the larger parts wait on a stack that this keeps logarithmic.
template <class Entry>
void SortPlainly(const SortSlots<Entry>& t, std::int32_t l, std::int32_t r) {
    SortPart waiting[32];
    int count = 0;
    for (;;) {
        while (l < r) {
            std::int32_t i, j;
            Partition(t, l, r, i, j);
            if (j - l > r - i) {
                if (l < j) waiting[count++] = {l, j};
                l = i;
            } else {
                if (i < r) waiting[count++] = {i, r};
                r = j;
            }
        }
        if (count == 0) return;
        std::tie(l, r) = waiting[--count];
    }
}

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
    const auto k = t.keys;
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
template <class Keys>
bool DistinctKeys(Keys k, std::int32_t l, std::int32_t r, std::vector<std::uint32_t>& scratch) {
    scratch.clear();
    for (std::int32_t s = l; s <= r; ++s) scratch.push_back(k[s]);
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
// Where the comparison is a total order (base given), shortcuts give the
// same arrangement faster:
//  - a part whose keys are already in order is finished by SortOrderedRange;
//  - any other part of fewer than kPlainPartSlots slots by SortPlainly;
//  - when the partitioning has done far more work than n log n (keys crafted
//    against the middle pivot make it quadratic), every part still to sort
//    whose keys are all distinct is sorted by any means: distinct keys have
//    exactly one sorted arrangement, the one the quicksort would reach.
//    Parts with equal keys go on through the partitioning, since there the
//    quicksort's own arrangement of the equal keys is the result.
template <class Entry>
void QuickSort(Entry* entries, std::int32_t n, std::optional<std::uint32_t> base) {
    // Under a total order the scans search the runs in order (Slopes)
    // instead of walking them.
    const std::uint32_t rebase = base.value_or(0);
    const SortSlots<Entry> t{entries, RebasedKeys<Entry>{entries, rebase}};
    std::optional<Slopes<RebasedKeys<Entry>>> slopes;
    if (base) slopes.emplace(t.keys, n);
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
            if (slopes && slopes->Ordered(l, r)) {
                SortOrderedRange(t, l, r);
                break;
            }
            if (slopes && r - l < kPlainPartSlots) {
                // Finished here: the slopes of these slots are never asked again.
                SortPlainly(t, l, r);
                break;
            }
            if (slopes && work > budget) {
                pending.emplace_back(l, r);
                std::vector<SortPart> kept;
                for (const auto& [pl, pr] : pending) {
                    if (DistinctKeys(t.keys, pl, pr, scratch)) {
                        std::sort(entries + pl, entries + pr + 1, [rebase](const Entry& x, const Entry& y) {
                            return MapTableKey(x) - rebase < MapTableKey(y) - rebase;
                        });
                        slopes->Refresh(pl, pr);
                    } else {
                        kept.push_back({pl, pr});
                    }
                }
                pending.swap(kept);
                budget += work;  // the next check comes after as much work again
                break;
            }
            std::int32_t i, j;
            if (slopes)
                PartitionOverRuns(t, *slopes, l, r, i, j);
            else
                Partition(t, l, r, i, j);
            work += static_cast<std::uint64_t>(r - l + 1);
            ContinueWithSmallerPart(pending, l, r, i, j);
        }
    }
}

}  // namespace

TMapScanner::TMapScanner(const std::string& mapPath, std::uint32_t moduleBase)
    : TMapScanner(mapPath, moduleBase, TLineSort::InTurn) {}

TMapScanner::TMapScanner(TMapTextBytes text, std::uint32_t moduleBase)
    : TMapScanner(text, moduleBase, TLineSort::InTurn) {}

TMapScanner::TMapScanner(const std::string& mapPath, std::uint32_t moduleBase, TLineSort lineSort)
    : TAbstractMapParser(mapPath, moduleBase) {
    BuildTables(lineSort);
}

TMapScanner::TMapScanner(TMapTextBytes text, std::uint32_t moduleBase, TLineSort lineSort)
    : TAbstractMapParser(text, moduleBase) {
    BuildTables(lineSort);
}

TMapScanner::~TMapScanner() = default;

void TMapScanner::FinishLineSort() {
    if (FLineSort.valid()) FLineSort.get();
}

void TMapScanner::BuildTables(TLineSort lineSort) {
    FLineErrorCount = 0;
    // Line pairs dominate large MAP files at about 19 bytes each; room for
    // one pair per 16 bytes is reserved up front (untouched room costs no
    // memory), and the table grows geometrically past it.
    if (HasText()) ReserveWithHugePages(FLineTable, TextLength() / 16);
    ReadMapText();
    if (lineSort == TLineSort::Beside)
        FLineSort = StartBeside([this] { SortTable(FLineTable); });
    else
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

inline void TMapScanner::PlaceLinePair(std::int32_t lineNo, TMapLocation location) {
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

void TMapScanner::HandleLineNumber(std::int32_t lineNo, TMapLocation location) {
    PlaceLinePair(lineNo, location);
}

void TMapScanner::HandleLineNumbers(std::span<const TMapLinePair> pairs) {
    for (const TMapLinePair& pair : pairs) PlaceLinePair(pair.LineNo, pair.Location);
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
