#include "moduledata/DebugTables.h"

#include <algorithm>
#include <unordered_map>

#include "platform/CodePage.h"
#include "platform/Concurrency.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"

namespace vorna {

namespace {

// Decodes names into the tables' arena.  Unit and file names, and the first
// part of procedure names (the unit again), repeat: each reference of those
// is decoded once.  The second part of a procedure name is nearly always
// its own, so it is decoded each time, through buffers kept between names.
class NameReader {
public:
    NameReader(const TBinDebugScanner& reader, StringArena& arena) : reader_(reader), arena_(arena) {}

    std::string_view Shared(std::uint32_t ref) {
        auto [it, added] = shared_.try_emplace(ref);
        if (added) {
            text_.clear();
            AppendName(ref, text_);
            it->second = arena_.Add(text_);
        }
        return it->second;
    }

    // "first.second", or one of them when the other is absent (ref 0).
    std::string_view Procedure(std::uint32_t first, std::uint32_t second) {
        if (first == 0) return {};
        if (second == 0) return Shared(first);
        text_.assign(Shared(first));
        text_.push_back('.');
        AppendName(second, text_);
        return arena_.Add(text_);
    }

private:
    void AppendName(std::uint32_t ref, std::string& out) {
        if (!reader_.TryAppendNameUtf8(ref, out, wide_)) reader_.NameOf(ref);  // raises the reader's error
    }

    const TBinDebugScanner& reader_;
    StringArena& arena_;
    std::unordered_map<std::uint32_t, std::string_view> shared_;
    std::u16string wide_;
    std::string text_;
};

// The tables come sorted from the writer; data from elsewhere may not be.
template <typename Entry>
void SortByAddress(std::vector<Entry>& table) {
    const auto byAddress = [](const Entry& a, const Entry& b) { return a.relative < b.relative; };
    if (!std::is_sorted(table.begin(), table.end(), byAddress))
        std::stable_sort(table.begin(), table.end(), byAddress);
}

}  // namespace

DebugTables ReadDebugTables(std::span<const std::uint8_t> data) {
    const TBinDebugScanner reader(data, false);
    if (!reader.IsValid()) throw Exception("The debug data are invalid.");
    using Table = TBinDebugScanner::Table;
    DebugTables tables;
    NameReader names(reader, tables.names);
    tables.moduleName = UnicodeToUtf8(reader.StoredModuleName());
    // Room from the tables' extents rather than a count (a walk of its own
    // through millions of values); what stays unused costs address space.
    ReserveWithHugePages(tables.units, reader.EntryRoom(Table::Units));
    ReserveWithHugePages(tables.sources, reader.EntryRoom(Table::Sources));
    ReserveWithHugePages(tables.procedures, reader.EntryRoom(Table::Procedures));
    // The lines, most of the entries and no names, are read on a thread of
    // their own while the names are decoded.
    auto lines = StartBeside([&reader, &tables] {
        ReserveWithHugePages(tables.lines, reader.EntryRoom(Table::Lines));
        reader.VisitTable(Table::Lines, [&](const TBinDebugScanner::TableEntry& e) {
            tables.lines.push_back({e.addr, static_cast<std::int32_t>(e.first)});
        });
        SortByAddress(tables.lines);
    });
    reader.VisitTable(Table::Units, [&](const TBinDebugScanner::TableEntry& e) {
        tables.units.push_back({e.addr, names.Shared(e.first)});
    });
    reader.VisitTable(Table::Sources, [&](const TBinDebugScanner::TableEntry& e) {
        tables.sources.push_back({e.addr, names.Shared(e.first)});
    });
    reader.VisitTable(Table::Procedures, [&](const TBinDebugScanner::TableEntry& e) {
        tables.procedures.push_back({e.addr, names.Procedure(e.first, e.second)});
    });
    SortByAddress(tables.units);
    SortByAddress(tables.sources);
    SortByAddress(tables.procedures);
    lines.get();
    return tables;
}

}  // namespace vorna
