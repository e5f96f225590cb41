// The debug data reader; see BinDebugScanner.h.
#include "debuginfo/BinDebugScanner.h"

#include <algorithm>
#include <array>

#include "platform/Errors.h"
#include "debuginfo/NameEncoding.h"

namespace vorna {

namespace {

// The throwing forms wrap the non-throwing ones.
template <typename Try>
std::u16string NameOrRaise(Try&& attempt) {
    // The name is local, so when the attempt fails nothing half-decoded reaches the caller; the
    // exception is the only result.
    std::u16string name;
    if (!attempt(name)) RaiseUnexpectedEOSequence();
    return name;
}

std::u16string PathToText(std::string_view path) {
    // This only views the path's chars as bytes, which the decoder takes. The path must stay alive
    // until the text is built, as it does within this function.
    const auto bytes =
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
    std::u16string text;
    if (TryDecodeUtf8(bytes, text)) return text;
    // Not UTF-8: take the bytes one for one, which still compares ASCII names.
    return std::u16string(bytes.begin(), bytes.end());
}

}  // namespace

TBinDebugScanner::TBinDebugScanner(std::span<const std::uint8_t> data, bool cacheTables)
    : data_(data), cacheTables_(cacheTables) {
    // The checks come before the header is read. For a block that fails them header_ keeps its
    // default values, which is why the lookups test valid_ before they walk a table.
    failedCheck_ = CheckDebugData(data_);
    valid_ = failedCheck_ == DebugDataCheck::None;
    if (valid_) header_ = *ReadDebugHeader(data_);
}

bool TBinDebugScanner::GetValue(std::size_t& pos, std::uint32_t& value) const {
    if (!DecodeValue(data_, pos, value)) return false;
    return value != kDebugEndMarker;
}

bool TBinDebugScanner::TryNameOf(std::uint32_t ref, std::u16string& name) const {
    name.clear();
    if (ref == 0) return true;
    // References count from 1 so that 0 can mean no name: with NamesStart 200, reference 1 is
    // offset 200 and reference 11 is offset 210. The sum is taken in 64 bits because a large
    // reference could wrap in 32 and land inside the block.
    const std::uint64_t offset = std::uint64_t{header_.NamesStart} + ref - 1;
    if (offset >= data_.size()) return true;
    if (TryUnpackName(data_.subspan(static_cast<std::size_t>(offset)), name)) return true;
    // The failed unpacking may have left part of a name behind; callers rely on an empty one with
    // false.
    name.clear();
    return false;
}

// Unlike TryNameOf, this leaves what is already in `out` alone, so an empty name simply adds
// nothing.
bool TBinDebugScanner::TryAppendNameUtf8(std::uint32_t ref, std::string& out, std::u16string& wide) const {
    if (ref == 0) return true;
    const std::uint64_t offset = std::uint64_t{header_.NamesStart} + ref - 1;
    if (offset >= data_.size()) return true;
    return TryAppendUnpackedNameUtf8(data_.subspan(static_cast<std::size_t>(offset)), out, wide);
}

TBinDebugScanner::TableCount TBinDebugScanner::CountEntries(Table table) const {
    TableCount count;
    if (!valid_) return count;
    const auto add = [&count](const Entry&) {
        ++count.entries;
        return true;
    };
    const DebugTableShape shape = ShapeOf(table);
    // The shape holds a pointer to a header member, so one function serves all the tables. The
    // column count is a template argument of Walk and has to be chosen by a branch.
    const std::uint32_t start = header_.*shape.start;
    const WalkEnd end = shape.columns == 3 ? Walk<3>(start, add) : Walk<2>(start, add);
    count.complete = end == WalkEnd::EndMarker;
    return count;
}

std::size_t TBinDebugScanner::EntryRoom(Table table) const {
    if (!valid_) return 0;
    const std::array<std::uint32_t, 5> starts = {header_.UnitsStart, header_.SourcesStart, header_.ProcsStart,
                                                 header_.LinesStart, header_.NamesStart};
    // Data laid out otherwise (not the writer's) are counted.
    if (!std::is_sorted(starts.begin(), starts.end())) return CountEntries(table).entries;
    const DebugTableShape shape = ShapeOf(table);
    const std::uint32_t start = header_.*shape.start;
    if (start >= data_.size()) return 0;
    // The nearest start above this one ends the table, capped by the block's size in case that
    // start lies outside it.
    std::size_t end = data_.size();
    for (const std::uint32_t next : starts)
        if (next > start) end = std::min<std::size_t>(end, next);
    // Each column takes at least one byte. A two-column table from 400 to 1000 therefore has room
    // for 300 entries, usually more than it holds.
    return (end - start) / static_cast<std::size_t>(shape.columns);
}

// Callers check valid_ first. The uncached walk overwrites `found` with each entry not above addr
// and stops at the first one above it, so the last one kept is the answer.
TBinDebugScanner::Answer TBinDebugScanner::FindUnit(std::uint32_t addr, Entry& found) const {
    if (cacheTables_) return FindCached(unitCache_, addr, found);
    Answer answer = Answer::None;
    Walk<2>(header_.UnitsStart, [&](const Entry& e) {
        if (e.addr > addr) return false;
        found = e;
        answer = Answer::Found;
        return true;
    });
    return answer;
}

std::uint32_t TBinDebugScanner::FindUnitStart(std::uint32_t addr) const {
    if (!valid_) return kNoUnit;
    Entry unit;
    return FindUnit(addr, unit) == Answer::Found ? unit.addr : kNoUnit;
}

bool TBinDebugScanner::TryFindUnitName(std::uint32_t addr, std::u16string& name) const {
    name.clear();
    if (!valid_) return true;
    Entry unit;
    // No unit counts as success with an empty name; false is left for a name that was found but
    // could not be decoded.
    return FindUnit(addr, unit) == Answer::None || TryNameOf(unit.first, name);
}

template <int Columns>
TBinDebugScanner::Answer TBinDebugScanner::FindEntry(std::uint32_t start, std::uint32_t addr,
                                                     bool compareAtEnd, Entry& found) const {
    // Needed because a walk can stop at its very first entry, when `found` has not been set.
    bool remembered = false;
    const bool atEnd = Walk<Columns>(start, [&](const Entry& e) {
                           if (e.addr > addr) return false;
                           found = e;
                           remembered = true;
                           return true;
                       }) != WalkEnd::Stopped;
    if (!remembered) return Answer::None;
    // Here the walk met no entry above addr, either at the end marker or at the end of the block.
    // Only callers that pass compareAtEnd go on to the unit comparison.
    if (atEnd && !compareAtEnd) return Answer::Found;
    return InAddressUnit(found, addr);
}

TBinDebugScanner::Answer TBinDebugScanner::InAddressUnit(const Entry& entry, std::uint32_t addr) const {
    // With no unit at or below addr the start is kNoUnit, the highest 32-bit value, so an entry at
    // any lower address is refused too.
    return entry.addr < FindUnitStart(addr) ? Answer::None : Answer::Found;
}

TBinDebugScanner::Answer TBinDebugScanner::FindCachedInUnit(Cache& cache, std::uint32_t addr,
                                                            Entry& found) const {
    if (FindCached(cache, addr, found) == Answer::None) return Answer::None;
    return InAddressUnit(found, addr);
}

void TBinDebugScanner::BuildCache(Cache& cache) const {
    const std::uint32_t start = header_.*cache.start;
    cache.built = true;
    auto& entries = cache.entries;
    entries.reserve(64);
    auto add = [&](const Entry& e) {
        // Capacity grows by a quarter, 64 to 80 to 100, to keep spare memory small on large
        // tables; shrink_to_fit drops the rest afterwards.
        if (entries.size() == entries.capacity())
            entries.reserve(entries.capacity() + entries.capacity() / 4);
        entries.push_back(e);
        return true;
    };
    if (cache.columns == 3)
        Walk<3>(start, add);
    else
        Walk<2>(start, add);
    entries.shrink_to_fit();
    auto& bound = cache.bound;
    bound.resize(entries.size());
    if (cache.search == Search::LastNotAbove) {
        // Running minimum from the back: addresses 10, 30, 20 give bounds 10, 20, 20. For address
        // 25 no bound is above, so the last entry, 20, answers, as a backward scan would find.
        std::uint32_t low = 0xFFFFFFFF;
        for (std::size_t i = entries.size(); i-- > 0;) {
            low = std::min(low, entries[i].addr);
            bound[i] = low;
        }
    } else {
        // Running maximum from the front: addresses 10, 30, 20 give bounds 10, 30, 30. For address
        // 25 the first bound above is the second, so entry 10 answers, just as the walk stops at
        // 30.
        std::uint32_t high = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            high = std::max(high, entries[i].addr);
            bound[i] = high;
        }
    }
}

