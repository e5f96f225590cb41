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

#include "PeWriter.h"

namespace vorna {

namespace {

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

PeWriteResult Refuse(std::string why) { return PeWriteResult{std::nullopt, std::move(why)}; }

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
            for (unsigned b = 0; b < wordSize; ++b) value |= std::uint64_t(file[*offset + b]) << (8 * b);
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
bool OwnsResourceSection(const PeImage& image, std::size_t index, std::string& why) {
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
        if (r.dataSize != 0 && !(span.Contains(r.dataRva) && std::uint64_t(r.dataRva) + r.dataSize <= span.end)) {
            why = "some resource data lie outside the resource section";
            return false;
        }
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const auto& dir = image.directories[d];
        if (d == kDirResource || dir.rva == 0) continue;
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
        if (i != index && image.sections[i].sizeOfRawData != 0 && SectionFileRange(image.sections[i]).Overlaps(raw)) {
            why = "the resource section shares its file bytes with another section";
            return false;
        }
    if (image.pointerToSymbolTable != 0 && raw.Contains(image.pointerToSymbolTable)) {
        why = "the symbol table lies inside the resource section";
        return false;
    }
    return true;
}

void WriteSectionHeader(ByteString& out, std::size_t at, const PeSection& s) {
    std::copy(s.name, s.name + 8, out.begin() + static_cast<std::ptrdiff_t>(at));
    StoreLE32(&out[at + 8], s.virtualSize);
    StoreLE32(&out[at + 12], s.virtualAddress);
    StoreLE32(&out[at + 16], s.sizeOfRawData);
    StoreLE32(&out[at + 20], s.pointerToRawData);
    StoreLE32(&out[at + 24], s.pointerToRelocations);
    StoreLE32(&out[at + 28], s.pointerToLinenumbers);
    out[at + 32] = static_cast<std::uint8_t>(s.numberOfRelocations);
    out[at + 33] = static_cast<std::uint8_t>(s.numberOfRelocations >> 8);
    out[at + 34] = static_cast<std::uint8_t>(s.numberOfLinenumbers);
    out[at + 35] = static_cast<std::uint8_t>(s.numberOfLinenumbers >> 8);
    StoreLE32(&out[at + 36], s.characteristics);
}

bool AllZero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

PeWriteResult BuildModuleWithResources(std::span<const std::uint8_t> file, const PeImage& image,
                                       const std::vector<PendingResource>& resources, bool deferChecksum) {
    const std::uint64_t fileAlign = image.fileAlignment;
    const std::uint64_t sectionAlign = image.sectionAlignment;
    const std::uint64_t quantum = std::max<std::uint64_t>(fileAlign, 8);  // keeps both alignments
    const std::uint64_t oldSize = file.size();
    if (oldSize != image.fileSize) return Refuse("The module changed while it was being read.");
    if (image.directories.size() <= kDirResource) return Refuse("The module's optional header has no entry for a resource directory.");

    for (const auto& r : resources) {
        if (r.fromFile && r.fileOffset + r.size > oldSize) return Refuse("The data of a resource lie beyond the end of the file.");
    }
    const std::uint64_t treeSize = ResourceTreeSize(resources);
    if (treeSize > 0x7FFF0000ull) return Refuse("The resources are too large for a module.");

    std::vector<PeSection> sections = image.sections;
    const std::size_t count = sections.size();

    // Header fields we rewrite sit in [0, table end); no section's raw data may
    // share those bytes, or rewriting a header field would change the section.
    const std::uint64_t tableEnd = image.SectionTableEnd();
    for (const auto& s : sections)
        if (s.sizeOfRawData != 0 && SectionFileRange(s).Overlaps(Range{0, tableEnd}))
            return Refuse("The data of a section overlap the module's headers.");
    if (image.CheckSumOffset() + 4 > tableEnd) return Refuse("The module's headers overlap each other.");
    // Debug entries are rewritten in place; inside the headers they would
    // overwrite fields computed here.
    for (const auto& e : image.debugEntries)
        if (Range{e.entryOffset, e.entryOffset + 28}.Overlaps(Range{0, tableEnd + 40}))
            return Refuse("The debug directory lies inside the module's headers.");

    // --- Choose the placement.
    std::optional<std::size_t> resIndex;
    if (image.hasResourceDirectory) resIndex = image.SectionOfRva(image.Directory(kDirResource).rva);
    bool inPlace = false;
    std::uint64_t rvaShift = 0;  // for the sections after the resource section
    // Why the tree cannot stay in place, for a refusal of the new section.
    std::string ownWhy = "the module has no resources yet";
    if (resIndex && OwnsResourceSection(image, *resIndex, ownWhy)) {
        ownWhy = "a section after the resources must keep its address";
        const PeSection& s = sections[*resIndex];
        if (*resIndex + 1 == count) {
            inPlace = true;
        } else {
            const std::uint64_t newEnd = AlignUp(s.virtualAddress + treeSize, sectionAlign);
            const std::uint64_t next = sections[*resIndex + 1].virtualAddress;
            if (newEnd <= next) {
                inPlace = true;
            } else {
                bool movable = true;
                for (std::size_t i = *resIndex + 1; i < count && movable; ++i)
                    movable = IsMovable(file, image, i);
                if (movable) {
                    inPlace = true;
                    rvaShift = newEnd - next;
                    rvaShift = AlignUp(rvaShift, sectionAlign);
                }
            }
        }
    }

    auto RefuseNewSection = [&](const std::string& what) {
        return Refuse("The resources cannot be rewritten in place (" + ownWhy +
                      "), and no new section can hold them: " + what + ".");
    };

    // --- Header room (a new section needs one more section-table entry).
    // `head` is where the first raw data begin: the headers and any gap
    // before the first section.
    std::uint64_t head = oldSize;
    for (const auto& s : sections)
        if (s.sizeOfRawData != 0) head = std::min<std::uint64_t>(head, s.pointerToRawData);
    std::uint64_t sizeOfHeaders = image.sizeOfHeaders;
    std::uint64_t headerGrowth = 0;  // zero bytes inserted at `head`
    if (!inPlace) {
        if (count + 1 > 0xFFFF) return RefuseNewSection("the module already has the most sections a module can have");
        const std::uint64_t slotEnd = tableEnd + 40;
        // The slot must hold nothing: no bytes, no directory.
        const std::uint64_t existing = std::min(slotEnd, head);
        if (existing > tableEnd &&
            !AllZero(file.subspan(static_cast<std::size_t>(tableEnd), static_cast<std::size_t>(existing - tableEnd))))
            return RefuseNewSection("there is no free room after the section table for one more section header");
        for (unsigned d = 0; d < image.directories.size(); ++d) {
            const auto& dir = image.directories[d];
            if (d == kDirSecurity || dir.rva == 0) continue;
            if (DirectoryRange(dir).Overlaps(Range{tableEnd, slotEnd}))
                return RefuseNewSection("a data directory lies right after the section table, where one more section header would go");
        }
        // Only the slot (and SizeOfHeaders, when the slot passes it) decides
        // how far the raw data move; an old SizeOfHeaders that already
        // reaches into them is left as it was.
        std::uint64_t needed = slotEnd;
        if (slotEnd > sizeOfHeaders) {
            sizeOfHeaders = AlignUp(slotEnd, fileAlign);
            for (const auto& s : sections)
                if (sizeOfHeaders > s.virtualAddress) return RefuseNewSection("the headers cannot grow to hold one more section header before the first section starts");
            needed = sizeOfHeaders;
        }
        if (needed > head) headerGrowth = AlignUp(needed - head, quantum);
    }

    // --- Lay out the file.
    PeOutputPlan plan;
    OffsetMap map;
    std::uint32_t treeRva = 0;
    std::uint64_t newSectionOffset = 0;  // file offset of the new tree's raw data
    std::uint32_t newRawSize = 0;
    std::int64_t initializedDelta = 0;

    auto copy = [&](std::uint64_t begin, std::uint64_t end) {
        if (end <= begin) return;
        map.Copy(begin, end, plan.Size());
        plan.AppendView(file.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    };

    if (inPlace) {
        PeSection& s = sections[*resIndex];
        treeRva = s.virtualAddress;
        const std::uint64_t start = s.pointerToRawData;
        const std::uint64_t oldRaw = s.sizeOfRawData;
        const std::uint64_t oldExtentEnd = SectionFileExtent(image, image.sections[*resIndex]).end;
        const std::uint64_t raw = AlignUp(std::max<std::uint64_t>(treeSize, 1), fileAlign);
        // Pad after the section so that everything behind it moves by a
        // multiple of the quantum.
        const std::int64_t diff = std::int64_t(raw) - std::int64_t(oldExtentEnd - start);
        const std::uint64_t pad = static_cast<std::uint64_t>((std::int64_t(quantum) - diff % std::int64_t(quantum)) % std::int64_t(quantum));
        copy(0, start);
        newSectionOffset = plan.Size();
        AppendResourceTree(plan, file, resources, treeRva);
        plan.AppendZeros(static_cast<std::size_t>(raw - treeSize + pad));
        copy(oldExtentEnd, oldSize);
        newRawSize = static_cast<std::uint32_t>(raw);
        // The loader wants sections back to back in memory: a tree that
        // leaves room before the next section keeps the old span.
        s.virtualSize = static_cast<std::uint32_t>(treeSize);
        if (*resIndex + 1 < count && rvaShift == 0)
            s.virtualSize = sections[*resIndex + 1].virtualAddress - s.virtualAddress;
        if (s.characteristics & kScnCntInitializedData) initializedDelta = std::int64_t(raw) - std::int64_t(oldRaw);
        s.sizeOfRawData = newRawSize;
        for (std::size_t i = *resIndex + 1; i < count; ++i)
            sections[i].virtualAddress = static_cast<std::uint32_t>(sections[i].virtualAddress + rvaShift);
    } else {
        // The new section goes after every section in RVA and in the file.
        std::uint64_t vaEnd = AlignUp(sizeOfHeaders, sectionAlign);
        std::uint64_t rawEnd = head;
        for (const auto& s : sections) {
            vaEnd = std::max(vaEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
            if (s.sizeOfRawData != 0) rawEnd = std::max(rawEnd, SectionFileExtent(image, s).end);
        }
        if (vaEnd + treeSize > 0xFFFFFFFFull) return Refuse("The module would take more than 4 GiB in memory.");
        treeRva = static_cast<std::uint32_t>(vaEnd);
        const std::uint64_t raw = AlignUp(std::max<std::uint64_t>(treeSize, 1), fileAlign);

        copy(0, head);
        plan.AppendZeros(static_cast<std::size_t>(headerGrowth));
        copy(head, rawEnd);
        plan.AppendZeros(static_cast<std::size_t>(AlignUp(plan.Size(), fileAlign) - plan.Size()));
        newSectionOffset = plan.Size();
        AppendResourceTree(plan, file, resources, treeRva);
        plan.AppendZeros(static_cast<std::size_t>(raw - treeSize));
        // Whatever followed the sections keeps its alignment to the quantum.
        const std::uint64_t shifted = plan.Size() - rawEnd;
        plan.AppendZeros(static_cast<std::size_t>(AlignUp(shifted, quantum) - shifted));
        copy(rawEnd, oldSize);
        newRawSize = static_cast<std::uint32_t>(raw);
        initializedDelta = std::int64_t(raw);

        PeSection added;
        bool hasRsrc = false;
        for (const auto& s : sections) hasRsrc |= s.Name() == ".rsrc";
        const char* name = hasRsrc ? ".rsrc2" : ".rsrc";
        std::copy(name, name + std::char_traits<char>::length(name), added.name);
        added.virtualSize = static_cast<std::uint32_t>(treeSize);
        added.virtualAddress = treeRva;
        added.sizeOfRawData = newRawSize;
        added.characteristics = kScnCntInitializedData | kScnMemRead;
        sections.push_back(added);  // raw pointer set below
    }
    map.SetSizes(oldSize, plan.Size());
    if (plan.Size() > 0xFFFFFFFFull) return Refuse("The module would grow beyond 4 GiB.");

    // --- File offsets that moved.
    for (std::size_t i = 0; i < count; ++i) {
        PeSection& s = sections[i];
        if (inPlace && i == *resIndex) continue;
        if (s.sizeOfRawData != 0) {
            auto moved = map(s.pointerToRawData);
            if (!moved) return Refuse("The data of a section lie in bytes the new resources replace.");
            s.pointerToRawData = static_cast<std::uint32_t>(*moved);
        } else if (s.pointerToRawData != 0) {
            if (auto moved = map(s.pointerToRawData)) s.pointerToRawData = static_cast<std::uint32_t>(*moved);
        }
        if (s.pointerToRelocations != 0)
            if (auto moved = map(s.pointerToRelocations)) s.pointerToRelocations = static_cast<std::uint32_t>(*moved);
        if (s.pointerToLinenumbers != 0)
            if (auto moved = map(s.pointerToLinenumbers)) s.pointerToLinenumbers = static_cast<std::uint32_t>(*moved);
    }
    if (!inPlace) sections.back().pointerToRawData = static_cast<std::uint32_t>(newSectionOffset);
    else sections[*resIndex].pointerToRawData = static_cast<std::uint32_t>(newSectionOffset);

    std::uint32_t symbolTable = image.pointerToSymbolTable;
    if (symbolTable != 0) {
        auto moved = map(symbolTable);
        if (!moved || *moved > 0xFFFFFFFFull) return Refuse("The symbol table lies in bytes the new resources replace.");
        symbolTable = static_cast<std::uint32_t>(*moved);
    }

    std::vector<PeDataDirectory> dirs = image.directories;
    if (dirs.size() > kDirSecurity && dirs[kDirSecurity].rva != 0) {
        auto moved = map(dirs[kDirSecurity].rva);
        if (!moved || *moved > 0xFFFFFFFFull) return Refuse("The certificate table lies in bytes the new resources replace.");
        dirs[kDirSecurity].rva = static_cast<std::uint32_t>(*moved);
    }

    // --- RVAs that moved (sections after an in-place resource section).
    auto shiftedRva = [&](std::uint32_t rva) -> std::uint32_t {
        if (!inPlace || rvaShift == 0 || rva == 0) return rva;
        for (std::size_t i = *resIndex + 1; i < count; ++i)
            if (SectionRvaRange(image, image.sections[i]).Contains(rva))
                return static_cast<std::uint32_t>(rva + rvaShift);
        return rva;
    };
    if (dirs.size() > kDirBaseReloc) dirs[kDirBaseReloc].rva = shiftedRva(dirs[kDirBaseReloc].rva);
    if (dirs.size() > kDirDebug) dirs[kDirDebug].rva = shiftedRva(dirs[kDirDebug].rva);
    dirs[kDirResource] = PeDataDirectory{treeRva, static_cast<std::uint32_t>(treeSize)};

    // Debug entries: their own place may have moved in the file, and so may
    // the data they describe.
    for (const auto& e : image.debugEntries) {
        auto entryAt = map(e.entryOffset);
        if (!entryAt) return Refuse("The debug directory lies in bytes the new resources replace.");
        const std::uint32_t address = shiftedRva(e.addressOfRawData);
        std::uint32_t pointer = e.pointerToRawData;
        if (pointer != 0) {
            auto moved = map(pointer);
            if (!moved || *moved > 0xFFFFFFFFull) return Refuse("Debug data lie in bytes the new resources replace.");
            pointer = static_cast<std::uint32_t>(*moved);
        }
        plan.PatchLE32(*entryAt + 20, address);
        plan.PatchLE32(*entryAt + 24, pointer);
    }

    // --- Header sums.
    std::uint64_t oldEnd = 0, newEnd = 0;
    for (const auto& s : image.sections) oldEnd = std::max(oldEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
    for (const auto& s : sections) newEnd = std::max(newEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
    std::int64_t sizeOfImage = std::int64_t(image.sizeOfImage) + std::int64_t(newEnd) - std::int64_t(oldEnd);
    sizeOfImage = std::max<std::int64_t>(sizeOfImage, std::int64_t(newEnd));
    if (sizeOfImage > 0xFFFFFFFFll) return Refuse("The module would take more than 4 GiB in memory.");
    std::int64_t initialized = std::int64_t(image.sizeOfInitializedData) + initializedDelta;
    initialized = std::clamp<std::int64_t>(initialized, 0, 0xFFFFFFFFll);

    // --- Patch the headers.
    const std::uint64_t coff = image.CoffHeaderOffset();
    const std::uint64_t opt = image.OptionalHeaderOffset();
    {
        std::uint8_t n[2] = {static_cast<std::uint8_t>(sections.size()), static_cast<std::uint8_t>(sections.size() >> 8)};
        plan.Patch(coff + 2, n);
    }
    plan.PatchLE32(coff + 8, symbolTable);
    plan.PatchLE32(opt + 8, static_cast<std::uint32_t>(initialized));
    plan.PatchLE32(opt + 56, static_cast<std::uint32_t>(sizeOfImage));
    plan.PatchLE32(opt + 60, static_cast<std::uint32_t>(sizeOfHeaders));
    for (unsigned d = 0; d < dirs.size(); ++d) {
        plan.PatchLE32(image.DataDirectoryOffset() + 8 * d, dirs[d].rva);
        plan.PatchLE32(image.DataDirectoryOffset() + 8 * d + 4, dirs[d].size);
    }
    {
        ByteString table(40 * sections.size(), 0);
        for (std::size_t i = 0; i < sections.size(); ++i) WriteSectionHeader(table, 40 * i, sections[i]);
        plan.Patch(image.SectionTableOffset(), table);
    }
    plan.PatchLE32(image.CheckSumOffset(), 0);
    if (image.checkSum != 0) {
        if (deferChecksum) plan.deferredChecksumAt = image.CheckSumOffset();
        else plan.PatchLE32(image.CheckSumOffset(), PeChecksum(plan, image.CheckSumOffset()));
    }

    return PeWriteResult{std::move(plan), {}};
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

std::string ResourceUpdateRefusal(std::span<const std::uint8_t> file, std::uint32_t payloadSize) {
    auto read = ReadPeImage(file);
    if (!read) return read.error;
    if (HasDuplicateResourceKeys(read.image->resources)) return kDuplicateResourcesReason;
    PendingResource vorna;
    vorna.type = ResourceId::Number(RT_RCDATA);
    vorna.name = ResourceId::Text(u"VORNA");
    vorna.owned.assign(payloadSize, 0);
    auto pending = PendingFromImage(*read.image);
    std::erase_if(pending, [&](const PendingResource& p) {
        return ResourceIdMatches(p.type, vorna.type) && ResourceIdMatches(p.name, vorna.name) && p.language == 0;
    });
    pending.push_back(std::move(vorna));
    auto built = BuildModuleWithResources(file, *read.image, pending, /*deferChecksum=*/true);
    return built ? std::string() : built.error;
}

}  // namespace vorna
