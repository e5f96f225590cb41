#include "vornapdb/PdbContentBuilder.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <unordered_map>

#include "debuginfo/BinDebugFormat.h"
#include "pdb/SymbolStreams.h"
#include "platform/CodePage.h"
#include "platform/Concurrency.h"
#include "platform/Errors.h"
#include "platform/MemoryHints.h"

namespace vorna {

namespace {

struct Place {
    std::uint16_t section = 0;  // 1-based
    std::uint32_t offset = 0;
    std::uint32_t sectionEnd = 0;  // RVA where the section's mapped extent ends
};

std::optional<Place> PlaceOf(const PeImage& image, std::uint32_t relative) {
    const std::uint64_t rva = std::uint64_t(relative) + kRelativeAddressOrigin;
    if (rva > 0xFFFFFFFFull) return std::nullopt;
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& s = image.sections[i];
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.MappedSize())
            return Place{static_cast<std::uint16_t>(i + 1),
                         static_cast<std::uint32_t>(rva - s.virtualAddress),
                         s.virtualAddress + s.MappedSize()};
    }
    return std::nullopt;
}

// Entries at one address: the last one in table order is the one a lookup
// finds.  Pointers into the table, so names are not copied.
template <typename Entry>
std::vector<const Entry*> LastAtEachAddress(const std::vector<Entry>& table) {
    std::vector<const Entry*> kept;
    kept.reserve(table.size());
    for (const Entry& e : table) {
        if (!kept.empty() && kept.back()->relative == e.relative)
            kept.back() = &e;
        else
            kept.push_back(&e);
    }
    return kept;
}

// Lines of one code range, cut into blocks as they come.  Wine's dbghelp
// finds no line in a block whose lines switch between files (include
// files), so each run of lines in one file is a block of its own, from its
// first line (code before a range's first line has none) up to the next
// block or the range's end.
class LineBlocks {
public:
    LineBlocks(std::vector<PdbLineBlock>& into, std::vector<PdbLine>& lines, std::uint16_t section,
               std::uint32_t offset, std::uint32_t size)
        : into_(into), lines_(lines), section_(section), offset_(offset), size_(size), first_(lines.size()) {}

    // `offset` from the range's start, above the last line's.
    void Add(std::uint32_t offset, std::uint32_t line, std::uint32_t file) {
        if (open_ != 0 && file_ != file) Close(offset);
        if (open_ == 0) begin_ = offset;
        lines_.push_back({offset - begin_, line, file});
        ++open_;
        file_ = file;
    }
    void Finish() { Close(size_); }

private:
    void Close(std::uint32_t end) {
        if (open_ == 0) return;
        into_.push_back({section_, offset_ + begin_, end - begin_, first_, open_});
        first_ += open_;
        open_ = 0;
    }

    std::vector<PdbLineBlock>& into_;
    std::vector<PdbLine>& lines_;
    const std::uint16_t section_;
    const std::uint32_t offset_, size_;
    std::size_t first_;        // the open block's first line
    std::size_t open_ = 0;     // its lines so far (kept here, not asked of the table each time)
    std::uint32_t file_ = 0;   // the file of its last line
    std::uint32_t begin_ = 0;  // the open block's start, from the range's start
};

// The unit's own source among its files: the one named after the unit
// (Unit1.pas for Unit1, System.Win.Registry.pas for System.Win.Registry),
// else the first.
std::size_t UnitSourceFile(const PdbModule& mod) {
    const auto sameLetters = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (std::size_t i = 0; i < mod.files.size(); ++i) {
        std::string_view file = mod.files[i];
        file = file.substr(file.find_last_of("/\\") + 1);
        if (const std::size_t dot = file.rfind('.'); dot != std::string_view::npos)
            file = file.substr(0, dot);
        if (sameLetters(file, mod.name)) return i;
    }
    return mod.files.empty() ? PdbModule::kNoFile : 0;
}

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

}  // namespace

