// The debug data reader; see BinDebugScanner.h.
#include "BinDebugScanner.h"

#include <algorithm>

#include "Errors.h"
#include "NameEncoding.h"

namespace vorna {

namespace {

constexpr std::uint32_t kNoUnit = 0xFFFFFFFF;

std::u16string PathToText(std::string_view path) {
    const auto bytes = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
    try {
        return DecodeUtf8(bytes);
    } catch (const EUnexpectedEOSequenceError&) {
        // Not UTF-8: take the bytes one for one, which still compares ASCII names.
        return std::u16string(bytes.begin(), bytes.end());
    }
}

}  // namespace

TBinDebugScanner::TBinDebugScanner(std::span<const std::uint8_t> data, bool cacheTables)
    : data_(data), cacheTables_(cacheTables) {
    if (data_.data() == nullptr || data_.size() <= kDebugHeaderSize || data_.size() % 4 != 0) return;
    const auto header = ReadDebugHeader(data_);
    if (!header || header->Magic != kDebugMagic || header->FormatVersion != kDebugFormatVersion) return;
    header_ = *header;
    valid_ = header_.DataSumSet == 0 || ChecksumHolds(data_);
}

bool TBinDebugScanner::GetValue(std::size_t& pos, std::uint32_t& value) const {
    if (!DecodeValue(data_, pos, value)) return false;
    return value != kDebugEndMarker;
}

std::u16string TBinDebugScanner::NameOf(std::uint32_t ref) const {
    if (ref == 0) return {};
    const std::uint64_t offset = std::uint64_t{header_.NamesStart} + ref - 1;
    if (offset >= data_.size()) return {};
    return UnpackName(data_.subspan(static_cast<std::size_t>(offset)));
}

template <int Columns, typename Visit>
bool TBinDebugScanner::Walk(std::uint32_t start, Visit&& visit) const {
    std::size_t pos = start;
    if (pos >= data_.size()) return true;
    Entry running;
    std::uint32_t value;
    for (;;) {
        if (!GetValue(pos, value)) return true;
        running.addr += value;
        if (!DecodeValue(data_, pos, value)) return true;
        running.first += value;
        if constexpr (Columns == 3) {
            if (!DecodeValue(data_, pos, value)) return true;
            running.second += value;
        }
        if (!visit(static_cast<const Entry&>(running))) return false;
    }
}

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

std::u16string TBinDebugScanner::FindUnitName(std::uint32_t addr) const {
    if (!valid_) return {};
    Entry unit;
    return FindUnit(addr, unit) == Answer::Found ? NameOf(unit.first) : std::u16string();
}

template <int Columns>
TBinDebugScanner::Answer TBinDebugScanner::FindEntry(std::uint32_t start, std::uint32_t addr,
                                                     bool compareAtEnd, Entry& found) const {
    bool remembered = false;
    const bool atEnd = Walk<Columns>(start, [&](const Entry& e) {
        if (e.addr > addr) return false;
        found = e;
        remembered = true;
        return true;
    });
    if (!remembered) return Answer::None;
    if (atEnd && !compareAtEnd) return Answer::Found;
    return InAddressUnit(found, addr);
}

TBinDebugScanner::Answer TBinDebugScanner::InAddressUnit(const Entry& entry, std::uint32_t addr) const {
    return entry.addr < FindUnitStart(addr) ? Answer::None : Answer::Found;
}

TBinDebugScanner::Answer TBinDebugScanner::FindCachedInUnit(Cache& cache, std::uint32_t addr, Entry& found) const {
    if (FindCached(cache, addr, found) == Answer::None) return Answer::None;
    return InAddressUnit(found, addr);
}

void TBinDebugScanner::BuildCache(Cache& cache) const {
    const std::uint32_t start = header_.*cache.start;
    cache.built = true;
    auto& entries = cache.entries;
    entries.reserve(64);
    auto add = [&](const Entry& e) {
        if (entries.size() == entries.capacity()) entries.reserve(entries.capacity() + entries.capacity() / 4);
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
        std::uint32_t low = 0xFFFFFFFF;
        for (std::size_t i = entries.size(); i-- > 0;) {
            low = std::min(low, entries[i].addr);
            bound[i] = low;
        }
    } else {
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
    if (it == bound.begin()) return Answer::None;
    found = cache.entries[static_cast<std::size_t>(it - bound.begin()) - 1];
    return Answer::Found;
}

std::u16string TBinDebugScanner::ProcName(const Entry& entry) const {
    if (entry.first == 0) return {};
    std::u16string name = NameOf(entry.first);
    if (entry.second != 0) {
        name.push_back(u'.');
        name += NameOf(entry.second);
    }
    return name;
}

std::u16string TBinDebugScanner::FindProcName(std::uint32_t addr, std::uint32_t& offset) const {
    offset = 0;
    if (!valid_) return {};
    Entry e;
    const Answer answer = cacheTables_ ? FindCachedInUnit(procCache_, addr, e)
                                       : FindEntry<3>(header_.ProcsStart, addr, false, e);
    if (answer == Answer::None) return {};
    offset = addr - e.addr;
    return ProcName(e);
}

std::int32_t TBinDebugScanner::FindLineNumber(std::uint32_t addr, std::uint32_t& offset) const {
    offset = 0;
    if (!valid_) return 0;
    Entry e;
    const Answer answer = cacheTables_ ? FindCachedInUnit(lineCache_, addr, e)
                                       : FindEntry<2>(header_.LinesStart, addr, false, e);
    if (answer == Answer::None) return 0;
    offset = addr - e.addr;
    return static_cast<std::int32_t>(e.first);
}

std::u16string TBinDebugScanner::FindSourceName(std::uint32_t addr) const {
    if (!valid_) return {};
    Entry e;
    // Also when the end marker ends the walk, the remembered block answers if
    // it is not below the unit's start: the last block of the data is found.
    const Answer answer = cacheTables_ ? FindCachedInUnit(sourceCache_, addr, e)
                                       : FindEntry<2>(header_.SourcesStart, addr, true, e);
    if (answer == Answer::None) return {};
    return NameOf(e.first);
}

std::u16string TBinDebugScanner::StoredModuleName() const {
    if (!valid_) return {};
    return NameOf(header_.ModuleNameRef);
}

bool TBinDebugScanner::ModuleNameMatches(std::string_view path) const {
    if (!valid_) return false;
    const std::u16string text = PathToText(path);
    const std::size_t delim = text.find_last_of(u"/\\:");
    std::u16string_view name(text);
    if (delim != std::u16string::npos) name.remove_prefix(delim + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) name = name.substr(0, dot);
    return SameTextIgnoringCase(StoredModuleName(), name);
}

}  // namespace vorna
