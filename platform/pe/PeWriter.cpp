// Laying a module out again with a new resource tree.
//
// Where the tree goes.  Code addresses data by RVA, so no section other than
// the resource section may change its RVA unless nothing but a data-directory
// entry we rewrite refers to it.  The writer therefore picks one of two
// placements:
//
// 1. In place.  The resource section is "ours" when the resource directory
//    starts at its first byte, every resource lies inside it, and nothing else
//    the loader or the code is pointed at by a directory (imports, TLS, debug
//    data, the entry point...) lies in it.  Its bytes are then replaced by the
//    new tree.  The tree fits when it ends before the next section's RVA, or
//    when the resource section is the last one (a smaller tree keeps the old
//    span: sections stay back to back in memory).  Otherwise the sections after
//    it may move up in RVA, but only if every one of them is movable: marked
//    discardable, not holding the entry point, referred to by no directory
//    except base relocations and debug data (which we rewrite), holding no
//    relocated word and pointed at by none.  That is .reloc and the
//    DWARF/debug sections of an unstripped module, never a data section.
// 2. A new last section.  When the old resources cannot be replaced in place
//    (no resources at all, a section after them that must stay where it is,
//    resources shared with other data), the tree goes into a new section
//    after all others and the resource directory points there.  The old
//    resource section keeps its bytes.  The section table needs room for one
//    more entry; the headers grow by one file-alignment unit when the first
//    section's RVA leaves room for that.
//
// File offsets.  Raw data may move in the file freely; everything after the
// point where the file grows or shrinks shifts by one amount that is a
// multiple of the file alignment and of 8 (certificate entries are 8-byte
// aligned).  Every field holding a file offset is mapped through that shift:
// section raw-data pointers, the debug entries' PointerToRawData, the COFF
// PointerToSymbolTable (the symbol and string tables move with their bytes)
// and the security directory (the certificate table moves with the overlay).
// A field that pointed into bytes that are dropped refuses the layout.
//
// Header sums.  SizeOfImage, SizeOfHeaders, SizeOfInitializedData,
// NumberOfSections, section sizes and the resource directory entry are
// updated; a non-zero checksum is recomputed over the new file.
#include <algorithm>
#include <limits>

#include "platform/pe/PeWriter.h"