MapPublics MapPublicsOf(const TMapScanner& map) {
    MapPublics publics;
    ReserveWithHugePages(publics.entries, map.PublicTable().size());
    // Relative addresses count from the first segment's start.  Where the
    // MAP gives the segments' starts as addresses, that holds for all; where
    // every segment starts at 0000 (older linkers), only the first one's
    // (the code's) are the module's: a data public there would be taken for
    // the code at the same offset, so those are left out.
    const auto& classes = map.ClassTable();
    const bool absolute = !classes.empty() && classes.front().BaseAddr != 0;
    const std::uint16_t first = classes.empty() ? 0 : classes.front().SegNumber;
    std::string name;
    for (const auto& e : map.PublicTable()) {
        if (!absolute && e.SegNumber != first) {
            ++publics.unplaced;
            continue;
        }
        const std::string_view text = TAbstractMapParser::MapTextSpan(e.NamePos, true);
        if (IsAsciiText(text)) {  // the same bytes in UTF-8: no copy on the way
            publics.entries.push_back({e.RelAddr, publics.names.Add(text)});
            continue;
        }
        name.clear();
        AppendAnsiAsUtf8(text, name);
        publics.entries.push_back({e.RelAddr, publics.names.Add(name)});
    }
    return publics;
}

namespace {

// The units' code ranges in address order, each one step: its module (the
// unit's, made on first sight), its procedures, its lines.  The procedure,
// line and source tables are walked once, their cursors kept across ranges.
class UnitRanges {
public:
    UnitRanges(const DebugTables& tables, const PeImage& image, PdbContent& content)
        : image_(image),
          content_(content),
          units_(LastAtEachAddress(tables.units)),
          procedures_(LastAtEachAddress(tables.procedures)),
          lines_(tables.lines),
          sources_(tables.sources) {
        // At most one line per line entry and one per procedure start.
        ReserveWithHugePages(content.lines, lines_.size() + procedures_.size());
    }

    void AddAll() {
        for (std::size_t u = 0; u < units_.size(); ++u)
            if (const auto range = RangeOf(u)) Add(*range);
    }

    std::size_t procedureCount = 0, lineCount = 0;

private:
    struct Range {
        std::string_view unit;
        std::uint32_t start = 0;
        std::uint64_t end = 0;  // relative, exclusive
        Place place;
        std::uint32_t Size() const { return static_cast<std::uint32_t>(end - start); }
        std::uint32_t ToPlace(std::uint32_t relative) const { return place.offset + (relative - start); }
    };
    struct Module {
        PdbModule& mod;
        std::unordered_map<std::string_view, std::uint32_t>& fileIndex;
    };

    // The unit's range: from its start to the next unit's or its section's
    // end; nothing when that is empty.
    std::optional<Range> RangeOf(std::size_t u) const {
        const std::uint32_t start = units_[u]->relative;
        const auto place = PlaceOf(image_, start);
        if (!place)
            throw Exception(
                "The unit " + std::string(units_[u]->name) + " at relative address " + Hex(start) +
                " lies outside the module's sections: the debug data do not belong to this module.");
        std::uint64_t end = std::uint64_t(place->sectionEnd) - kRelativeAddressOrigin;
        if (u + 1 < units_.size()) end = std::min<std::uint64_t>(end, units_[u + 1]->relative);
        if (end <= start) return std::nullopt;
        return Range{units_[u]->name, start, end, *place};
    }

    void Add(const Range& range) {
        Module module = ModuleNamed(range.unit);
        module.mod.ranges.push_back({range.place.section, range.place.offset, range.Size()});
        AddProcedures(module.mod, range);
        AddLines(module, range);
    }

    Module ModuleNamed(std::string_view name) {
        auto [it, added] = moduleOf_.try_emplace(name, content_.modules.size());
        if (added) {
            content_.modules.emplace_back().name = name;
            fileIndex_.emplace_back();
        }
        return {content_.modules[it->second], fileIndex_[it->second]};
    }

