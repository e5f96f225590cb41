#include "moduledata/DebugTables.h"

#include <algorithm>
#include <unordered_map>

#include "platform/CodePage.h"
#include "platform/Errors.h"

namespace vorna {

namespace {

// Names repeat (every procedure of a unit starts with the unit's name), so
// each reference is decoded once.
class NameCache {
public:
    explicit NameCache(const TBinDebugScanner& reader) : reader_(reader) {}
    const std::string& operator()(std::uint32_t ref) {
        auto [it, added] = names_.try_emplace(ref);
        if (added) it->second = UnicodeToUtf8(reader_.NameOf(ref));
        return it->second;
    }

private:
    const TBinDebugScanner& reader_;
    std::unordered_map<std::uint32_t, std::string> names_;
};

template <typename Entry>
void SortByAddress(std::vector<Entry>& table) {
    std::stable_sort(table.begin(), table.end(),
                     [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
}

}  // namespace

DebugTables ReadDebugTables(std::span<const std::uint8_t> data) {
    const TBinDebugScanner reader(data, false);
    if (!reader.IsValid()) throw Exception("The debug data are invalid.");
    using Table = TBinDebugScanner::Table;
    NameCache names(reader);
    DebugTables tables;
    tables.moduleName = UnicodeToUtf8(reader.StoredModuleName());
    tables.units.reserve(reader.CountEntries(Table::Units).entries);
    tables.sources.reserve(reader.CountEntries(Table::Sources).entries);
    tables.procedures.reserve(reader.CountEntries(Table::Procedures).entries);
    tables.lines.reserve(reader.CountEntries(Table::Lines).entries);
    reader.VisitTable(Table::Units, [&](const TBinDebugScanner::TableEntry& e) {
        tables.units.push_back({e.addr, names(e.first)});
    });
    reader.VisitTable(Table::Sources, [&](const TBinDebugScanner::TableEntry& e) {
        tables.sources.push_back({e.addr, names(e.first)});
    });
    reader.VisitTable(Table::Procedures, [&](const TBinDebugScanner::TableEntry& e) {
        std::string name = e.first != 0 ? names(e.first) : std::string();
        if (e.first != 0 && e.second != 0) name += "." + names(e.second);
        tables.procedures.push_back({e.addr, std::move(name)});
    });
    reader.VisitTable(Table::Lines, [&](const TBinDebugScanner::TableEntry& e) {
        tables.lines.push_back({e.addr, static_cast<std::int32_t>(e.first)});
    });
    SortByAddress(tables.units);
    SortByAddress(tables.sources);
    SortByAddress(tables.procedures);
    SortByAddress(tables.lines);
    return tables;
}

}  // namespace vorna
