// Laying a module out again with a new resource tree.
//
// Where the tree goes.  Code addresses data by RVA, so no section other than
// the resource section may change its RVA unless nothing but a data-directory
// entry we rewrite refers to it.  The writer therefore picks one of two
// placements:
//
// 1. In place.  The resource section is "ours" when the resource directory
//    starts at its first byte, every resource lies inside it, it holds no
//    code, and nothing else the loader or the code is pointed at by a
//    directory (imports, TLS, debug data, the entry point...), no certificate
//    or symbol table and no debug data that would not move with it lie in
//    it.  Its bytes are then replaced by the new tree.  The tree fits when it
//    ends before the next section's RVA, or when the resource section is the
//    last one.  Otherwise the sections after it may move up in RVA, but only
//    if every one of them is movable: marked discardable, holding no code,
//    not holding the entry point, referred to by no directory except base
//    relocations and debug data (which we rewrite), holding no relocated word
//    and pointed at by none.  That is .reloc and the DWARF/debug sections of
//    an unstripped module, never a data section.  A section that is not the
//    last reaches up to the next one (sections stay back to back in memory).
// 2. A new last section.  When the old resources cannot be replaced in place
//    (no resources at all, a section after them that must stay where it is,
//    resources shared with other data), the tree goes into a new section
//    after all others and the resource directory points there.  The old
//    resource section keeps its bytes.  In memory the new section starts past
//    the image's declared size and past whatever the module still uses there
//    (entry point, data directories, debug data); in the file it starts past
//    what must stay in one piece (certificate table, symbol table, debug
//    data).  The section table needs room for one more entry; the headers
//    grow by one file-alignment unit when the first section's RVA leaves room
//    for that.
//
// Whatever the placement, the module written is one the next run replaces in
// place with a tree of the same size, to the same bytes: the same test
// (OwnsResourceSection) judges the new module before anything is written,
// and so do the reader's limits (PeReadLimits).
//
// File offsets.  Raw data may move in the file freely; everything after the
// point where the file grows or shrinks shifts by one amount that is a
// multiple of the file alignment and of 8 (certificate entries are 8-byte
// aligned).  Every field holding a file offset is mapped through that shift:
// section raw-data pointers, the debug entries' PointerToRawData, the COFF
// PointerToSymbolTable (the symbol and string tables move with their bytes)
// and the security directory (the certificate table moves with the overlay).
// A field that pointed into bytes that are dropped refuses the layout, and
// so does data the module keeps inside header bytes the rewrite changes.
//
// Header sums.  SizeOfImage, SizeOfHeaders, SizeOfInitializedData,
// NumberOfSections, section sizes and the resource directory entry are
// updated; a non-zero checksum is recomputed over the new file.
//
// The steps below are defined in the order BuildModuleWithResources runs
// them.
#include <algorithm>
#include <limits>

#include "platform/pe/PeWriter.h"