    // Procedures of the range, each up to the next one or the range's end.
    void AddProcedures(PdbModule& mod, const Range& range) {
        while (p_ < procedures_.size() && procedures_[p_]->relative < range.start) ++p_;
        procStarts_.clear();
        for (; p_ < procedures_.size() && procedures_[p_]->relative < range.end; ++p_) {
            const std::uint32_t start = procedures_[p_]->relative;
            const std::uint64_t end = p_ + 1 < procedures_.size()
                                          ? std::min<std::uint64_t>(procedures_[p_ + 1]->relative, range.end)
                                          : range.end;
            mod.procedures.push_back({procedures_[p_]->name, range.place.section, range.ToPlace(start),
                                      static_cast<std::uint32_t>(end - start)});
            procStarts_.push_back(start);
            ++procedureCount;
        }
    }

    // The lines of the range as one stretch (cut where the file changes,
    // see LineBlocks), not one block per procedure: lldb 14 loses the
    // first line of a block that starts where another block of the same
    // unit ends.  A procedure that does not start with a line of its own
    // gets the line in effect there (the one vornainfo gives): Wine's
    // dbghelp looks for lines inside the procedure only.
    void AddLines(Module& module, const Range& range) {
        // The table as a local span, and what the loop asks of each line in
        // locals: the loop stores lines, which the compiler cannot tell
        // apart from the vectors' own pointers and the helpers' members.
        const std::span<const DebugLineEntry> lines(lines_);
        std::size_t l = l_;
        while (l < lines.size() && lines[l].relative < range.start) ++l;
        while (src_ < sources_.size() && sources_[src_].relative < range.start) ++src_;
        SourceInEffect source{sources_, src_, module};
        LineBlocks blocks(module.mod.lineBlocks, content_.lines, range.place.section,
                          range.ToPlace(range.start), range.Size());
        ProcedureStartLines starts{procStarts_, range.start, blocks};
        std::uint32_t file = SourceInEffect::kNone;
        std::uint64_t nextSource = source.NextAt(), nextStart = starts.NextAt();
        PdbLine inEffect{};  // the last line placed in the range, when `placed`
        bool placed = false;
        std::size_t count = 0;
        for (; l < lines.size() && lines[l].relative < range.end; ++l) {
            const DebugLineEntry entry = lines[l];
            if (l + 1 < lines.size() && lines[l + 1].relative == entry.relative) continue;
            if (entry.relative >= nextSource) {
                file = source.FileAt(entry.relative);
                nextSource = source.NextAt();
            }
            if (entry.line <= 0 || file == SourceInEffect::kNone) continue;
            if (nextStart < entry.relative) {
                starts.FillBelow(entry.relative, inEffect, placed);
                nextStart = starts.NextAt();
            }
            inEffect = {entry.relative - range.start, static_cast<std::uint32_t>(entry.line), file};
            blocks.Add(inEffect.offset, inEffect.line, inEffect.file);
            placed = true;
            ++count;
        }
        l_ = l;
        lineCount += count;
        starts.FillBelow(range.end, inEffect, placed);
        blocks.Finish();
    }

    // The source in effect at an address: the last source entry not above
    // it and not before the range's start; its index among the module's
    // files (added on first sight), kNone before the first one.  (Not an
    // optional: it is asked for every line, and an optional's two fields,
    // stored apart and loaded as one, stall the loop on each.)
    struct SourceInEffect {
        static constexpr std::uint32_t kNone = 0xFFFFFFFF;
        std::span<const DebugTableEntry> sources;
        std::size_t next;
        Module& module;
        std::uint32_t current = kNone;

        std::uint32_t FileAt(std::uint32_t relative) {
            for (; next < sources.size() && sources[next].relative <= relative; ++next) {
                auto [f, fresh] = module.fileIndex.try_emplace(
                    sources[next].name, static_cast<std::uint32_t>(module.mod.files.size()));
                if (fresh) module.mod.files.push_back(sources[next].name);
                current = f->second;
            }
            return current;
        }
        // The address from which FileAt has more to say.
        std::uint64_t NextAt() const { return next < sources.size() ? sources[next].relative : kNever; }
    };

