/*
 * Serialises the DBI stream of a PDB and the separate stream of section headers that it refers to.
 * BuildDbiStream has the helpers build each substream as bytes first, because the header in front
 * records their sizes, and then appends them in a fixed order. A module is known by its index in
 * content.modules: the index selects its symbol stream, marks its code ranges and finds its sizes
 * in ModuleStreams, which must therefore be filled beforehand and in the same order.
 */
#include "pdb/DbiStream.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "pdb/PdbLayout.h"
#include "pdb/RecordWriter.h"
#include "pdb/StringTable.h"

namespace vorna {

using namespace pdb;

namespace {

// Section numbers count from 1, so section 1 reads sections[0]; 0 or a number past the last
// section yields 0 instead of an access outside the vector.
std::uint32_t SectionCharacteristics(const PdbContent& content, std::uint16_t section) {
    return section >= 1 && section <= content.sections.size() ? content.sections[section - 1].characteristics
                                                              : 0;
}

void StoreSectionContribution(std::uint8_t* at, const PdbCodeRange& range, std::uint32_t characteristics,
                              std::uint16_t module) {
    StoreLE16(at + SectionContribution::kSection, range.section);
    StoreLE32(at + SectionContribution::kOffset, range.offset);
    StoreLE32(at + SectionContribution::kSizeField, range.size);
    StoreLE32(at + SectionContribution::kCharacteristics, characteristics);
    StoreLE16(at + SectionContribution::kModuleIndex, module);
}

// Caps instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
std::uint16_t Count16(std::size_t count) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(count, 0xFFFF));
}

// One record per module: its first contribution, its stream and sizes, its
// name (as module and as object name).
ByteString ModuleInfoSubstream(const PdbContent& content, const ModuleStreams& modules) {
    ByteWriter out;
    for (std::size_t m = 0; m < content.modules.size(); ++m) {
        const PdbModule& mod = content.modules[m];
        std::uint8_t* at = out.extend(ModuleInfoRecord::kSize);
        // A module without code still needs its record, since records are matched to modules by
        // position; it gets an empty range and no characteristics.
        const PdbCodeRange none{};
        const PdbCodeRange& first = mod.ranges.empty() ? none : mod.ranges.front();
        StoreSectionContribution(at + ModuleInfoRecord::kSectionContribution, first,
                                 mod.ranges.empty() ? 0 : SectionCharacteristics(content, first.section),
                                 static_cast<std::uint16_t>(m));
        // The module streams are numbered consecutively, so module 2 has stream kFirstModuleStream
        // + 2; the streams must be placed in the file in this same order.
        StoreLE16(at + ModuleInfoRecord::kModuleSymStream,
                  static_cast<std::uint16_t>(kFirstModuleStream + m));
        StoreLE32(at + ModuleInfoRecord::kSymByteSize, modules.modules[m].symbolBytes);
        StoreLE32(at + ModuleInfoRecord::kC13ByteSize, modules.modules[m].c13Bytes);
        StoreLE16(at + ModuleInfoRecord::kSourceFileCount, Count16(mod.files.size()));
        PutName(out, RecordName(mod.name));
        PutName(out, RecordName(mod.name));
        // Names vary in length, so each record is padded for the next one to start on a four-byte
        // boundary.
        out.alignTo(4);
    }
    return out.take();
}

// Every code range of every module, by section and offset.
ByteString SectionContributionSubstream(const PdbContent& content) {
    struct Contribution {
        PdbCodeRange range;
        std::uint16_t module;
    };
    // Gathered in module order first; the module index has to travel with each range because
    // sorting mixes the modules.
    std::vector<Contribution> all;
    for (std::size_t m = 0; m < content.modules.size(); ++m)
        for (const PdbCodeRange& r : content.modules[m].ranges)
            all.push_back({r, static_cast<std::uint16_t>(m)});
    // The sort is stable, so ranges with the same section and offset stay in module order and
    // equal input gives equal bytes.
    std::stable_sort(all.begin(), all.end(), [](const Contribution& a, const Contribution& b) {
        if (a.range.section != b.range.section) return a.range.section < b.range.section;
        return a.range.offset < b.range.offset;
    });
    ByteWriter out;
    out.u32(kSectionContributionVersion60);
    // Room for all the entries is taken at once, so the pointer stays good while the loop steps
    // through it.
    std::uint8_t* at = out.extend(all.size() * SectionContribution::kSize);
    for (const Contribution& c : all) {
        StoreSectionContribution(at, c.range, SectionCharacteristics(content, c.range.section), c.module);
        at += SectionContribution::kSize;
    }
    return out.take();
}

