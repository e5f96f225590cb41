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

std::uint32_t TBinDebugScanner::FindUnitStart(std::uint32_t addr) const {
    if (!valid_) return kNoUnit;
    std::uint32_t result = kNoUnit;
    Walk<2>(header_.UnitsStart, [&](const Entry& e) {
        if (e.addr > addr) return false;
        result = e.addr;
        return true;
    });
    return result;
}

std::u16string TBinDebugScanner::FindUnitName(std::uint32_t addr) const {
    if (!valid_) return {};
    bool found = false;
    std::uint32_t ref = 0;
    Walk<2>(header_.UnitsStart, [&](const Entry& e) {
        if (e.addr > addr) return false;
        found = true;
        ref = e.first;
        return true;
    });
    return found ? NameOf(ref) : std::u16string();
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
    return found.addr < FindUnitStart(addr) ? Answer::None : Answer::Found;
}

void TBinDebugScanner::BuildCache(Cache& cache, std::uint32_t start, int columns) const {
    cache.built = true;
    auto& entries = cache.entries;
    entries.reserve(64);
    auto add = [&](const Entry& e) {
        if (entries.size() == entries.capacity()) entries.reserve(entries.capacity() + entries.capacity() / 4);
        entries.push_back(e);
        return true;
    };
    if (columns == 3)
        Walk<3>(start, add);
    else
        Walk<2>(start, add);
    entries.shrink_to_fit();
    cache.suffixMin.resize(entries.size());
    std::uint32_t low = 0xFFFFFFFF;
    for (std::size_t i = entries.size(); i-- > 0;) {
        low = std::min(low, entries[i].addr);
        cache.suffixMin[i] = low;
    }
}

TBinDebugScanner::Answer TBinDebugScanner::FindCached(Cache& cache, std::uint32_t start, int columns,
                                                      std::uint32_t addr, Entry& found) const {
    if (!cache.built) BuildCache(cache, start, columns);
    const auto& m = cache.suffixMin;
    const auto it = std::upper_bound(m.begin(), m.end(), addr);
    if (it == m.begin()) return Answer::None;
    found = cache.entries[static_cast<std::size_t>(it - m.begin()) - 1];
    return found.addr < FindUnitStart(addr) ? Answer::None : Answer::Found;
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
    const Answer answer = cacheTables_ ? FindCached(procCache_, header_.ProcsStart, 3, addr, e)
                                       : FindEntry<3>(header_.ProcsStart, addr, false, e);
    if (answer == Answer::None) return {};
    offset = addr - e.addr;
    return ProcName(e);
}

std::int32_t TBinDebugScanner::FindLineNumber(std::uint32_t addr, std::uint32_t& offset) const {
    offset = 0;
    if (!valid_) return 0;
    Entry e;
    const Answer answer = cacheTables_ ? FindCached(lineCache_, header_.LinesStart, 2, addr, e)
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
    if (FindEntry<2>(header_.SourcesStart, addr, true, e) == Answer::None) return {};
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