    // The line in effect at the procedure starts that have no line of their
    // own, as the lines arrive.
    struct ProcedureStartLines {
        std::span<const std::uint32_t> procStarts;
        std::uint32_t rangeStart;
        LineBlocks& blocks;
        std::size_t next = 0;

        // `inEffect` is the last line placed, when `placed`.
        void FillBelow(std::uint64_t before, const PdbLine& inEffect, bool placed) {
            for (; next < procStarts.size() && procStarts[next] < before; ++next)
                if (placed && inEffect.offset != procStarts[next] - rangeStart)
                    blocks.Add(procStarts[next] - rangeStart, inEffect.line, inEffect.file);
        }
        // The start of the next procedure to fill, if any.
        std::uint64_t NextAt() const { return next < procStarts.size() ? procStarts[next] : kNever; }
    };

    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    const PeImage& image_;
    PdbContent& content_;
    const std::vector<const DebugTableEntry*> units_;
    const std::vector<const DebugTableEntry*> procedures_;
    const std::vector<DebugLineEntry>& lines_;  // the last one at an address is taken as it comes
    const std::vector<DebugTableEntry>& sources_;
    std::unordered_map<std::string_view, std::size_t> moduleOf_;
    std::vector<std::unordered_map<std::string_view, std::uint32_t>> fileIndex_;
    std::size_t p_ = 0, l_ = 0, src_ = 0;
    std::vector<std::uint32_t> procStarts_;  // of the range at hand
};

}  // namespace

PdbContent BuildPdbContent(const DebugTables& tables, const PeImage& image, const MapPublics* publics,
                           PdbContentFacts* facts) {
    PdbContent content;
    content.machine = image.machine;
    content.sections = image.sections;
    // The MAP's publics are placed beside the units' ranges, and their
    // stream built ahead: each fills its own tables.
    struct Placed {
        std::vector<PdbPublic> publics;
        std::size_t outside = 0;
        PdbPublicsStream stream;
    };
    auto placing = StartBeside([&] {
        Placed placed;
        if (!publics) return placed;
        placed.outside = publics->unplaced;
        ReserveWithHugePages(placed.publics, publics->entries.size());
        for (const MapPublic& pub : publics->entries) {
            const auto place = PlaceOf(image, pub.relative);
            if (!place || pub.name.empty()) {
                ++placed.outside;
                continue;
            }
            const PeSection& s = image.sections[place->section - 1];
            const bool code = (s.characteristics & (kScnCntCode | kScnMemExecute)) != 0;
            placed.publics.push_back({pub.name, place->section, place->offset, code});
        }
        placed.stream = BuildPublicsStream(placed.publics);
        return placed;
    });
    UnitRanges ranges(tables, image, content);
    ranges.AddAll();
    const std::size_t procedureCount = ranges.procedureCount, lineCount = ranges.lineCount;

    Placed placed = placing.get();
    const std::size_t outside = placed.outside;
    content.publics = std::move(placed.publics);  // the same elements: the stream stays theirs
    content.publicsStream = std::move(placed.stream);
    if (!publics) {
        for (const PdbModule& mod : content.modules)
            for (const PdbProcedure& proc : mod.procedures)
                content.publics.push_back({proc.name, proc.section, proc.offset, true});
    }

    for (PdbModule& mod : content.modules) mod.sourceFile = UnitSourceFile(mod);

    // What stays the same when the module is bound (and so the GUID with
    // it): machine, time stamp, image base and where its code lies.
    ByteWriter identity;
    identity.u16(image.machine);
    identity.u32(image.timeDateStamp);
    identity.u64(image.imageBase);
    for (const PeSection& s : image.sections)
        if (s.characteristics & (kScnCntCode | kScnMemExecute)) {
            identity.u32(s.virtualAddress);
            identity.u32(s.MappedSize());
        }
    content.identity = identity.take();

    if (facts) {
        facts->modules = content.modules.size();
        facts->procedures = procedureCount;
        facts->lines = lineCount;
        facts->publics = content.publics.size();
        facts->publicsOutside = outside;
    }
    return content;
}

}  // namespace vorna