// One entry per section, then one for absolute addresses.
ByteString SectionMapSubstream(const std::vector<PeSection>& sections) {
    ByteWriter out;
    const auto count = static_cast<std::uint16_t>(sections.size() + 1);
    std::uint8_t* header = out.extend(SectionMapHeader::kSize);
    StoreLE16(header + SectionMapHeader::kCount, count);
    StoreLE16(header + SectionMapHeader::kLogCount, count);
    // Runs one step past the last section for the closing entry: three sections give a count of 4
    // and frames 1 to 4, the fourth being the absolute one.
    for (std::size_t i = 0; i <= sections.size(); ++i) {
        std::uint16_t flags = kSecMapAddressIs32Bit;
        // Kept only by the absolute entry, which has no section to take a length from; real
        // sections replace it with their mapped size.
        std::uint32_t length = 0xFFFFFFFFu;
        if (i < sections.size()) {
            const PeSection& s = sections[i];
            flags |= kSecMapIsSelector;
            if (s.characteristics & kScnMemRead) flags |= kSecMapRead;
            if (s.characteristics & kScnMemWrite) flags |= kSecMapWrite;
            if (s.characteristics & kScnMemExecute) flags |= kSecMapExecute;
            length = s.MappedSize();
        } else {
            flags |= kSecMapIsAbsoluteAddress;
        }
        std::uint8_t* entry = out.extend(SectionMapEntry::kSize);
        StoreLE16(entry + SectionMapEntry::kFlags, flags);
        StoreLE16(entry + SectionMapEntry::kFrame, static_cast<std::uint16_t>(i + 1));
        // 0xFFFF says that the entry has no name, here and in the class name below.
        StoreLE16(entry + SectionMapEntry::kSectionName, 0xFFFF);
        StoreLE16(entry + SectionMapEntry::kClassName, 0xFFFF);
        StoreLE32(entry + SectionMapEntry::kSectionLength, length);
    }
    return out.take();
}

// Per module its first file's index and its file count, then every
// module's files as offsets into the names that follow.
ByteString FileInfoSubstream(const PdbContent& content) {
    ByteWriter out;
    ByteWriter fileNames;
    // The keys are views of the names in content, which outlives this map, so no text is copied.
    std::unordered_map<std::string_view, std::uint32_t> nameOffsets;
    std::size_t totalFiles = 0;
    for (const auto& mod : content.modules) totalFiles += mod.files.size();
    out.u16(static_cast<std::uint16_t>(content.modules.size()));
    out.u16(Count16(totalFiles));
    std::size_t running = 0;
    for (const auto& mod : content.modules) {
        // Index of the module's first file in the joint list: modules with 2, 3 and 1 files get 0,
        // 2 and 5. Past 65535 the value stays at the cap, while the offsets below are still
        // written for every file.
        out.u16(Count16(running));
        running += mod.files.size();
    }
    for (const auto& mod : content.modules) out.u16(Count16(mod.files.size()));
    for (const auto& mod : content.modules)
        for (const std::string_view file : mod.files) {
            // The offset is the size of the name block before the name is added, so it must be
            // taken ahead of PutName. A file used by several modules is stored once, and later
            // uses repeat its offset.
            auto [it, added] = nameOffsets.try_emplace(file, static_cast<std::uint32_t>(fileNames.size()));
            if (added) PutName(fileNames, file);
            out.u32(it->second);
        }
    out.bytes(fileNames.data());
    out.alignTo(4);
    return out.take();
}