namespace vorna {

using namespace pe;

namespace {

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

PeWriteResult Refuse(std::string why) { return PeWriteResult{std::nullopt, std::move(why), {}}; }

struct Range {
    std::uint64_t begin = 0, end = 0;  // [begin, end)
    bool Overlaps(const Range& o) const { return begin < o.end && o.begin < end; }
    bool Contains(std::uint64_t v) const { return v >= begin && v < end; }
};

Range SectionRvaRange(const PeImage& image, const PeSection& s) {
    return Range{s.virtualAddress, s.virtualAddress + AlignUp(s.MappedSize(), image.sectionAlignment)};
}

Range SectionFileRange(const PeSection& s) {
    return Range{s.pointerToRawData, std::uint64_t(s.pointerToRawData) + s.sizeOfRawData};
}

// The file bytes a section owns: its raw data and the padding up to the next
// file-alignment boundary, which the loader reads as part of the section when
// SizeOfRawData is not a multiple of the file alignment.  The padding stops
// early at the end of the file, at the next section's raw data and at
// anything a file-offset field names (certificate table, symbol table, debug
// data): those keep their own place.
Range SectionFileExtent(const PeImage& image, const PeSection& s) {
    const Range raw = SectionFileRange(s);
    std::uint64_t end = std::min<std::uint64_t>(AlignUp(raw.end, image.fileAlignment), image.fileSize);
    auto stopAt = [&](std::uint64_t offset) {
        if (offset >= raw.end && offset < end) end = offset;
    };
    for (const auto& other : image.sections)
        if (other.sizeOfRawData != 0) stopAt(other.pointerToRawData);
    const auto security = image.Directory(kDirSecurity);
    if (security.rva != 0) stopAt(security.rva);
    if (image.pointerToSymbolTable != 0) stopAt(image.pointerToSymbolTable);
    for (const auto& e : image.debugEntries)
        if (e.pointerToRawData != 0) stopAt(e.pointerToRawData);
    return Range{raw.begin, std::max(raw.end, end)};
}

// Directories whose RVA ranges point at loaded data (the security entry is a
// file offset and the resource entry is handled apart).
bool IsRvaDirectory(unsigned index) { return index != kDirSecurity; }

Range DirectoryRange(const PeDataDirectory& d) {
    return Range{d.rva, std::uint64_t(d.rva) + std::max<std::uint32_t>(d.size, 1)};
}

// Old file offset -> new file offset, piecewise.
class OffsetMap {
public:
    void Copy(std::uint64_t oldBegin, std::uint64_t oldEnd, std::uint64_t newBegin) {
        if (oldEnd > oldBegin) segments_.push_back({oldBegin, oldEnd, newBegin});
    }
    void SetSizes(std::uint64_t oldSize, std::uint64_t newSize) {
        oldSize_ = oldSize;
        newSize_ = newSize;
    }
    std::optional<std::uint64_t> operator()(std::uint64_t old) const {
        for (const auto& s : segments_)
            if (old >= s.oldBegin && old < s.oldEnd) return s.newBegin + (old - s.oldBegin);
        if (old >= oldSize_) return old + newSize_ - oldSize_;
        return std::nullopt;
    }

private:
    struct Segment {
        std::uint64_t oldBegin, oldEnd, newBegin;
    };
    std::vector<Segment> segments_;
    std::uint64_t oldSize_ = 0, newSize_ = 0;
};

// What the base relocations say about a section: whether any relocated word
// lies in it or points into it.  Nothing when the table cannot be read or
// uses fixup kinds this check does not understand.
std::optional<bool> RelocationsTouch(std::span<const std::uint8_t> file, const PeImage& image,
                                     const Range& target) {
    const auto dir = image.Directory(kDirBaseReloc);
    if (dir.rva == 0 || dir.size == 0) return false;
    auto at = image.RvaToOffset(dir.rva, dir.size);
    if (!at) return std::nullopt;
    ByteReader r(file.subspan(static_cast<std::size_t>(*at), dir.size));
    const unsigned wordSize = image.IsPe32Plus() ? 8 : 4;
    const unsigned wordType = image.IsPe32Plus() ? 10 : 3;
    while (r.remaining() >= 8) {
        const std::uint32_t page = *r.u32(), blockSize = *r.u32();
        if (blockSize < 8 || blockSize - 8 > r.remaining() || blockSize % 2 != 0) return std::nullopt;
        for (std::uint32_t i = 0; i < (blockSize - 8) / 2; ++i) {
            const std::uint16_t fixup = *r.u16();
            const unsigned type = fixup >> 12;
            if (type == 0) continue;  // padding
            if (type != wordType) return std::nullopt;
            const std::uint64_t rva = std::uint64_t(page) + (fixup & 0xFFF);
            if (target.Contains(rva)) return true;
            if (rva > 0xFFFFFFFFull) return std::nullopt;
            auto offset = image.RvaToOffset(static_cast<std::uint32_t>(rva), wordSize);
            if (!offset) continue;  // uninitialised data: holds zero until relocated
            std::uint64_t value = 0;
            value = wordSize == 8 ? LoadLE<std::uint64_t>(file.data() + *offset)
                                  : LoadLE<std::uint32_t>(file.data() + *offset);
            if (value >= image.imageBase && target.Contains(value - image.imageBase)) return true;
        }
    }
    return false;
}

bool IsMovable(std::span<const std::uint8_t> file, const PeImage& image, std::size_t index) {
    const PeSection& s = image.sections[index];
    if (!(s.characteristics & kScnMemDiscardable)) return false;
    const Range span = SectionRvaRange(image, s);
    if (image.addressOfEntryPoint != 0 && span.Contains(image.addressOfEntryPoint)) return false;
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const auto& dir = image.directories[d];
        if (!IsRvaDirectory(d) || dir.rva == 0) continue;
        if (d == kDirBaseReloc || d == kDirDebug) continue;
        if (DirectoryRange(dir).Overlaps(span)) return false;
    }
    auto touched = RelocationsTouch(file, image, span);
    return touched.has_value() && !*touched;
}

// Whether the resource section can be replaced as a whole.
// Whether the debug directory lies wholly inside the section: then the
// writer rebuilds it behind the tree (see DebugDirectoryEdit).
bool DebugDirectoryIn(const PeImage& image, std::size_t index) {
    const auto dir = image.Directory(kDirDebug);
    if (dir.rva == 0 || dir.size == 0) return false;
    const Range span = SectionRvaRange(image, image.sections[index]);
    return span.Contains(dir.rva) && std::uint64_t(dir.rva) + dir.size <= span.end;
}

bool OwnsResourceSection(const PeImage& image, std::size_t index, std::string& why) {
    const bool debugCarried = DebugDirectoryIn(image, index);
    const PeSection& s = image.sections[index];
    const Range span = SectionRvaRange(image, s);
    const Range raw = SectionFileRange(s);
    if (image.Directory(kDirResource).rva != s.virtualAddress) {
        why = "the resource directory does not start its section";
        return false;
    }
    if (s.sizeOfRawData == 0) {
        why = "the resource section has no data in the file";
        return false;
    }
    for (const auto& r : image.resources)
        if (r.dataSize != 0 &&
            !(span.Contains(r.dataRva) && std::uint64_t(r.dataRva) + r.dataSize <= span.end)) {
            why = "some resource data lie outside the resource section";
            return false;
        }
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const auto& dir = image.directories[d];
        if (d == kDirResource || dir.rva == 0) continue;
        if (d == kDirDebug && debugCarried) continue;
        if (d == kDirSecurity) {
            if (dir.size != 0 && raw.Overlaps(Range{dir.rva, std::uint64_t(dir.rva) + dir.size})) {
                why = "the certificate table lies inside the resource section";
                return false;
            }
            continue;
        }
        if (DirectoryRange(dir).Overlaps(span)) {
            why = "the resource section also holds other data that a data directory points to";
            return false;
        }
    }
    for (const auto& e : image.debugEntries) {
        if (debugCarried) break;  // copied behind the new tree with the directory
        if (e.addressOfRawData != 0 && span.Contains(e.addressOfRawData)) {
            why = "the resource section also holds debug data";
            return false;
        }
        if (e.pointerToRawData != 0 && raw.Contains(e.pointerToRawData)) {
            why = "the resource section also holds debug data";
            return false;
        }
    }
    if (image.addressOfEntryPoint != 0 && span.Contains(image.addressOfEntryPoint)) {
        why = "the entry point lies inside the resource section";
        return false;
    }
    for (std::size_t i = 0; i < image.sections.size(); ++i)
        if (i != index && image.sections[i].sizeOfRawData != 0 &&
            SectionFileRange(image.sections[i]).Overlaps(raw)) {
            why = "the resource section shares its file bytes with another section";
            return false;
        }
    if (image.pointerToSymbolTable != 0 && raw.Contains(image.pointerToSymbolTable)) {
        why = "the symbol table lies inside the resource section";
        return false;
    }
    return true;
}

