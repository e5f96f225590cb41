// What must hold between a module and its copy bound to a PDB by
// BindCodeView, as plain functions that return what is wrong (empty when
// all holds), so that the table test and the fuzz target of the debug
// directory update check the same things:
//   - the bound module reads back; it has exactly one CodeView entry, holding
//     the record, whose address and file pointer name the same bytes;
//   - every other debug entry keeps its header and its data (what its
//     address maps to, and what its file pointer names), and a zero address
//     or pointer stays zero;
//   - resources, the entry point, image base, every section but the resource
//     section (sizes, flags, bytes), the certificate table and the COFF
//     symbol table are kept, and at most one section is added;
//   - binding the bound module again lays it out to the very same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/PeWriter.h"

namespace vorna::bindcheck {

using Span = std::span<const std::uint8_t>;

// A CodeView record whose GUID depends on the section table it is given, as
// vornapdb's does (the PDB holds the bound module's section headers).
inline ByteString TestRecord(const std::vector<PeSection>& sections, std::string_view pdbName = "m.pdb") {
    std::uint64_t h1 = 0xcbf29ce484222325ull, h2 = 0x84222325cbf29ce4ull;
    auto mix = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t b = static_cast<std::uint8_t>(v >> (8 * i));
            h1 = (h1 ^ b) * 0x100000001b3ull;
            h2 = (h2 ^ b) * 0x100000001b3ull + 1;
        }
    };
    for (const auto& s : sections) {
        for (std::uint8_t c : s.name) mix(c);
        VisitSectionHeaderFields(s, [&](std::size_t, auto field) { mix(static_cast<std::uint32_t>(field)); });
    }
    ByteWriter w;
    for (char c : std::string_view("RSDS")) w.u8(static_cast<std::uint8_t>(c));
    w.u64(h1);
    w.u64(h2);
    w.u32(1);  // age
    for (char c : pdbName) w.u8(static_cast<std::uint8_t>(c));
    w.u8(0);
    return w.take();
}