namespace vorna {

using namespace pe;

namespace {

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

PeWriteResult Refuse(std::string why) {
    return PeWriteResult{std::nullopt, std::move(why), {}, std::nullopt};
}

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

// Code is addressed relative to where it lies, so a section holding code or
// marked executable never moves or changes its size.
bool HoldsCode(const PeSection& s) { return (s.characteristics & (kScnCntCode | kScnMemExecute)) != 0; }

bool IsMovable(std::span<const std::uint8_t> file, const PeImage& image, std::size_t index) {
    const PeSection& s = image.sections[index];
    if (!(s.characteristics & kScnMemDiscardable) || HoldsCode(s)) return false;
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

// Whether the debug directory lies wholly inside the section: then the
// writer rebuilds it behind the tree (see DebugDirectoryEdit).
bool DebugDirectoryIn(const PeImage& image, std::size_t index) {
    const auto dir = image.Directory(kDirDebug);
    if (dir.rva == 0 || dir.size == 0) return false;
    const Range span = SectionRvaRange(image, image.sections[index]);
    return span.Contains(dir.rva) && std::uint64_t(dir.rva) + dir.size <= span.end;
}

// The file bytes of the certificate table and of the COFF symbol and string
// tables: each must stay in one piece, where it is or moved as a whole.
std::optional<Range> CertificateRange(const PeImage& image) {
    const auto security = image.Directory(kDirSecurity);
    if (security.rva == 0 || security.size == 0) return std::nullopt;
    return Range{security.rva, std::uint64_t(security.rva) + security.size};
}
std::optional<Range> SymbolTableRange(const PeImage& image) {
    if (image.pointerToSymbolTable == 0) return std::nullopt;
    return Range{image.pointerToSymbolTable,
                 image.pointerToSymbolTable + std::max<std::uint64_t>(image.symbolTableSize, 1)};
}
Range DebugDataFileRange(const PeDebugEntry& e) {
    return Range{e.pointerToRawData,
                 std::uint64_t(e.pointerToRawData) + std::max<std::uint32_t>(e.sizeOfData, 1)};
}
Range DebugDataRvaRange(const PeDebugEntry& e) {
    return Range{e.addressOfRawData,
                 std::uint64_t(e.addressOfRawData) + std::max<std::uint32_t>(e.sizeOfData, 1)};
}

// The file bytes an RVA range is loaded from when it lies in no section but
// in the headers as the loader maps them (the first SizeOfHeaders bytes of
// the file, as far as they reach: past the end of the file they would be
// whatever a rewrite appends).
std::optional<Range> HeaderMapped(const PeImage& image, std::uint32_t rva, std::uint64_t size,
                                  std::uint64_t sizeOfHeaders) {
    if (rva == 0 || image.SectionOfRva(rva)) return std::nullopt;
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t(rva) + std::max<std::uint64_t>(size, 1), sizeOfHeaders);
    if (rva >= end) return std::nullopt;
    return Range{rva, end};
}
// The file bytes a debug entry's address is loaded from, wherever it lies.
std::optional<Range> AddressFileRange(const PeImage& image, const PeDebugEntry& e) {
    if (e.addressOfRawData == 0) return std::nullopt;
    if (auto at = image.RvaToOffset(e.addressOfRawData, e.sizeOfData))
        return Range{*at, *at + std::max<std::uint32_t>(e.sizeOfData, 1)};
    return HeaderMapped(image, e.addressOfRawData, e.sizeOfData, image.sizeOfHeaders);
}

// How the data of a debug entry relate to a resource section whose bytes
// are about to be replaced, when the debug directory lies in that section
// and is rebuilt behind the new tree.  An entry whose data reach into the
// section moves with it when what it uses says so: the bytes its address
// maps to when it has an address (its file pointer, if any, naming the same
// bytes), else the bytes at its file pointer, lying wholly in the section.
// Any other entry keeps its fields; one that still reaches into the section
// then keeps the section from being replaced in place.
struct DebugDataPlace {
    bool touches = false;         // address or file range reach into the section
    bool moves = false;           // moved behind the tree with its data
    std::optional<Range> source;  // when it moves and has data: the file bytes
};
DebugDataPlace PlaceOfDebugData(const PeImage& image, std::size_t section, const PeDebugEntry& e) {
    const Range sectionRva = SectionRvaRange(image, image.sections[section]);
    const Range sectionRaw = SectionFileRange(image.sections[section]);
    auto inside = [](const Range& r, const Range& outer) {
        return r.begin >= outer.begin && r.end <= outer.end;
    };
    DebugDataPlace place;
    const auto mapped = AddressFileRange(image, e);
    place.touches = (e.addressOfRawData != 0 && DebugDataRvaRange(e).Overlaps(sectionRva)) ||
                    (mapped && mapped->Overlaps(sectionRaw)) ||
                    (e.pointerToRawData != 0 && DebugDataFileRange(e).Overlaps(sectionRaw));
    if (!place.touches) return place;
    if (e.sizeOfData == 0) {
        place.moves = true;  // nothing to carry but the entry's place
        return place;
    }
    std::optional<std::uint64_t> at;
    if (e.addressOfRawData != 0) {
        at = image.RvaToOffset(e.addressOfRawData, e.sizeOfData);
        if (at && e.pointerToRawData != 0 && *at != e.pointerToRawData) at.reset();
        if (at && !inside(DebugDataRvaRange(e), sectionRva)) at.reset();
    } else {
        at = e.pointerToRawData;
    }
    if (at && inside(Range{*at, *at + e.sizeOfData}, sectionRaw)) {
        place.moves = true;
        place.source = Range{*at, *at + e.sizeOfData};
    }
    return place;
}

// Whether the resource section can be replaced as a whole.  The same test
// judges a module this writer is about to write (see CheckNextRun), so that
// the next run finds the resources where this one puts them.
bool OwnsResourceSection(const PeImage& image, std::size_t index, std::string& why) {
    const bool debugCarried = DebugDirectoryIn(image, index);
    const PeSection& s = image.sections[index];
    const Range span = SectionRvaRange(image, s);
    const Range raw = SectionFileRange(s);
    const Range extent = SectionFileExtent(image, s);
    if (image.Directory(kDirResource).rva != s.virtualAddress) {
        why = "the resource directory does not start its section";
        return false;
    }
    if (s.sizeOfRawData == 0) {
        why = "the resource section has no data in the file";
        return false;
    }
    if (HoldsCode(s)) {
        why = "the resource section also holds code";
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
        if (d == kDirSecurity) continue;
        if (DirectoryRange(dir).Overlaps(span)) {
            why = "the resource section also holds other data that a data directory points to";
            return false;
        }
    }
    if (auto cert = CertificateRange(image); cert && extent.Overlaps(*cert)) {
        why = "the certificate table lies inside the resource section";
        return false;
    }
    for (const auto& e : image.debugEntries) {
        if (debugCarried) {
            // Rebuilt behind the new tree with the directory, each entry's
            // data with it unless they are not wholly the section's.
            const DebugDataPlace place = PlaceOfDebugData(image, index, e);
            if (place.touches && !place.moves) {
                why =
                    "a debug entry's data lie partly in the resource section, or its address and file "
                    "pointer name different bytes";
                return false;
            }
            continue;
        }
        const auto mapped = AddressFileRange(image, e);
        if ((e.addressOfRawData != 0 && DebugDataRvaRange(e).Overlaps(span)) ||
            (mapped && mapped->Overlaps(extent)) ||
            (e.pointerToRawData != 0 && DebugDataFileRange(e).Overlaps(extent))) {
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
    if (auto symbols = SymbolTableRange(image); symbols && extent.Overlaps(*symbols)) {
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

// The debug directory as it is rebuilt behind the tree.  Each entry either
// moves with the resource section (its data then lie in a block of the
// appendix) or stays where its fields point.  Blocks are views of the old
// section: entries whose data overlap share one block, so data shared by
// many entries are written once.
struct DebugAppendix {
    struct Entry {
        ByteString header;  // the entry's 28 bytes; its data fields are set when written
        bool moved = false;
        std::uint32_t dataAt = 0;                     // moved: offset of its data in the appendix
        bool hadAddress = false, hadPointer = false;  // moved: a zero field stays zero
        std::uint32_t address = 0, pointer = 0;       // kept: the old fields
        std::uint32_t size = 0;
    };
    struct Block {
        std::uint64_t source = 0;  // file offset in the old module (unused for the record)
        std::uint64_t size = 0;
        std::uint64_t at = 0;  // offset in the appendix
        bool record = false;   // the new CodeView record
    };
    bool active = false;
    bool edited = false;  // a CodeView entry was asked for
    const ByteString* record = nullptr;
    std::vector<Entry> entries;
    std::vector<Block> blocks;  // in appendix order
    std::uint64_t size = 0;     // the directory, then the blocks
    std::optional<std::uint64_t> recordAt;
};

// The new module as the steps below build it up.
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
    // Old file bytes before this offset keep their offset (header fields
    // aside); from here on they move or are replaced.
    std::uint64_t stableEnd = 0;
    // The file.
    PeOutputPlan plan;
    OffsetMap map;
    std::uint32_t treeRva = 0;
    std::uint64_t treeOffset = 0;  // file offset of the tree's raw data
    std::int64_t initializedDelta = 0;
    // Header fields that hold file offsets or RVAs, remapped.
    std::uint32_t symbolTable = 0;
    std::vector<PeDataDirectory> directories;
    // The debug entries as the new module holds them: in the rebuilt
    // directory (appendix entries, in order) or in place (the image's).
    std::vector<PeDebugEntry> debugEntries;
    std::uint32_t sizeOfImage = 0;
};

std::uint64_t AppendixOffset(const Layout& layout) { return AlignUp(layout.treeSize, 8); }

// The debug data that stay where they are (the new module's entries point
// at them as before): their file ranges and their RVA ranges.
std::vector<Range> KeptDebugData(const PeImage& image, const Layout& layout, bool rva) {
    std::vector<Range> out;
    auto add = [&](std::uint32_t address, std::uint32_t pointer, std::uint32_t size) {
        const std::uint32_t start = rva ? address : pointer;
        if (start != 0) out.push_back(Range{start, std::uint64_t(start) + std::max<std::uint32_t>(size, 1)});
    };
    if (layout.debug.active) {
        for (const auto& e : layout.debug.entries)
            if (!e.moved) add(e.address, e.pointer, e.size);
    } else {
        for (const auto& e : image.debugEntries) add(e.addressOfRawData, e.pointerToRawData, e.sizeOfData);
    }
    return out;
}

// The file ranges that must stay in one piece: certificate table, symbol
// table, the debug data that stay.
std::vector<Range> ContiguousFileRanges(const PeImage& image, const Layout& layout) {
    std::vector<Range> out = KeptDebugData(image, layout, false);
    if (auto r = CertificateRange(image)) out.push_back(*r);
    if (auto r = SymbolTableRange(image)) out.push_back(*r);
    return out;
}

// RVAs that moved: those of the sections after an in-place resource section.
std::uint32_t ShiftedRva(const PeImage& image, const ResourcePlacement& placement, std::uint32_t rva) {
    if (!placement.inPlace || placement.rvaShift == 0 || rva == 0) return rva;
    for (std::size_t i = *placement.section + 1; i < image.sections.size(); ++i)
        if (SectionRvaRange(image, image.sections[i]).Contains(rva))
            return static_cast<std::uint32_t>(rva + placement.rvaShift);
    return rva;
}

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
    if (ResourceTreeEntryCount(resources) > PeReadLimits{}.maxResourceEntries)
        return "The resource tree would have more entries than a module can hold.";

    // Header fields we rewrite sit in [0, table end); no section's raw data may
    // share those bytes, or rewriting a header field would change the section.
    const std::uint64_t tableEnd = image.SectionTableEnd();
    for (const auto& s : image.sections)
        if (s.sizeOfRawData != 0 && SectionFileRange(s).Overlaps(Range{0, tableEnd}))
            return "The data of a section overlap the module's headers.";
    if (image.CheckSumOffset() + 4 > tableEnd) return "The module's headers overlap each other.";
    // Debug entries may be rewritten in place; inside the headers they would
    // overwrite fields computed here (for the slot of a new section header,
    // see MakeHeaderRoom).
    for (const auto& e : image.debugEntries)
        if (Range{e.entryOffset, e.entryOffset + DebugDirectoryEntry::kSize}.Overlaps(Range{0, tableEnd}))
            return "The debug directory lies inside the module's headers.";
    return {};
}

// Step 2: the debug directory to rebuild behind the tree, when it lives in
// the resource section already or an edit asks for a CodeView entry; which
// entries move with the section is PlaceOfDebugData's to say.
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
    // The entries, and where the data of those that move come from.
    std::vector<std::optional<Range>> sources;  // moved entries with data
    for (const auto& e : image.debugEntries) {
        if (edit && e.type == kDebugTypeCodeView) continue;
        if (e.entryOffset + DebugDirectoryEntry::kSize > file.size())
            return "The debug directory lies beyond the end of the file.";
        DebugAppendix::Entry entry;
        entry.header.assign(
            file.begin() + static_cast<std::ptrdiff_t>(e.entryOffset),
            file.begin() + static_cast<std::ptrdiff_t>(e.entryOffset + DebugDirectoryEntry::kSize));
        entry.address = e.addressOfRawData;
        entry.pointer = e.pointerToRawData;
        entry.size = e.sizeOfData;
        const DebugDataPlace place =
            carried ? PlaceOfDebugData(image, *resourceSection, e) : DebugDataPlace{};
        entry.moved = place.moves;
        entry.hadAddress = e.addressOfRawData != 0;
        entry.hadPointer = e.pointerToRawData != 0;
        debug.entries.push_back(std::move(entry));
        sources.push_back(place.source);
    }
    if (edit) {
        DebugAppendix::Entry entry;
        entry.header.assign(DebugDirectoryEntry::kSize, 0);
        StoreLE32(&entry.header[DebugDirectoryEntry::kTimeDateStamp], edit->timeDateStamp);
        StoreLE32(&entry.header[DebugDirectoryEntry::kType], kDebugTypeCodeView);
        StoreLE32(&entry.header[DebugDirectoryEntry::kSizeOfData],
                  static_cast<std::uint32_t>(edit->codeView.size()));
        entry.moved = entry.hadAddress = entry.hadPointer = true;
        entry.size = static_cast<std::uint32_t>(edit->codeView.size());
        debug.entries.push_back(std::move(entry));
        sources.push_back(std::nullopt);
        debug.record = &edit->codeView;
    }
    if (debug.entries.size() > PeReadLimits{}.maxDebugEntries)
        return "The debug directory would have more than " + std::to_string(PeReadLimits{}.maxDebugEntries) +
               " entries, more than a module can hold.";

    // Overlapping data become one block: sort by start and merge.
    std::vector<std::size_t> byStart;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]) byStart.push_back(i);
    std::sort(byStart.begin(), byStart.end(),
              [&](std::size_t a, std::size_t b) { return sources[a]->begin < sources[b]->begin; });
    std::vector<Range> groups;
    std::vector<std::size_t> groupOf(sources.size(), 0);
    for (std::size_t i : byStart) {
        if (groups.empty() || sources[i]->begin >= groups.back().end)
            groups.push_back(*sources[i]);
        else
            groups.back().end = std::max(groups.back().end, sources[i]->end);
        groupOf[i] = groups.size() - 1;
    }
    // The directory first, then each block where its first entry comes.
    std::vector<std::optional<std::uint64_t>> groupAt(groups.size());
    std::uint64_t at = DebugDirectoryEntry::kSize * debug.entries.size();
    for (std::size_t i = 0; i < debug.entries.size(); ++i) {
        auto& e = debug.entries[i];
        if (!e.moved) continue;
        at = AlignUp(at, 4);
        if (debug.record && i + 1 == debug.entries.size()) {
            debug.blocks.push_back({0, debug.record->size(), at, true});
            debug.recordAt = at;
            e.dataAt = static_cast<std::uint32_t>(at);
            at += debug.record->size();
        } else if (sources[i]) {
            const std::size_t g = groupOf[i];
            if (!groupAt[g]) {
                groupAt[g] = at;
                debug.blocks.push_back({groups[g].begin, groups[g].end - groups[g].begin, at, false});
                at += groups[g].end - groups[g].begin;
            }
            e.dataAt = static_cast<std::uint32_t>(*groupAt[g] + (sources[i]->begin - groups[g].begin));
        } else {
            e.dataAt = static_cast<std::uint32_t>(at);
        }
    }
    debug.size = at;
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
    if (image.sections.size() + 1 > PeReadLimits{}.maxSections)
        return newSectionRefused("the module already has " + std::to_string(PeReadLimits{}.maxSections) +
                                 " sections, the most a module can have");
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
    if (!layout.debug.active)  // else the old directory is left behind, unused
        for (const auto& e : image.debugEntries)
            if (Range{e.entryOffset, e.entryOffset + DebugDirectoryEntry::kSize}.Overlaps(
                    Range{tableEnd, slotEnd}))
                return newSectionRefused(
                    "the debug directory lies right after the section table, where one more section header "
                    "would go");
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
    if (needed > layout.head) {
        layout.headerGrowth = AlignUp(needed - layout.head, quantum);
        // What must stay in one piece may not run across the point where the headers grow.
        for (const auto& r : ContiguousFileRanges(image, layout))
            if (r.begin < layout.head && r.end > layout.head)
                return newSectionRefused(
                    "the headers would have to grow, and data that must stay in one piece run across their "
                    "end");
    }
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
    // The tree, then the debug appendix: its directory (written in step 7)
    // and its blocks, viewed where they lie in the old module.
    auto appendContent = [&] {
        AppendResourceTree(plan, file, resources, layout.treeRva);
        const DebugAppendix& debug = layout.debug;
        if (!debug.active) return;
        plan.AppendZeros(static_cast<std::size_t>(AppendixOffset(layout) - layout.treeSize));
        std::uint64_t cursor = DebugDirectoryEntry::kSize * debug.entries.size();
        plan.AppendZeros(static_cast<std::size_t>(cursor));
        for (const auto& b : debug.blocks) {
            plan.AppendZeros(static_cast<std::size_t>(b.at - cursor));
            if (b.record)
                plan.AppendOwned(*debug.record);
            else
                plan.AppendView(
                    file.subspan(static_cast<std::size_t>(b.source), static_cast<std::size_t>(b.size)));
            cursor = b.at + b.size;
        }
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
        layout.stableEnd = start;
        layout.treeOffset = plan.Size();
        appendContent();
        plan.AppendZeros(static_cast<std::size_t>(raw - treeSize + pad));
        copy(oldExtentEnd, oldSize);
        // The loader wants sections back to back in memory: the section
        // reaches up to the next one (where it is now), so that the next run
        // with a tree of the same size finds the same span.
        s.virtualSize = static_cast<std::uint32_t>(treeSize);
        if (index + 1 < count)
            s.virtualSize = static_cast<std::uint32_t>(sections[index + 1].virtualAddress +
                                                       placement.rvaShift - s.virtualAddress);
        if (s.characteristics & kScnCntInitializedData)
            layout.initializedDelta = std::int64_t(raw) - std::int64_t(oldRaw);
        s.sizeOfRawData = static_cast<std::uint32_t>(raw);
        for (std::size_t i = index + 1; i < count; ++i)
            sections[i].virtualAddress =
                static_cast<std::uint32_t>(sections[i].virtualAddress + placement.rvaShift);
    } else {
        // The new section goes after every section in RVA and in the file:
        // in memory also past the image's declared size and past whatever the
        // module still uses there (entry point, data directories, debug
        // data), in the file past what must stay in one piece (certificate
        // table, symbol table, debug data) and reaches beyond the sections.
        std::uint64_t vaEnd = AlignUp(layout.sizeOfHeaders, sectionAlign);
        std::uint64_t rawEnd = layout.head;
        for (const auto& s : sections) {
            vaEnd = std::max(vaEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
            if (s.sizeOfRawData != 0) rawEnd = std::max(rawEnd, SectionFileExtent(image, s).end);
        }
        vaEnd = std::max(vaEnd, AlignUp(image.sizeOfImage, sectionAlign));
        const std::uint64_t span = AlignUp(std::max<std::uint64_t>(treeSize, 1), sectionAlign);
        std::vector<Range> used = KeptDebugData(image, layout, true);
        if (image.addressOfEntryPoint != 0)
            used.push_back(Range{image.addressOfEntryPoint, std::uint64_t(image.addressOfEntryPoint) + 1});
        for (unsigned d = 0; d < image.directories.size(); ++d) {
            const auto& dir = image.directories[d];
            if (d == kDirResource || d == kDirSecurity || dir.rva == 0) continue;
            if (d == kDirDebug && layout.debug.active) continue;  // rewritten behind the tree
            used.push_back(DirectoryRange(dir));
        }
        std::sort(used.begin(), used.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
        std::uint64_t va = vaEnd;
        for (const auto& r : used) {
            if (r.begin >= va + span) break;
            if (r.end > va) va = AlignUp(r.end, sectionAlign);
        }
        if (va + span > 0xFFFFFFFFull) {
            if (va == vaEnd) return "The module would take more than 4 GiB in memory.";
            return "The resources cannot be rewritten in place (" + placement.whyNotInPlace +
                   "), and no new section can hold them: what the module uses after its sections (entry "
                   "point, "
                   "data directories, debug data) leaves no room for one below 4 GiB.";
        }
        layout.treeRva = static_cast<std::uint32_t>(va);
        std::vector<Range> whole = ContiguousFileRanges(image, layout);
        std::sort(whole.begin(), whole.end(),
                  [](const Range& a, const Range& b) { return a.begin < b.begin; });
        for (const auto& r : whole)
            if (r.begin < rawEnd && r.end > rawEnd) {
                if (r.end > oldSize)
                    return "The resources cannot be rewritten in place (" + placement.whyNotInPlace +
                           "), and no new section can hold them: data that must stay in one piece (debug "
                           "data, "
                           "the certificate or symbol table) run past the end of the file, where it would "
                           "go.";
                rawEnd = r.end;
            }
        const std::uint64_t raw = AlignUp(std::max<std::uint64_t>(treeSize, 1), fileAlign);

        copy(0, layout.head);
        plan.AppendZeros(static_cast<std::size_t>(layout.headerGrowth));
        copy(layout.head, rawEnd);
        layout.stableEnd = layout.headerGrowth ? layout.head : rawEnd;
        plan.AppendZeros(static_cast<std::size_t>(AlignUp(plan.Size(), fileAlign) - plan.Size()));
        layout.treeOffset = plan.Size();
        appendContent();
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

// Step 5: every field holding a file offset, and every RVA that moved,
// mapped to the new module: section pointers, symbol table, certificate
// table, data directories and debug entries.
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
    auto shifted = [&](std::uint32_t rva) { return ShiftedRva(image, placement, rva); };
    if (dirs.size() > kDirBaseReloc) dirs[kDirBaseReloc].rva = shifted(dirs[kDirBaseReloc].rva);
    if (dirs.size() > kDirDebug) dirs[kDirDebug].rva = shifted(dirs[kDirDebug].rva);
    dirs[kDirResource] = PeDataDirectory{layout.treeRva, static_cast<std::uint32_t>(layout.treeSize)};

    // Debug entries that stay: their data may have moved in the file, and
    // the entries themselves too when the directory is not rebuilt.
    auto keptPointer = [&](std::uint32_t pointer) -> std::optional<std::uint32_t> {
        if (pointer == 0) return 0;
        auto moved = layout.map(pointer);
        if (!moved || *moved > 0xFFFFFFFFull) return std::nullopt;
        return static_cast<std::uint32_t>(*moved);
    };
    if (layout.debug.active) {
        const std::uint64_t fileBase = layout.treeOffset + AppendixOffset(layout);
        const std::uint64_t rvaBase = layout.treeRva + AppendixOffset(layout);
        for (std::size_t k = 0; k < layout.debug.entries.size(); ++k) {
            const auto& e = layout.debug.entries[k];
            PeDebugEntry d;
            d.entryOffset = fileBase + DebugDirectoryEntry::kSize * k;
            d.type = LoadLE32(&e.header[DebugDirectoryEntry::kType]);
            d.sizeOfData = e.size;
            if (e.moved) {
                d.addressOfRawData = e.hadAddress ? static_cast<std::uint32_t>(rvaBase + e.dataAt) : 0;
                d.pointerToRawData = e.hadPointer ? static_cast<std::uint32_t>(fileBase + e.dataAt) : 0;
            } else {
                auto pointer = keptPointer(e.pointer);
                if (!pointer) return "Debug data lie in bytes the new resources replace.";
                d.addressOfRawData = shifted(e.address);
                d.pointerToRawData = *pointer;
            }
            layout.debugEntries.push_back(d);
        }
    } else {
        for (const auto& e : image.debugEntries) {
            auto entryAt = layout.map(e.entryOffset);
            if (!entryAt) return "The debug directory lies in bytes the new resources replace.";
            auto pointer = keptPointer(e.pointerToRawData);
            if (!pointer) return "Debug data lie in bytes the new resources replace.";
            PeDebugEntry d = e;
            d.entryOffset = *entryAt;
            d.addressOfRawData = shifted(e.addressOfRawData);
            d.pointerToRawData = *pointer;
            layout.debugEntries.push_back(d);
        }
    }
    return {};
}

// Step 6: the debug directory: rebuilt behind the tree, or its entries'
// data fields set where they lie.
std::string WriteDebugDirectory(const PeImage& image, Layout& layout) {
    PeOutputPlan& plan = layout.plan;
    if (!layout.debug.active) {
        for (const auto& d : layout.debugEntries) {
            plan.PatchLE32(d.entryOffset + DebugDirectoryEntry::kAddressOfRawData, d.addressOfRawData);
            plan.PatchLE32(d.entryOffset + DebugDirectoryEntry::kPointerToRawData, d.pointerToRawData);
        }
        return {};
    }
    if (layout.directories.size() <= kDirDebug)
        return "The module's optional header has no entry for a debug directory.";
    ByteWriter directory;
    for (std::size_t k = 0; k < layout.debug.entries.size(); ++k) {
        const std::size_t start = directory.size();
        directory.bytes(layout.debug.entries[k].header);
        directory.patchU32(start + DebugDirectoryEntry::kAddressOfRawData,
                           layout.debugEntries[k].addressOfRawData);
        directory.patchU32(start + DebugDirectoryEntry::kPointerToRawData,
                           layout.debugEntries[k].pointerToRawData);
    }
    const std::uint64_t at = AppendixOffset(layout);
    plan.Patch(layout.treeOffset + at, directory.data());
    // A module marked "debug information stripped" sends dbghelp looking
    // for a .DBG file instead of reading its debug directory.
    if (layout.debug.edited && (image.characteristics & kFileDebugStripped)) {
        std::uint8_t flags[2];
        StoreLE<std::uint16_t>(flags,
                               static_cast<std::uint16_t>(image.characteristics & ~kFileDebugStripped));
        plan.Patch(image.CoffHeaderOffset() + CoffHeader::kCharacteristics, flags);
    }
    layout.directories[kDirDebug] =
        PeDataDirectory{static_cast<std::uint32_t>(layout.treeRva + at),
                        static_cast<std::uint32_t>(DebugDirectoryEntry::kSize * layout.debug.entries.size())};
    return {};
}

// Step 7: the header fields, section table and checksum of the new file.
std::string PatchHeaders(const PeImage& image, Layout& layout, bool deferChecksum) {
    PeOutputPlan& plan = layout.plan;
    const std::uint64_t sectionAlign = image.sectionAlignment;
    std::uint64_t oldEnd = 0, newEnd = 0;
    for (const auto& s : image.sections)
        oldEnd = std::max(oldEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
    for (const auto& s : layout.sections)
        newEnd = std::max(newEnd, AlignUp(std::uint64_t(s.virtualAddress) + s.MappedSize(), sectionAlign));
    // Sections that grow in place take the declared size up with them; a new
    // section starts past the declared size, and the image ends with it.
    std::int64_t sizeOfImage = std::int64_t(image.sizeOfImage) + std::int64_t(newEnd) - std::int64_t(oldEnd);
    if (!layout.placement.inPlace) sizeOfImage = std::int64_t(image.sizeOfImage);
    sizeOfImage = std::max<std::int64_t>(sizeOfImage, std::int64_t(newEnd));
    if (sizeOfImage > 0xFFFFFFFFll) return "The module would take more than 4 GiB in memory.";
    layout.sizeOfImage = static_cast<std::uint32_t>(sizeOfImage);
    std::int64_t initialized = std::int64_t(image.sizeOfInitializedData) + layout.initializedDelta;
    initialized = std::clamp<std::int64_t>(initialized, 0, 0xFFFFFFFFll);

    const std::uint64_t coff = image.CoffHeaderOffset();
    const std::uint64_t opt = image.OptionalHeaderOffset();
    std::uint8_t sectionCount[2];
    StoreLE<std::uint16_t>(sectionCount, static_cast<std::uint16_t>(layout.sections.size()));
    plan.Patch(coff + CoffHeader::kNumberOfSections, sectionCount);
    plan.PatchLE32(coff + CoffHeader::kPointerToSymbolTable, layout.symbolTable);
    plan.PatchLE32(opt + OptionalHeader::kSizeOfInitializedData, static_cast<std::uint32_t>(initialized));
    plan.PatchLE32(opt + OptionalHeader::kSizeOfImage, layout.sizeOfImage);
    plan.PatchLE32(opt + OptionalHeader::kSizeOfHeaders, static_cast<std::uint32_t>(layout.sizeOfHeaders));
    const auto& dirs = layout.directories;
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

// Step 8: nothing the module keeps may lie in header bytes that changed
// (a symbol table, certificate table, debug data, data a directory points
// to or the entry point, inside the headers of a malformed module), and what
// the loader maps from the headers (at an RVA in no section) must keep its
// place in the file.
std::string CheckRewrittenHeaders(std::span<const std::uint8_t> file, const PeImage& image,
                                  const Layout& layout) {
    const std::uint64_t end =
        std::min(layout.head, image.SectionTableOffset() + SectionHeader::kSize * layout.sections.size());
    struct Kept {
        Range bytes;
        bool mappedAsHeaders;  // loaded from the headers: must not move either
        const char* what;
    };
    std::vector<Kept> kept;
    // What the loader maps from the headers, before or after the rewrite.
    const std::uint64_t headers = std::max<std::uint64_t>(image.sizeOfHeaders, layout.sizeOfHeaders);
    if (auto r = SymbolTableRange(image)) kept.push_back({*r, false, "The module's symbol table lies"});
    if (auto r = CertificateRange(image)) kept.push_back({*r, false, "The module's certificate table lies"});
    const char* debugData = "Debug data of the module lie";
    for (const auto& r : KeptDebugData(image, layout, false)) kept.push_back({r, false, debugData});
    for (const auto& r : KeptDebugData(image, layout, true))
        if (auto at = HeaderMapped(image, static_cast<std::uint32_t>(r.begin), r.end - r.begin, headers))
            kept.push_back({*at, true, debugData});
    for (unsigned d = 0; d < image.directories.size(); ++d) {
        const auto& dir = image.directories[d];
        if (d == kDirResource || d == kDirSecurity || dir.rva == 0) continue;
        if (d == kDirDebug && layout.debug.active) continue;
        if (auto at = HeaderMapped(image, dir.rva, dir.size, headers))
            kept.push_back({*at, true, "Data that a data directory points to lie"});
    }
    if (auto at = HeaderMapped(image, image.addressOfEntryPoint, 1, headers))
        kept.push_back({*at, true, "The module's entry point lies"});

    std::optional<ByteString> now;
    const std::uint64_t checkSum = image.CheckSumOffset();
    for (const auto& k : kept) {
        if (k.mappedAsHeaders && k.bytes.end > layout.stableEnd)
            return std::string(k.what) +
                   " where the loader maps the module's headers, in bytes this rewrite moves.";
        const std::uint64_t b = k.bytes.begin, e = std::min(k.bytes.end, end);
        if (b >= e) continue;
        if (!now) now = layout.plan.Read(0, static_cast<std::size_t>(end));
        bool changed = false;
        for (std::uint64_t i = b; i < e && !changed; ++i) changed = (*now)[i] != file[i];
        // A checksum left to the writer of the plan changes too.
        if (image.checkSum != 0 && layout.plan.deferredChecksumAt &&
            Range{b, e}.Overlaps(Range{checkSum, checkSum + 4}))
            changed = true;
        if (changed) return std::string(k.what) + " in the module's headers, in bytes this rewrite changes.";
    }
    return {};
}

// Step 9: the new module as the next run reads it.  It must stay within
// the reader's limits, and the next run must find the tree in a section it
// may replace in place, or it would lay the module out again (another
// section, another CodeView record) every time.
std::string CheckNextRun(const PeImage& image, const Layout& layout) {
    const PeReadLimits limits;
    if (layout.sections.size() > limits.maxSections)
        return "The module would have more sections than a module can have.";
    if (layout.debugEntries.size() > limits.maxDebugEntries)
        return "The debug directory would have more entries than a module can hold.";
    PeImage next;
    next.fileSize = layout.plan.Size();
    next.sectionAlignment = image.sectionAlignment;
    next.fileAlignment = image.fileAlignment;
    next.sizeOfHeaders = static_cast<std::uint32_t>(layout.sizeOfHeaders);
    next.addressOfEntryPoint = image.addressOfEntryPoint;
    next.pointerToSymbolTable = layout.symbolTable;
    next.symbolTableSize = image.symbolTableSize;
    next.sections = layout.sections;
    next.directories = layout.directories;
    next.debugEntries = layout.debugEntries;
    next.hasResourceDirectory = true;
    const std::size_t tree =
        layout.placement.inPlace ? *layout.placement.section : layout.sections.size() - 1;
    std::string why;
    if (!OwnsResourceSection(next, tree, why))
        return "The module cannot be rewritten so that its next rewrite finds the resources where this one "
               "puts them (" +
               why + ").";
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
    layout.contentSize = layout.debug.active ? AppendixOffset(layout) + layout.debug.size : layout.treeSize;
    layout.placement = ChooseResourcePlacement(file, image, layout.contentSize);
    if (auto why = MakeHeaderRoom(file, image, layout); !why.empty()) return Refuse(why);
    if (auto why = LayOutFile(file, image, resources, layout); !why.empty()) return Refuse(why);
    if (auto why = RemapFileOffsets(image, layout); !why.empty()) return Refuse(why);
    if (auto why = WriteDebugDirectory(image, layout); !why.empty()) return Refuse(why);
    if (auto why = PatchHeaders(image, layout, deferChecksum); !why.empty()) return Refuse(why);
    if (auto why = CheckRewrittenHeaders(file, image, layout); !why.empty()) return Refuse(why);
    if (auto why = CheckNextRun(image, layout); !why.empty()) return Refuse(why);
    PeWriteResult result{std::move(layout.plan), {}, std::move(layout.sections), std::nullopt};
    if (layout.debug.recordAt)
        result.codeViewOffset = layout.treeOffset + AppendixOffset(layout) + *layout.debug.recordAt;
    return result;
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