void WriteSectionHeader(std::span<std::uint8_t> out, const PeSection& s) {
    using H = SectionHeader;
    std::copy_n(s.name, H::kNameSize, out.begin() + H::kName);
    VisitSectionHeaderFields(
        s, [out]<typename T>(std::size_t at, const T& field) { StoreLE<T>(&out[at], field); });
}

bool AllZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

namespace {

// The new module as the steps below build it up.
// The debug directory as it is rebuilt behind the tree: its entries, each
// with its data either copied here (owned) or left where it is.
struct DebugAppendix {
    struct Entry {
        ByteString header;  // the 28 bytes of the entry; the data fields are set when placed
        bool owned = false;
        ByteString data;            // when owned
        std::uint32_t dataAt = 0;   // offset of the owned data in the appendix
        std::uint32_t address = 0;  // when not owned: the old fields
        std::uint32_t pointer = 0;
    };
    bool active = false;
    bool edited = false;  // a CodeView entry was asked for
    std::vector<Entry> entries;
    std::uint64_t size = 0;
};

struct Layout {
    std::uint64_t treeSize = 0;
    std::uint64_t contentSize = 0;  // the tree, then the debug appendix (8-byte aligned)
    DebugAppendix debug;
    ResourcePlacement placement;
    std::vector<PeSection> sections;  // the new section table
    // Header room: `head` is where the first raw data begin (the headers and
    // any gap before the first section); `headerGrowth` zero bytes go there.
    std::uint64_t head = 0;
    std::uint64_t sizeOfHeaders = 0;
    std::uint64_t headerGrowth = 0;
    // The file.
    PeOutputPlan plan;
    OffsetMap map;
    std::uint32_t treeRva = 0;
    std::uint64_t treeOffset = 0;  // file offset of the tree's raw data
    std::int64_t initializedDelta = 0;
    // Header fields that hold file offsets or RVAs, remapped.
    std::uint32_t symbolTable = 0;
    std::vector<PeDataDirectory> directories;
};

// Step 1: whether the headers and the resource list allow a rewrite at all.
std::string CheckHeaders(std::span<const std::uint8_t> file, const PeImage& image,
                         const std::vector<PendingResource>& resources, std::uint64_t treeSize) {
    if (file.size() != image.fileSize) return "The module changed while it was being read.";
    if (image.directories.size() <= kDirResource)
        return "The module's optional header has no entry for a resource directory.";
    for (const auto& r : resources)
        if (r.fromFile && r.fileOffset + r.size > file.size())
            return "The data of a resource lie beyond the end of the file.";
    if (treeSize > 0x7FFF0000ull) return "The resources are too large for a module.";

    // Header fields we rewrite sit in [0, table end); no section's raw data may
    // share those bytes, or rewriting a header field would change the section.
    const std::uint64_t tableEnd = image.SectionTableEnd();
    for (const auto& s : image.sections)
        if (s.sizeOfRawData != 0 && SectionFileRange(s).Overlaps(Range{0, tableEnd}))
            return "The data of a section overlap the module's headers.";
    if (image.CheckSumOffset() + 4 > tableEnd) return "The module's headers overlap each other.";
    // Debug entries are rewritten in place; inside the headers they would
    // overwrite fields computed here.
    for (const auto& e : image.debugEntries)
        if (Range{e.entryOffset, e.entryOffset + DebugDirectoryEntry::kSize}.Overlaps(
                Range{0, tableEnd + SectionHeader::kSize}))
            return "The debug directory lies inside the module's headers.";
    return {};
}

// Step 3: room in the headers for one more section header when the tree
// goes to a new section.
std::string MakeHeaderRoom(std::span<const std::uint8_t> file, const PeImage& image, Layout& layout) {
    layout.head = file.size();
    for (const auto& s : image.sections)
        if (s.sizeOfRawData != 0) layout.head = std::min<std::uint64_t>(layout.head, s.pointerToRawData);
    layout.sizeOfHeaders = image.sizeOfHeaders;
    if (layout.placement.inPlace) return {};

    auto newSectionRefused = [&](const std::string& what) {
        return "The resources cannot be rewritten in place (" + layout.placement.whyNotInPlace +
               "), and no new section can hold them: " + what + ".";
    };
    if (image.sections.size() + 1 > 0xFFFF)
        return newSectionRefused("the module already has the most sections a module can have");
    const std::uint64_t tableEnd = image.SectionTableEnd();
    const std::uint64_t slotEnd = tableEnd + SectionHeader::kSize;
    // The slot must hold nothing: no bytes, no directory.
    const std::uint64_t existing = std::min(slotEnd, layout.head);
    if (existing > tableEnd && !AllZero(file.subspan(static_cast<std::size_t>(tableEnd),
                                                     static_cast<std::size_t>(existing - tableEnd))))
        return newSectionRefused("there is no free room after the section table for one more section header");
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const auto& dir = image.directories[d];
        if (d == kDirSecurity || dir.rva == 0) continue;
        if (DirectoryRange(dir).Overlaps(Range{tableEnd, slotEnd}))
            return newSectionRefused(
                "a data directory lies right after the section table, where one more section header would "
                "go");
    }
    // Only the slot (and SizeOfHeaders, when the slot passes it) decides
    // how far the raw data move; an old SizeOfHeaders that already
    // reaches into them is left as it was.
    std::uint64_t needed = slotEnd;
    if (slotEnd > layout.sizeOfHeaders) {
        layout.sizeOfHeaders = AlignUp(slotEnd, image.fileAlignment);
        for (const auto& s : image.sections)
            if (layout.sizeOfHeaders > s.virtualAddress)
                return newSectionRefused(
                    "the headers cannot grow to hold one more section header before the first section "
                    "starts");
        needed = layout.sizeOfHeaders;
    }
    const std::uint64_t quantum = std::max<std::uint64_t>(image.fileAlignment, 8);
    if (needed > layout.head) layout.headerGrowth = AlignUp(needed - layout.head, quantum);
    return {};
}