// The stream numbers of the optional debug data: only the section headers.
ByteString DebugHeaderSubstream() {
    ByteWriter out;
    // A slot's position gives its meaning, so unused slots are written as kNoStream rather than
    // left out.
    for (unsigned slot = 0; slot < static_cast<unsigned>(DebugHeaderSlot::Count); ++slot)
        out.u16(slot == static_cast<unsigned>(DebugHeaderSlot::SectionHeaders) ? kStreamSectionHeaders
                                                                               : kNoStream);
    return out.take();
}

}  // namespace

ByteString BuildDbiStream(const PdbContent& content, const ModuleStreams& modules, std::uint32_t age) {
    const ByteString modInfo = ModuleInfoSubstream(content, modules);
    const ByteString contributions = SectionContributionSubstream(content);
    const ByteString sectionMap = SectionMapSubstream(content.sections);
    const ByteString fileInfo = FileInfoSubstream(content);
    const ByteString ec = PdbStringTable().Serialize();  // no edit-and-continue names
    const ByteString debugHeader = DebugHeaderSubstream();

    ByteWriter out;
    // The header fields are all stored before anything more is appended, so the pointer need not
    // survive growth of the writer.
    std::uint8_t* header = out.extend(DbiHeader::kSize);
    StoreLE32(header + DbiHeader::kVersionSignature, 0xFFFFFFFFu);
    StoreLE32(header + DbiHeader::kVersionHeader, kDbiVersionV70);
    StoreLE32(header + DbiHeader::kAge, age);
    StoreLE16(header + DbiHeader::kGlobalStreamIndex, kStreamGlobals);
    StoreLE16(header + DbiHeader::kBuildNumber, kDbiBuildNumber);
    StoreLE16(header + DbiHeader::kPublicStreamIndex, kStreamPublics);
    StoreLE16(header + DbiHeader::kSymRecordStream, kStreamSymbolRecords);
    StoreLE32(header + DbiHeader::kModInfoSize, static_cast<std::uint32_t>(modInfo.size()));
    StoreLE32(header + DbiHeader::kSectionContributionSize, static_cast<std::uint32_t>(contributions.size()));
    StoreLE32(header + DbiHeader::kSectionMapSize, static_cast<std::uint32_t>(sectionMap.size()));
    StoreLE32(header + DbiHeader::kSourceInfoSize, static_cast<std::uint32_t>(fileInfo.size()));
    StoreLE32(header + DbiHeader::kOptionalDbgHeaderSize, static_cast<std::uint32_t>(debugHeader.size()));
    StoreLE32(header + DbiHeader::kEcSubstreamSize, static_cast<std::uint32_t>(ec.size()));
    StoreLE16(header + DbiHeader::kMachine, content.machine);
    // The header gives sizes but no offsets: a reader finds a substream by adding up the sizes of
    // those before it. The order here is therefore part of the format, with the edit-and-continue
    // names ahead of the debug header.
    for (const ByteString* part : {&modInfo, &contributions, &sectionMap, &fileInfo, &ec, &debugHeader})
        out.bytes(*part);
    return out.take();
}

// Writes the section headers as a PE file holds them, one after another with no count; the number
// follows from the stream's length.
ByteString BuildSectionHeadersStream(const std::vector<PeSection>& sections) {
    ByteWriter out;
    for (const PeSection& s : sections) {
        const std::size_t at = out.size();
        out.bytes(std::span(s.name, pe::SectionHeader::kNameSize));
        // The record is zeroed in full first, so a field the visitor does not pass reads as 0.
        out.zeros(pe::SectionHeader::kSize - pe::SectionHeader::kNameSize);
        VisitSectionHeaderFields(s, [&]<typename T>(std::size_t field, const T& value) {
            // The width of the value's type picks the store: two bytes as 16 bits, everything else
            // as 32, so a field of another width would need a branch of its own.
            if constexpr (sizeof(T) == 2)
                out.patchU16(at + field, value);
            else
                out.patchU32(at + field, value);
        });
    }
    return out.take();
}

}  // namespace vorna