// The bytes an entry's address maps to, and those its file pointer names.
inline std::optional<Span> AddressData(Span file, const PeImage& image, const PeDebugEntry& e) {
    if (e.addressOfRawData == 0) return std::nullopt;
    auto at = image.RvaToOffset(e.addressOfRawData, e.sizeOfData);
    if (!at) return std::nullopt;
    return file.subspan(static_cast<std::size_t>(*at), e.sizeOfData);
}
inline std::optional<Span> PointerData(Span file, const PeDebugEntry& e) {
    if (e.pointerToRawData == 0 || std::uint64_t(e.pointerToRawData) + e.sizeOfData > file.size())
        return std::nullopt;
    return file.subspan(e.pointerToRawData, e.sizeOfData);
}
inline bool Same(Span a, Span b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The debug entries of `after` against those of `before`: with
// `codeViewReplaced`, the old CodeView entries gone and one new one last.
inline std::string CheckDebugEntries(Span before, const PeImage& old, Span after, const PeImage& now,
                                     bool codeViewReplaced) {
    std::vector<PeDebugEntry> kept, result;
    for (const auto& e : old.debugEntries)
        if (!(codeViewReplaced && e.type == pe::kDebugTypeCodeView)) kept.push_back(e);
    result = now.debugEntries;
    if (codeViewReplaced) {
        if (result.empty()) return "the bound module has no debug entries";
        result.pop_back();
    }
    if (kept.size() != result.size())
        return "the module had " + std::to_string(kept.size()) + " other debug entries, now " +
               std::to_string(result.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& a = kept[i];
        const auto& b = result[i];
        const std::string which = "debug entry " + std::to_string(i) + ": ";
        if (!Same(before.subspan(static_cast<std::size_t>(a.entryOffset),
                                 pe::DebugDirectoryEntry::kAddressOfRawData),
                  after.subspan(static_cast<std::size_t>(b.entryOffset),
                                pe::DebugDirectoryEntry::kAddressOfRawData)))
            return which + "its header changed";
        if ((a.addressOfRawData == 0) != (b.addressOfRawData == 0))
            return which + "its address appeared or vanished";
        if ((a.pointerToRawData == 0) != (b.pointerToRawData == 0))
            return which + "its file pointer appeared or vanished";
        if (auto da = AddressData(before, old, a)) {
            auto db = AddressData(after, now, b);
            if (!db || !Same(*da, *db)) return which + "the data at its address changed";
        }
        if (auto da = PointerData(before, a)) {
            auto db = PointerData(after, b);
            if (!db || !Same(*da, *db)) return which + "the data at its file pointer changed";
        }
    }
    return {};
}

// Sections, resources (unless `resourcesChange`) and the data after the
// sections kept (see the top).
inline std::string CheckKeptStructure(Span before, const PeImage& old, Span after, const PeImage& now,
                                      bool resourcesChange = false) {
    if (now.addressOfEntryPoint != old.addressOfEntryPoint || now.imageBase != old.imageBase)
        return "entry point or image base changed";
    if (now.sections.size() < old.sections.size() || now.sections.size() > old.sections.size() + 1)
        return "the section count went from " + std::to_string(old.sections.size()) + " to " +
               std::to_string(now.sections.size());
    std::optional<std::size_t> replaced;
    if (now.hasResourceDirectory)
        for (std::size_t i = 0; i < old.sections.size(); ++i)
            if (old.sections[i].virtualAddress == now.Directory(kDirResource).rva &&
                now.sections[i].virtualAddress == old.sections[i].virtualAddress)
                replaced = i;
    for (std::size_t i = 0; i < old.sections.size(); ++i) {
        const PeSection& a = old.sections[i];
        const PeSection& b = now.sections[i];
        const std::string which = "section " + std::to_string(i) + " (" + a.Name() + "): ";
        if (a.Name() != b.Name() || a.characteristics != b.characteristics)
            return which + "name or flags changed";
        // The resource section may be replaced, unless it holds code: code is
        // addressed where it lies (and a PDB's identity is its code sections').
        const bool code = (a.characteristics & (kScnCntCode | kScnMemExecute)) != 0;
        if (replaced && i == *replaced && !code) continue;
        const bool movable = (a.characteristics & kScnMemDiscardable) && !code;
        if (a.virtualAddress != b.virtualAddress && !movable) return which + "moved in memory";
        if (a.virtualSize != b.virtualSize || a.sizeOfRawData != b.sizeOfRawData)
            return which + "changed its size";
        if (a.sizeOfRawData != 0 && !Same(before.subspan(a.pointerToRawData, a.sizeOfRawData),
                                          after.subspan(b.pointerToRawData, b.sizeOfRawData)))
            return which + "its bytes changed";
    }
    auto resourcesBefore = ListResources(before);
    auto resourcesAfter = ListResources(after);
    if (!resourcesBefore || !resourcesAfter) return "the resources cannot be listed";
    if (!resourcesChange && *resourcesBefore != *resourcesAfter) return "the resources changed";
    const auto ca = old.Directory(kDirSecurity), cb = now.Directory(kDirSecurity);
    if (ca.size != cb.size) return "the certificate table changed its size";
    if (ca.rva != 0 && ca.size != 0 && std::uint64_t(ca.rva) + ca.size <= before.size() &&
        (std::uint64_t(cb.rva) + cb.size > after.size() ||
         !Same(before.subspan(ca.rva, ca.size), after.subspan(cb.rva, cb.size))))
        return "the certificate table changed";
    if (old.numberOfSymbols != now.numberOfSymbols || old.symbolTableSize != now.symbolTableSize)
        return "the symbol table changed its size";
    if (old.pointerToSymbolTable != 0 && old.pointerToSymbolTable < before.size()) {
        const auto size =
            std::min<std::uint64_t>(old.symbolTableSize, before.size() - old.pointerToSymbolTable);
        if (std::uint64_t(now.pointerToSymbolTable) + size > after.size() ||
            !Same(before.subspan(old.pointerToSymbolTable, static_cast<std::size_t>(size)),
                  after.subspan(now.pointerToSymbolTable, static_cast<std::size_t>(size))))
            return "the symbol table changed";
    }
    return {};
}

// The layout of binding `file` again, with `record` patched in: what a
// second run would write.
inline std::optional<ByteString> RebindInMemory(Span file, const PeImage& image, const ByteString& record,
                                                std::string& why) {
    const auto resources = PendingFromImage(image);
    DebugDirectoryEdit edit;
    edit.timeDateStamp = image.timeDateStamp;
    edit.codeView = record;
    auto built = BuildModuleWithResources(file, image, resources, /*deferChecksum=*/true, &edit);
    if (!built) {
        why = built.error;
        return std::nullopt;
    }
    if (built.plan->deferredChecksumAt)
        built.plan->PatchLE32(*built.plan->deferredChecksumAt,
                              PeChecksum(*built.plan, *built.plan->deferredChecksumAt));
    return built.plan->Flatten();
}

// Everything above, for a module that BindCodeView wrote with `record`.
inline std::string CheckBinding(Span before, Span after, const ByteString& record) {
    const auto old = ReadPeImage(before);
    if (!old) return "binding accepted a module our reader refuses: " + old.error;
    const auto now = ReadPeImage(after);
    if (!now) return "our reader refuses the bound module: " + now.error;
    std::size_t codeView = 0;
    for (const auto& e : now.image->debugEntries) codeView += e.type == pe::kDebugTypeCodeView;
    if (codeView != 1) return std::to_string(codeView) + " CodeView entries";
    const PeDebugEntry& cv = now.image->debugEntries.back();
    if (cv.type != pe::kDebugTypeCodeView) return "the CodeView entry is not the last";
    auto byPointer = PointerData(after, cv);
    auto byAddress = AddressData(after, *now.image, cv);
    if (!byPointer || !Same(*byPointer, record))
        return "the CodeView entry's file pointer does not name the record";
    if (!byAddress || byAddress->data() != byPointer->data())
        return "the CodeView entry's address and file pointer name different bytes";
    if (auto why = CheckDebugEntries(before, *old.image, after, *now.image, true); !why.empty()) return why;
    if (auto why = CheckKeptStructure(before, *old.image, after, *now.image); !why.empty()) return why;
    std::string refused;
    auto again = RebindInMemory(after, *now.image, record, refused);
    if (!again) return "binding the bound module again is refused: " + refused;
    if (*again != ByteString(after.begin(), after.end())) return "binding the bound module again changes it";
    return {};
}

}  // namespace vorna::bindcheck