TBinDebugScanner::Answer TBinDebugScanner::FindCached(Cache& cache, std::uint32_t addr, Entry& found) const {
    if (!cache.built) BuildCache(cache);
    // Both searches end before the first bound above addr: for LastNotAbove
    // every later entry is above addr; for BeforeFirstAbove that is where
    // the walk stops.
    const auto& bound = cache.bound;
    const auto it = std::upper_bound(bound.begin(), bound.end(), addr);
    // Either the table is empty or its first bound is already above addr.
    if (it == bound.begin()) return Answer::None;
    found = cache.entries[static_cast<std::size_t>(it - bound.begin()) - 1];
    return Answer::Found;
}

bool TBinDebugScanner::TryProcName(const Entry& entry, std::u16string& name) const {
    name.clear();
    // Without a first part the second is ignored, so a name never starts with the joining dot.
    if (entry.first == 0) return true;
    if (!TryNameOf(entry.first, name)) return false;
    if (entry.second != 0) {
        std::u16string second;
        if (!TryNameOf(entry.second, second)) {
            name.clear();
            return false;
        }
        name.push_back(u'.');
        name += second;
    }
    return true;
}

bool TBinDebugScanner::TryFindProcName(std::uint32_t addr, std::uint32_t& offset,
                                       std::u16string& name) const {
    offset = 0;
    name.clear();
    if (!valid_) return true;
    Entry e;
    const Answer answer = cacheTables_ ? FindCachedInUnit(procCache_, addr, e)
                                       : FindEntry<3>(header_.ProcsStart, addr, false, e);
    if (answer == Answer::None) return true;
    // Set before the name is decoded, so the offset is right even when decoding fails. Address
    // 0x130 in a procedure at 0x120 gives 0x10.
    offset = addr - e.addr;
    return TryProcName(e, name);
}

