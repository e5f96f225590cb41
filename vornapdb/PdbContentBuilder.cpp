#include "vornapdb/PdbContentBuilder.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/CodePage.h"
#include "platform/Errors.h"

namespace vorna {

namespace {

constexpr std::uint32_t kFirstCodeRva = 0x1000;

struct Place {
    std::uint16_t section = 0;  // 1-based
    std::uint32_t offset = 0;
    std::uint32_t sectionEnd = 0;  // RVA where the section's mapped extent ends
};

std::optional<Place> PlaceOf(const PeImage& image, std::uint32_t relative) {
    const std::uint64_t rva = std::uint64_t(relative) + kFirstCodeRva;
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

// Wine's dbghelp finds no line in a block whose lines switch between files
// (include files), so each run of lines in one file is a block of its own.
void SplitByFile(PdbLineBlock block, std::vector<PdbLineBlock>& into) {
    std::size_t i = 0;
    while (i < block.lines.size()) {
        std::size_t j = i;
        while (j < block.lines.size() && block.lines[j].file == block.lines[i].file) ++j;
        const std::uint32_t begin = i == 0 ? 0 : block.lines[i].offset;
        const std::uint32_t end = j < block.lines.size() ? block.lines[j].offset : block.size;
        PdbLineBlock part{block.section, block.offset + begin, end - begin, {}};
        for (std::size_t k = i; k < j; ++k)
            part.lines.push_back({block.lines[k].offset - begin, block.lines[k].line, block.lines[k].file});
        into.push_back(std::move(part));
        i = j;
    }
}

std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

}  // namespace

std::vector<MapPublic> MapPublicsOf(const TMapScanner& map) {
    std::vector<MapPublic> publics;
    publics.reserve(map.PublicTable().size());
    for (const auto& e : map.PublicTable())
        publics.push_back({e.RelAddr, UnicodeToUtf8(TAbstractMapParser::MapTextToString(e.NamePos, true))});
    return publics;
}

PdbContent BuildPdbContent(const DebugTables& tables, const PeImage& image, std::vector<MapPublic>* publics,
                           PdbContentFacts* facts) {
    PdbContent content;
    content.machine = image.machine;
    content.sections = image.sections;

    const auto units = LastAtEachAddress(tables.units);
    const auto procedures = LastAtEachAddress(tables.procedures);
    const auto lines = LastAtEachAddress(tables.lines);
    const auto& sources = tables.sources;

    std::unordered_map<std::string, std::size_t> moduleOf;
    std::vector<std::unordered_map<std::string, std::uint32_t>> fileIndex;
    std::size_t p = 0, l = 0, src = 0;
    std::size_t procedureCount = 0, lineCount = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const std::uint32_t start = units[u]->relative;
        const auto place = PlaceOf(image, start);
        if (!place)
            throw Exception(
                "The unit " + units[u]->name + " at relative address " + Hex(start) +
                " lies outside the module's sections: the debug data do not belong to this module.");
        std::uint64_t end = std::uint64_t(place->sectionEnd) - kFirstCodeRva;
        if (u + 1 < units.size()) end = std::min<std::uint64_t>(end, units[u + 1]->relative);
        if (end <= start) continue;

        auto [it, added] = moduleOf.try_emplace(units[u]->name, content.modules.size());
        if (added) {
            content.modules.emplace_back();
            content.modules.back().name = units[u]->name;
            fileIndex.emplace_back();
        }
        PdbModule& mod = content.modules[it->second];
        auto& files = fileIndex[it->second];
        const auto size = static_cast<std::uint32_t>(end - start);
        mod.ranges.push_back({place->section, place->offset, size});
        auto toPlace = [&](std::uint32_t relative) { return place->offset + (relative - start); };

        // The source in effect at an address: the last source entry not
        // above it and not before the unit's start.
        while (src < sources.size() && sources[src].relative < start) ++src;
        std::size_t srcHere = src;
        std::optional<std::uint32_t> currentFile;
        auto fileAt = [&](std::uint32_t relative) -> std::optional<std::uint32_t> {
            while (srcHere < sources.size() && sources[srcHere].relative <= relative) {
                auto [f, fresh] =
                    files.try_emplace(sources[srcHere].name, static_cast<std::uint32_t>(mod.files.size()));
                if (fresh) mod.files.push_back(sources[srcHere].name);
                currentFile = f->second;
                ++srcHere;
            }
            return currentFile;
        };

        // Procedures of the range, each up to the next one or the range's end.
        while (p < procedures.size() && procedures[p]->relative < start) ++p;
        std::vector<std::uint32_t> procStarts;
        for (; p < procedures.size() && procedures[p]->relative < end; ++p) {
            const std::uint32_t pStart = procedures[p]->relative;
            const std::uint64_t pEnd =
                p + 1 < procedures.size() ? std::min<std::uint64_t>(procedures[p + 1]->relative, end) : end;
            mod.procedures.push_back({procedures[p]->name, place->section, toPlace(pStart),
                                      static_cast<std::uint32_t>(pEnd - pStart)});
            procStarts.push_back(pStart);
            ++procedureCount;
        }

        // The lines of the range as one block (split where the file changes,
        // see SplitByFile), not one block per procedure: lldb 14 loses the
        // first line of a block that starts where another block of the same
        // unit ends.  A procedure that does not start with a line of its own
        // gets the line in effect there (the one vornainfo gives): Wine's
        // dbghelp looks for lines inside the procedure only.
        while (l < lines.size() && lines[l]->relative < start) ++l;
        PdbLineBlock block{place->section, toPlace(start), size, {}};
        std::optional<PdbLine> inEffect;  // the last line placed in this range
        std::size_t nextProc = 0;
        auto fillUpTo = [&](std::uint64_t before) {  // procedure starts below `before`
            for (; nextProc < procStarts.size() && procStarts[nextProc] < before; ++nextProc)
                if (inEffect && inEffect->offset != procStarts[nextProc] - start)
                    block.lines.push_back({procStarts[nextProc] - start, inEffect->line, inEffect->file});
        };
        for (; l < lines.size() && lines[l]->relative < end; ++l) {
            const auto file = fileAt(lines[l]->relative);
            if (lines[l]->line <= 0 || !file) continue;
            fillUpTo(lines[l]->relative);
            PdbLine line{lines[l]->relative - start, static_cast<std::uint32_t>(lines[l]->line), *file};
            if (!block.lines.empty() && block.lines.back().offset == line.offset) block.lines.pop_back();
            block.lines.push_back(line);
            inEffect = line;
            ++lineCount;
        }
        fillUpTo(end);
        if (!block.lines.empty()) SplitByFile(std::move(block), mod.lineBlocks);
        while (l < lines.size() && lines[l]->relative < end) ++l;
    }

    std::size_t outside = 0;
    if (publics) {
        content.publics.reserve(publics->size());
        for (MapPublic& pub : *publics) {
            const auto place = PlaceOf(image, pub.relative);
            if (!place || pub.name.empty()) {
                ++outside;
                continue;
            }
            const PeSection& s = image.sections[place->section - 1];
            const bool code = (s.characteristics & (kScnCntCode | kScnMemExecute)) != 0;
            content.publics.push_back({std::move(pub.name), place->section, place->offset, code});
        }
    } else {
        for (const PdbModule& mod : content.modules)
            for (const PdbProcedure& proc : mod.procedures)
                content.publics.push_back({proc.name, proc.section, proc.offset, true});
    }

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