// Step 4: the pieces of the new file, and the map of old file offsets to new.
std::string LayOutFile(std::span<const std::uint8_t> file, const PeImage& image,
                       const std::vector<PendingResource>& resources, Layout& layout) {
    const std::uint64_t fileAlign = image.fileAlignment;
    const std::uint64_t sectionAlign = image.sectionAlignment;
    const std::uint64_t quantum = std::max<std::uint64_t>(fileAlign, 8);  // keeps both alignments
    const std::uint64_t oldSize = file.size();
    const std::uint64_t treeSize = layout.contentSize;
    const ResourcePlacement& placement = layout.placement;
    PeOutputPlan& plan = layout.plan;
    auto& sections = layout.sections;
    auto appendTree = [&] {
        AppendResourceTree(plan, file, resources, layout.treeRva);
        plan.AppendZeros(static_cast<std::size_t>(layout.contentSize - layout.treeSize));
    };
    const std::size_t count = image.sections.size();
    sections = image.sections;

    auto copy = [&](std::uint64_t begin, std::uint64_t end) {
        if (end <= begin) return;
        layout.map.Copy(begin, end, plan.Size());
        plan.AppendView(file.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    };

    if (placement.inPlace) {
        const std::size_t index = *placement.section;
        PeSection& s = sections[index];
        layout.treeRva = s.virtualAddress;
        const std::uint64_t start = s.pointerToRawData;
        const std::uint64_t oldRaw = s.sizeOfRawData;
        const std::uint64_t oldExtentEnd = SectionFileExtent(image, image.sections[index]).end;
        const std::uint64_t raw = AlignUp(std::max<std::uint64_t>(treeSize, 1), fileAlign);
        // Pad after the section so that everything behind it moves by a
        // multiple of the quantum.
        const std::int64_t diff = std::int64_t(raw) - std::int64_t(oldExtentEnd - start);
        const std::uint64_t pad = static_cast<std::uint64_t>(
            (std::int64_t(quantum) - diff % std::int64_t(quantum)) % std::int64_t(quantum));
        copy(0, start);
        layout.treeOffset = plan.Size();
        appendTree();
        plan.AppendZeros(static_cast<std::size_t>(raw - treeSize + pad));
        copy(oldExtentEnd, oldSize);
        // The loader wants sections back to back in memory: a tree that
        // leaves room before the next section keeps the old span.
        s.virtualSize = static_cast<std::uint32_t>(treeSize);
        if (index + 1 < count && placement.rvaShift == 0)
            s.virtualSize = sections[index + 1].virtualAddress - s.virtualAddress;
        if (s.characteristics & kScnCntInitializedData)
            layout.initializedDelta = std::int64_t(raw) - std::int64_t(oldRaw);
        s.sizeOfRawData = static_cast<std::uint32_t>(raw);
        for (std::size_t i = index + 1; i < count; ++i)
            sections[i].virtualAddress =
                static_cast<std::uint32_t>(sections[i].virtualAddress + placement.rvaShift);
    } else {
        // The new section goes after every section in RVA and in the file.
        std::uint64_t vaEnd = AlignUp(layout.sizeOfHeaders, sectionAlign);
        std::uint64_t rawEnd = layout.head;
        for (const auto& s : sections) {
            vaEnd = std::max(vaEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
            if (s.sizeOfRawData != 0) rawEnd = std::max(rawEnd, SectionFileExtent(image, s).end);
        }
        if (vaEnd + treeSize > 0xFFFFFFFFull) return "The module would take more than 4 GiB in memory.";
        layout.treeRva = static_cast<std::uint32_t>(vaEnd);
        const std::uint64_t raw = AlignUp(std::max<std::uint64_t>(treeSize, 1), fileAlign);

        copy(0, layout.head);
        plan.AppendZeros(static_cast<std::size_t>(layout.headerGrowth));
        copy(layout.head, rawEnd);
        plan.AppendZeros(static_cast<std::size_t>(AlignUp(plan.Size(), fileAlign) - plan.Size()));
        layout.treeOffset = plan.Size();
        appendTree();
        plan.AppendZeros(static_cast<std::size_t>(raw - treeSize));
        // Whatever followed the sections keeps its alignment to the quantum.
        const std::uint64_t shifted = plan.Size() - rawEnd;
        plan.AppendZeros(static_cast<std::size_t>(AlignUp(shifted, quantum) - shifted));
        copy(rawEnd, oldSize);
        layout.initializedDelta = std::int64_t(raw);

        PeSection added;
        bool hasRsrc = false;
        for (const auto& s : sections) hasRsrc |= s.Name() == ".rsrc";
        const char* name = hasRsrc ? ".rsrc2" : ".rsrc";
        std::copy(name, name + std::char_traits<char>::length(name), added.name);
        added.virtualSize = static_cast<std::uint32_t>(treeSize);
        added.virtualAddress = layout.treeRva;
        added.sizeOfRawData = static_cast<std::uint32_t>(raw);
        added.characteristics = kScnCntInitializedData | kScnMemRead;
        sections.push_back(added);  // raw pointer set when offsets are remapped
    }
    layout.map.SetSizes(oldSize, plan.Size());
    if (plan.Size() > 0xFFFFFFFFull) return "The module would grow beyond 4 GiB.";
    return {};
}

// Step 5: every field holding a file offset, mapped to the new file.
std::string RemapFileOffsets(const PeImage& image, Layout& layout) {
    const ResourcePlacement& placement = layout.placement;
    const std::size_t count = image.sections.size();
    for (std::size_t i = 0; i < count; ++i) {
        PeSection& s = layout.sections[i];
        if (placement.inPlace && i == *placement.section) continue;
        if (s.sizeOfRawData != 0) {
            auto moved = layout.map(s.pointerToRawData);
            if (!moved) return "The data of a section lie in bytes the new resources replace.";
            s.pointerToRawData = static_cast<std::uint32_t>(*moved);
        } else if (s.pointerToRawData != 0) {
            if (auto moved = layout.map(s.pointerToRawData))
                s.pointerToRawData = static_cast<std::uint32_t>(*moved);
        }
        if (s.pointerToRelocations != 0)
            if (auto moved = layout.map(s.pointerToRelocations))
                s.pointerToRelocations = static_cast<std::uint32_t>(*moved);
        if (s.pointerToLinenumbers != 0)
            if (auto moved = layout.map(s.pointerToLinenumbers))
                s.pointerToLinenumbers = static_cast<std::uint32_t>(*moved);
    }
    const std::size_t treeSection = placement.inPlace ? *placement.section : layout.sections.size() - 1;
    layout.sections[treeSection].pointerToRawData = static_cast<std::uint32_t>(layout.treeOffset);

    layout.symbolTable = image.pointerToSymbolTable;
    if (layout.symbolTable != 0) {
        auto moved = layout.map(layout.symbolTable);
        if (!moved || *moved > 0xFFFFFFFFull)
            return "The symbol table lies in bytes the new resources replace.";
        layout.symbolTable = static_cast<std::uint32_t>(*moved);
    }
    layout.directories = image.directories;
    auto& dirs = layout.directories;
    if (dirs.size() > kDirSecurity && dirs[kDirSecurity].rva != 0) {
        auto moved = layout.map(dirs[kDirSecurity].rva);
        if (!moved || *moved > 0xFFFFFFFFull)
            return "The certificate table lies in bytes the new resources replace.";
        dirs[kDirSecurity].rva = static_cast<std::uint32_t>(*moved);
    }
    return {};
}

// Step 6: the header fields, debug entries and checksum of the new file.
std::string PatchHeaders(const PeImage& image, Layout& layout, bool deferChecksum) {
    const ResourcePlacement& placement = layout.placement;
    PeOutputPlan& plan = layout.plan;
    const std::uint64_t sectionAlign = image.sectionAlignment;

    // RVAs that moved (sections after an in-place resource section).
    auto shiftedRva = [&](std::uint32_t rva) -> std::uint32_t {
        if (!placement.inPlace || placement.rvaShift == 0 || rva == 0) return rva;
        for (std::size_t i = *placement.section + 1; i < image.sections.size(); ++i)
            if (SectionRvaRange(image, image.sections[i]).Contains(rva))
                return static_cast<std::uint32_t>(rva + placement.rvaShift);
        return rva;
    };
    auto& dirs = layout.directories;
    if (dirs.size() > kDirBaseReloc) dirs[kDirBaseReloc].rva = shiftedRva(dirs[kDirBaseReloc].rva);
    if (dirs.size() > kDirDebug) dirs[kDirDebug].rva = shiftedRva(dirs[kDirDebug].rva);
    dirs[kDirResource] = PeDataDirectory{layout.treeRva, static_cast<std::uint32_t>(layout.treeSize)};

    if (layout.debug.active) {
        // The directory behind the tree: owned data beside it, other data
        // where they were (their places mapped like every other).
        if (dirs.size() <= kDirDebug)
            return "The module's optional header has no entry for a debug directory.";
        const std::uint64_t at = AlignUp(layout.treeSize, 8);
        const std::uint64_t fileBase = layout.treeOffset + at;
        const std::uint64_t rvaBase = layout.treeRva + at;
        ByteWriter directory;
        for (const auto& e : layout.debug.entries) {
            const std::size_t start = directory.size();
            directory.bytes(e.header);
            std::uint32_t address = 0, pointer = 0;
            if (e.owned) {
                address = static_cast<std::uint32_t>(rvaBase + e.dataAt);
                pointer = static_cast<std::uint32_t>(fileBase + e.dataAt);
            } else {
                address = shiftedRva(e.address);
                pointer = e.pointer;
                if (pointer != 0) {
                    auto moved = layout.map(pointer);
                    if (!moved || *moved > 0xFFFFFFFFull)
                        return "Debug data lie in bytes the new resources replace.";
                    pointer = static_cast<std::uint32_t>(*moved);
                }
            }
            directory.patchU32(start + DebugDirectoryEntry::kAddressOfRawData, address);
            directory.patchU32(start + DebugDirectoryEntry::kPointerToRawData, pointer);
        }
        for (const auto& e : layout.debug.entries)
            if (e.owned) {
                directory.zeros(e.dataAt - directory.size());
                directory.bytes(e.data);
            }
        plan.Patch(fileBase, directory.data());
        // A module marked "debug information stripped" sends dbghelp looking
        // for a .DBG file instead of reading its debug directory.
        if (layout.debug.edited && (image.characteristics & kFileDebugStripped)) {
            std::uint8_t flags[2];
            StoreLE<std::uint16_t>(flags,
                                   static_cast<std::uint16_t>(image.characteristics & ~kFileDebugStripped));
            plan.Patch(image.CoffHeaderOffset() + CoffHeader::kCharacteristics, flags);
        }
        dirs[kDirDebug] = PeDataDirectory{
            static_cast<std::uint32_t>(rvaBase),
            static_cast<std::uint32_t>(DebugDirectoryEntry::kSize * layout.debug.entries.size())};
    } else {
        // Debug entries: their own place may have moved in the file, and so
        // may the data they describe.
        for (const auto& e : image.debugEntries) {
            auto entryAt = layout.map(e.entryOffset);
            if (!entryAt) return "The debug directory lies in bytes the new resources replace.";
            const std::uint32_t address = shiftedRva(e.addressOfRawData);
            std::uint32_t pointer = e.pointerToRawData;
            if (pointer != 0) {
                auto moved = layout.map(pointer);
                if (!moved || *moved > 0xFFFFFFFFull)
                    return "Debug data lie in bytes the new resources replace.";
                pointer = static_cast<std::uint32_t>(*moved);
            }
            plan.PatchLE32(*entryAt + DebugDirectoryEntry::kAddressOfRawData, address);
            plan.PatchLE32(*entryAt + DebugDirectoryEntry::kPointerToRawData, pointer);
        }
    }

    // Header sums.
    std::uint64_t oldEnd = 0, newEnd = 0;
    for (const auto& s : image.sections)
        oldEnd = std::max(oldEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
    for (const auto& s : layout.sections)
        newEnd = std::max(newEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
    std::int64_t sizeOfImage = std::int64_t(image.sizeOfImage) + std::int64_t(newEnd) - std::int64_t(oldEnd);
    sizeOfImage = std::max<std::int64_t>(sizeOfImage, std::int64_t(newEnd));
    if (sizeOfImage > 0xFFFFFFFFll) return "The module would take more than 4 GiB in memory.";
    std::int64_t initialized = std::int64_t(image.sizeOfInitializedData) + layout.initializedDelta;
    initialized = std::clamp<std::int64_t>(initialized, 0, 0xFFFFFFFFll);

    const std::uint64_t coff = image.CoffHeaderOffset();
    const std::uint64_t opt = image.OptionalHeaderOffset();
    std::uint8_t sectionCount[2];
    StoreLE<std::uint16_t>(sectionCount, static_cast<std::uint16_t>(layout.sections.size()));
    plan.Patch(coff + CoffHeader::kNumberOfSections, sectionCount);
    plan.PatchLE32(coff + CoffHeader::kPointerToSymbolTable, layout.symbolTable);
    plan.PatchLE32(opt + OptionalHeader::kSizeOfInitializedData, static_cast<std::uint32_t>(initialized));
    plan.PatchLE32(opt + OptionalHeader::kSizeOfImage, static_cast<std::uint32_t>(sizeOfImage));
    plan.PatchLE32(opt + OptionalHeader::kSizeOfHeaders, static_cast<std::uint32_t>(layout.sizeOfHeaders));
    for (unsigned d = 0; d < dirs.size(); ++d) {
        const std::uint64_t at = image.DataDirectoryOffset() + DataDirectoryEntry::kRecordSize * d;
        plan.PatchLE32(at + DataDirectoryEntry::kRva, dirs[d].rva);
        plan.PatchLE32(at + DataDirectoryEntry::kSize, dirs[d].size);
    }
    ByteString table(SectionHeader::kSize * layout.sections.size(), 0);
    for (std::size_t i = 0; i < layout.sections.size(); ++i)
        WriteSectionHeader(std::span(table).subspan(SectionHeader::kSize * i, SectionHeader::kSize),
                           layout.sections[i]);
    plan.Patch(image.SectionTableOffset(), table);
    plan.PatchLE32(image.CheckSumOffset(), 0);
    if (image.checkSum != 0) {
        if (deferChecksum)
            plan.deferredChecksumAt = image.CheckSumOffset();
        else
            plan.PatchLE32(image.CheckSumOffset(), PeChecksum(plan, image.CheckSumOffset()));
    }
    return {};
}

// Step 2: the debug directory to rebuild behind the tree, when it lives in
// the resource section already or an edit asks for a CodeView entry.
std::string PlanDebugAppendix(std::span<const std::uint8_t> file, const PeImage& image,
                              const DebugDirectoryEdit* edit, Layout& layout) {
    std::optional<std::size_t> resourceSection;
    if (image.hasResourceDirectory) resourceSection = image.SectionOfRva(image.Directory(kDirResource).rva);
    const bool carried = resourceSection && DebugDirectoryIn(image, *resourceSection);
    if (!carried && !edit) return {};
    if (edit && image.directories.size() <= kDirDebug)
        return "The module's optional header has no entry for a debug directory.";
    DebugAppendix& debug = layout.debug;
    debug.active = true;
    debug.edited = edit != nullptr;
    const Range sectionRva =
        resourceSection ? SectionRvaRange(image, image.sections[*resourceSection]) : Range{};
    const Range sectionRaw = resourceSection ? SectionFileRange(image.sections[*resourceSection]) : Range{};
    for (const auto& e : image.debugEntries) {
        if (edit && e.type == kDebugTypeCodeView) continue;
        if (e.entryOffset + DebugDirectoryEntry::kSize > file.size())
            return "The debug directory lies beyond the end of the file.";
        DebugAppendix::Entry entry;
        entry.header.assign(
            file.begin() + static_cast<std::ptrdiff_t>(e.entryOffset),
            file.begin() + static_cast<std::ptrdiff_t>(e.entryOffset + DebugDirectoryEntry::kSize));
        const bool inSection =
            carried && ((e.addressOfRawData != 0 && sectionRva.Contains(e.addressOfRawData)) ||
                        (e.pointerToRawData != 0 && sectionRaw.Contains(e.pointerToRawData)));
        if (inSection) {
            if (std::uint64_t(e.pointerToRawData) + e.sizeOfData > file.size())
                return "Debug data lie beyond the end of the file.";
            entry.owned = true;
            entry.data.assign(file.begin() + e.pointerToRawData,
                              file.begin() + e.pointerToRawData + e.sizeOfData);
        } else {
            entry.address = e.addressOfRawData;
            entry.pointer = e.pointerToRawData;
        }
        debug.entries.push_back(std::move(entry));
    }
    if (edit) {
        DebugAppendix::Entry entry;
        entry.header.assign(DebugDirectoryEntry::kSize, 0);
        StoreLE32(&entry.header[DebugDirectoryEntry::kTimeDateStamp], edit->timeDateStamp);
        StoreLE32(&entry.header[DebugDirectoryEntry::kType], kDebugTypeCodeView);
        StoreLE32(&entry.header[DebugDirectoryEntry::kSizeOfData],
                  static_cast<std::uint32_t>(edit->codeView.size()));
        entry.owned = true;
        entry.data = edit->codeView;
        debug.entries.push_back(std::move(entry));
    }
    std::uint64_t at = DebugDirectoryEntry::kSize * debug.entries.size();
    for (auto& e : debug.entries)
        if (e.owned) {
            at = AlignUp(at, 4);
            e.dataAt = static_cast<std::uint32_t>(at);
            at += e.data.size();
        }
    debug.size = at;
    return {};
}

}  // namespace

ResourcePlacement ChooseResourcePlacement(std::span<const std::uint8_t> file, const PeImage& image,
                                          std::uint64_t treeSize) {
    ResourcePlacement placement;
    placement.whyNotInPlace = "the module has no resources yet";
    if (!image.hasResourceDirectory) return placement;
    const auto index = image.SectionOfRva(image.Directory(kDirResource).rva);
    if (!index || !OwnsResourceSection(image, *index, placement.whyNotInPlace)) return placement;
    placement.section = index;
    const auto& sections = image.sections;
    if (*index + 1 == sections.size()) {
        placement.inPlace = true;
        return placement;
    }
    const std::uint64_t newEnd = AlignUp(sections[*index].virtualAddress + treeSize, image.sectionAlignment);
    const std::uint64_t next = sections[*index + 1].virtualAddress;
    if (newEnd <= next) {
        placement.inPlace = true;
        return placement;
    }
    for (std::size_t i = *index + 1; i < sections.size(); ++i)
        if (!IsMovable(file, image, i)) {
            placement.whyNotInPlace = "a section after the resources must keep its address";
            return placement;
        }
    placement.inPlace = true;
    placement.rvaShift = AlignUp(newEnd - next, image.sectionAlignment);
    return placement;
}

PeWriteResult BuildModuleWithResources(std::span<const std::uint8_t> file, const PeImage& image,
                                       const std::vector<PendingResource>& resources, bool deferChecksum,
                                       const DebugDirectoryEdit* debugEdit) {
    Layout layout;
    layout.treeSize = ResourceTreeSize(resources);
    if (auto why = CheckHeaders(file, image, resources, layout.treeSize); !why.empty()) return Refuse(why);
    if (auto why = PlanDebugAppendix(file, image, debugEdit, layout); !why.empty()) return Refuse(why);
    layout.contentSize =
        layout.debug.active ? AlignUp(layout.treeSize, 8) + layout.debug.size : layout.treeSize;
    layout.placement = ChooseResourcePlacement(file, image, layout.contentSize);
    if (auto why = MakeHeaderRoom(file, image, layout); !why.empty()) return Refuse(why);
    if (auto why = LayOutFile(file, image, resources, layout); !why.empty()) return Refuse(why);
    if (auto why = RemapFileOffsets(image, layout); !why.empty()) return Refuse(why);
    if (auto why = PatchHeaders(image, layout, deferChecksum); !why.empty()) return Refuse(why);
    return PeWriteResult{std::move(layout.plan), {}, std::move(layout.sections)};
}

std::vector<PendingResource> PendingFromImage(const PeImage& image) {
    std::vector<PendingResource> pending;
    pending.reserve(image.resources.size() + 1);
    for (const auto& r : image.resources) {
        PendingResource p;
        p.type = r.type;
        p.name = r.name;
        p.language = r.language;
        p.codePage = r.codePage;
        p.fromFile = true;
        p.fileOffset = r.dataOffset;
        p.size = r.dataSize;
        pending.push_back(std::move(p));
    }
    return pending;
}

void PutPendingResource(std::vector<PendingResource>& resources, PendingResource entry) {
    // A type or name that matches an existing one without regard to case is
    // the same directory entry to a lookup: keep the existing spelling, so
    // the tree never holds two entries a lookup cannot tell apart.
    for (const auto& r : resources) {
        if (ResourceIdMatches(r.type, entry.type)) {
            entry.type = r.type;
            if (ResourceIdMatches(r.name, entry.name)) {
                entry.name = r.name;
                break;
            }
        }
    }
    for (auto& r : resources) {
        if (ResourceIdMatches(r.type, entry.type) && ResourceIdMatches(r.name, entry.name) &&
            r.language == entry.language) {
            r = std::move(entry);
            return;
        }
    }
    resources.push_back(std::move(entry));
}

std::optional<std::span<const std::uint8_t>> CodeViewRecord(std::span<const std::uint8_t> file,
                                                            const PeImage& image) {
    for (const auto& e : image.debugEntries) {
        if (e.type != kDebugTypeCodeView || e.pointerToRawData == 0) continue;
        if (std::uint64_t(e.pointerToRawData) + e.sizeOfData > file.size()) return std::nullopt;
        return file.subspan(e.pointerToRawData, e.sizeOfData);
    }
    return std::nullopt;
}

std::string ResourceUpdateRefusal(std::span<const std::uint8_t> file, const PeImage& image,
                                  PendingResource entry) {
    if (HasDuplicateResourceKeys(image.resources)) return kDuplicateResourcesReason;
    auto pending = PendingFromImage(image);
    PutPendingResource(pending, std::move(entry));
    auto built = BuildModuleWithResources(file, image, pending, /*deferChecksum=*/true);
    return built ? std::string() : built.error;
}

}  // namespace vorna