std::int32_t TBinDebugScanner::FindLineNumber(std::uint32_t addr, std::uint32_t& offset) const {
    offset = 0;
    if (!valid_) return 0;
    Entry e;
    const Answer answer = cacheTables_ ? FindCachedInUnit(lineCache_, addr, e)
                                       : FindEntry<2>(header_.LinesStart, addr, false, e);
    if (answer == Answer::None) return 0;
    offset = addr - e.addr;
    // The walk's sums wrap at 32 bits, which lets line numbers go down as well as up: 20 plus
    // 0xFFFFFFFB is 15.
    return static_cast<std::int32_t>(e.first);
}

bool TBinDebugScanner::TryFindSourceName(std::uint32_t addr, std::u16string& name) const {
    name.clear();
    if (!valid_) return true;
    Entry e;
    // Also when the end marker ends the walk, the remembered block answers if
    // it is not below the unit's start: the last block of the data is found.
    const Answer answer = cacheTables_ ? FindCachedInUnit(sourceCache_, addr, e)
                                       : FindEntry<2>(header_.SourcesStart, addr, true, e);
    return answer == Answer::None || TryNameOf(e.first, name);
}

bool TBinDebugScanner::TryStoredModuleName(std::u16string& name) const {
    name.clear();
    return !valid_ || TryNameOf(header_.ModuleNameRef, name);
}

// The raising forms of the lookups that decode names.

std::u16string TBinDebugScanner::NameOf(std::uint32_t ref) const {
    return NameOrRaise([&](std::u16string& name) { return TryNameOf(ref, name); });
}

std::u16string TBinDebugScanner::FindUnitName(std::uint32_t addr) const {
    return NameOrRaise([&](std::u16string& name) { return TryFindUnitName(addr, name); });
}

std::u16string TBinDebugScanner::FindProcName(std::uint32_t addr, std::uint32_t& offset) const {
    return NameOrRaise([&](std::u16string& name) { return TryFindProcName(addr, offset, name); });
}

std::u16string TBinDebugScanner::FindSourceName(std::uint32_t addr) const {
    return NameOrRaise([&](std::u16string& name) { return TryFindSourceName(addr, name); });
}

std::u16string TBinDebugScanner::StoredModuleName() const {
    return NameOrRaise([&](std::u16string& name) { return TryStoredModuleName(name); });
}

bool TBinDebugScanner::ModuleNameMatches(std::string_view path) const {
    if (!valid_) return false;
    const std::u16string text = PathToText(path);
    // The last separator of any kind counts, so "C:\app\Main.Core.map" leaves "Main.Core.map", and
    // the cut at the last dot then leaves "Main.Core". The generator cuts its module name at the
    // last dot too.
    const std::size_t delim = text.find_last_of(u"/\\:");
    std::u16string_view name(text);
    if (delim != std::u16string::npos) name.remove_prefix(delim + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) name = name.substr(0, dot);
    // This uses the raising form, so a stored name that cannot be decoded raises instead of
    // comparing as different.
    return SameTextIgnoringCase(StoredModuleName(), name);
}

}  // namespace vorna
