// Reading a PE module into the plain model of PeImage.h.
//
// Layout reminders, in our words:
// - The DOS header starts with "MZ"; the 32-bit value at 0x3C is the file
//   offset of the "PE\0\0" signature, followed by the 20-byte COFF header and
//   the optional header (magic 0x10B for PE32, 0x20B for PE32+), whose tail is
//   the table of data directories (RVA and size pairs).  The section table
//   (40 bytes per section) follows the optional header.
// - The resource directory is a three-level tree (type, name, language).
//   Each directory table is 16 bytes (characteristics, time stamp, version,
//   count of named entries, count of id entries) followed by 8-byte entries.
//   An entry's first word is an id, or (high bit set) the offset of a name: a
//   16-bit length and that many UTF-16 code units.  Its second word is the
//   offset of a subdirectory (high bit set) or of a 16-byte data entry (data
//   RVA, size, code page, reserved).  Offsets are relative to the start of the
//   resource directory; data RVAs are ordinary RVAs.
//
// Everything file-controlled is checked before use: every record (PeLayout.h
// names its fields) is cut out of the file only when all its bytes lie in the
// region it must lie in, and its fields are read from that checked span; the
// tree is walked level by level (exactly three levels), each directory table
// and data entry may be visited once, and the counts are capped.
#include "platform/pe/PeImage.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "platform/pe/PeLayout.h"
#include "platform/pe/ResourceUpcaseTable.h"

namespace vorna {

using namespace pe;

char16_t ResourceUpcase(char16_t c) {
    if (c < u'a') return c;
    // The last range starting at or before c.
    const auto* after = std::upper_bound(std::begin(kUpcaseRanges), std::end(kUpcaseRanges), c,
                                         [](char16_t unit, const UpcaseRange& r) { return unit < r.first; });
    if (after == std::begin(kUpcaseRanges)) return c;
    const UpcaseRange& range = *(after - 1);
    if (c > range.last || (c - range.first) % range.step != 0) return c;
    return static_cast<char16_t>(c + range.delta);
}

bool ResourceIdLess(const ResourceId& a, const ResourceId& b) {
    if (a.isName != b.isName) return a.isName;  // names first
    if (!a.isName) return a.id < b.id;
    const std::size_t n = std::min(a.name.size(), b.name.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t ca = ResourceUpcase(a.name[i]), cb = ResourceUpcase(b.name[i]);
        if (ca != cb) return ca < cb;
    }
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;  // same text up to case: raw code units decide
}

bool ResourceIdMatches(const ResourceId& a, const ResourceId& b) {
    if (a.isName != b.isName) return false;
    if (!a.isName) return a.id == b.id;
    if (a.name.size() != b.name.size()) return false;
    for (std::size_t i = 0; i < a.name.size(); ++i)
        if (ResourceUpcase(a.name[i]) != ResourceUpcase(b.name[i])) return false;
    return true;
}

bool HasDuplicateResourceKeys(const std::vector<ResourceRecord>& records) {
    // Sort indexes by key and compare neighbours (records may be many).
    std::vector<const ResourceRecord*> sorted;
    sorted.reserve(records.size());
    for (const auto& r : records) sorted.push_back(&r);
    auto less = [](const ResourceRecord* a, const ResourceRecord* b) {
        if (ResourceIdLess(a->type, b->type)) return true;
        if (ResourceIdLess(b->type, a->type)) return false;
        if (ResourceIdLess(a->name, b->name)) return true;
        if (ResourceIdLess(b->name, a->name)) return false;
        return a->language < b->language;
    };
    std::sort(sorted.begin(), sorted.end(), less);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto* a = sorted[i - 1];
        const auto* b = sorted[i];
        if (ResourceIdMatches(a->type, b->type) && ResourceIdMatches(a->name, b->name) &&
            a->language == b->language)
            return true;
    }
    return false;
}

std::string PeSection::Name() const {
    std::size_t n = 0;
    while (n < 8 && name[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(name), n);
}

std::optional<std::size_t> PeImage::SectionOfRva(std::uint32_t rva) const {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        if (rva >= s.virtualAddress && std::uint64_t(rva) < std::uint64_t(s.virtualAddress) + s.MappedSize())
            return i;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> PeImage::RvaToOffset(std::uint32_t rva, std::uint32_t size) const {
    const std::uint64_t end = std::uint64_t(rva) + size;
    if (auto index = SectionOfRva(rva)) {
        const auto& s = sections[*index];
        const std::uint64_t inFile = std::min<std::uint64_t>(s.sizeOfRawData, s.MappedSize());
        if (end > std::uint64_t(s.virtualAddress) + inFile) return std::nullopt;
        const std::uint64_t offset = std::uint64_t(s.pointerToRawData) + (rva - s.virtualAddress);
        if (offset + size > fileSize) return std::nullopt;
        return offset;
    }
    if (end <= sizeOfHeaders && end <= fileSize) return rva;
    return std::nullopt;
}

namespace {

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The `size` bytes of a record at `offset`, or nothing when they do not all
// lie in the file.  Fields are then read from the checked record.
std::optional<std::span<const std::uint8_t>> Record(std::span<const std::uint8_t> file, std::uint64_t offset,
                                                    std::uint64_t size) {
    if (offset > file.size() || size > file.size() - offset) return std::nullopt;
    return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
}

// A field of a record whose size was checked when it was cut out.
template <typename T>
T Field(std::span<const std::uint8_t> record, std::size_t offset) {
    return LoadLE<T>(record.data() + offset);
}

PeReadResult Refuse(std::string why) { return PeReadResult{std::nullopt, std::move(why)}; }

// Walks the resource tree.  `base` is the file offset of the resource
// directory and `limit` the number of bytes from there to the end of the
// section's raw data: every table, entry and name must lie below it.
class ResourceWalker {
public:
    ResourceWalker(std::span<const std::uint8_t> file, const PeImage& image, std::uint64_t base,
                   std::uint64_t limit, const PeReadLimits& limits)
        : file_(file), image_(image), base_(base), limit_(limit), limits_(limits) {}

    std::string Walk(std::vector<ResourceRecord>& out) {
        std::vector<Entry> types;
        if (auto e = ReadTable(0, types); !e.empty()) return e;
        for (const auto& type : types) {
            if (!type.isDirectory)
                return "The resource tree is malformed: a type entry has no directory below it.";
            std::vector<Entry> names;
            if (auto e = ReadTable(type.target, names); !e.empty()) return e;
            for (const auto& name : names) {
                if (!name.isDirectory)
                    return "The resource tree is malformed: a name entry has no directory below it.";
                std::vector<Entry> languages;
                if (auto e = ReadTable(name.target, languages); !e.empty()) return e;
                for (const auto& language : languages) {
                    if (language.isDirectory)
                        return "The resource tree is nested deeper than its three levels (type, name, "
                               "language).";
                    if (language.id.isName || language.id.id > 0xFFFF)
                        return "The resource tree is malformed: a language entry is not a language number.";
                    ResourceRecord record;
                    record.type = type.id;
                    record.name = name.id;
                    record.language = static_cast<std::uint16_t>(language.id.id);
                    if (auto e = ReadDataEntry(language.target, record); !e.empty()) return e;
                    out.push_back(std::move(record));
                }
            }
        }
        return {};
    }

private:
    struct Entry {
        ResourceId id;
        bool isDirectory = false;
        std::uint32_t target = 0;  // offset relative to the resource directory
    };

    // The `size` bytes at `offset` from the resource directory, when they lie
    // below the limit.
    std::optional<std::span<const std::uint8_t>> At(std::uint64_t offset, std::uint64_t size) const {
        if (offset + size > limit_) return std::nullopt;
        return file_.subspan(static_cast<std::size_t>(base_ + offset), static_cast<std::size_t>(size));
    }

    std::string ReadTable(std::uint32_t offset, std::vector<Entry>& out) {
        if (!visitedTables_.insert(offset).second) return "The resource tree loops back on itself.";
        const auto header = At(offset, ResourceDirectoryTable::kSize);
        if (!header) return "A resource directory lies outside the resource section.";
        const std::uint32_t named =
            Field<std::uint16_t>(*header, ResourceDirectoryTable::kNumberOfNamedEntries);
        const std::uint32_t ids = Field<std::uint16_t>(*header, ResourceDirectoryTable::kNumberOfIdEntries);
        const std::uint64_t count = std::uint64_t(named) + ids;
        entryCount_ += count;
        if (entryCount_ > limits_.maxResourceEntries)
            return "The resource tree has more than " + std::to_string(limits_.maxResourceEntries) +
                   " entries, more than this tool accepts.";
        const auto entries =
            At(std::uint64_t(offset) + ResourceDirectoryTable::kSize, ResourceDirectoryEntry::kSize * count);
        if (!entries) return "The entries of a resource directory run past the end of the resource section.";
        out.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto record =
                entries->subspan(i * ResourceDirectoryEntry::kSize, ResourceDirectoryEntry::kSize);
            const std::uint32_t nameField = Field<std::uint32_t>(record, ResourceDirectoryEntry::kNameOrId);
            const std::uint32_t dataField =
                Field<std::uint32_t>(record, ResourceDirectoryEntry::kOffsetToData);
            Entry entry;
            if (nameField & kResourceHighBit) {
                const std::uint32_t at = nameField & ~kResourceHighBit;
                const auto length = At(at, kResourceNameLengthSize);
                if (!length) return "A resource name lies outside the resource section.";
                const std::uint16_t units = Field<std::uint16_t>(*length, 0);
                const auto text = At(std::uint64_t(at) + kResourceNameLengthSize, 2ull * units);
                if (!text) return "A resource name lies outside the resource section.";
                std::u16string name(units, u'\0');
                for (std::size_t k = 0; k < units; ++k)
                    name[k] = static_cast<char16_t>(Field<std::uint16_t>(*text, 2 * k));
                // Names may be shared by many entries; their copies are capped
                // like the data, so a small file cannot ask for a huge tree.
                totalNames_ += kResourceNameLengthSize + 2ull * units;
                if (totalNames_ > 16 * image_.fileSize + (1u << 20))
                    return "The resource names add up to far more text than the file can hold.";
                entry.id = ResourceId::Text(std::move(name));
            } else {
                entry.id = ResourceId::Number(nameField);
            }
            entry.isDirectory = (dataField & kResourceHighBit) != 0;
            entry.target = dataField & ~kResourceHighBit;
            out.push_back(std::move(entry));
        }
        return {};
    }

    std::string ReadDataEntry(std::uint32_t offset, ResourceRecord& record) {
        if (!visitedData_.insert(offset).second) return "Two resources share one data entry.";
        const auto entry = At(offset, ResourceDataEntry::kRecordSize);
        if (!entry) return "A resource data entry lies outside the resource section.";
        record.dataRva = Field<std::uint32_t>(*entry, ResourceDataEntry::kDataRva);
        record.dataSize = Field<std::uint32_t>(*entry, ResourceDataEntry::kSize);
        record.codePage = Field<std::uint32_t>(*entry, ResourceDataEntry::kCodePage);
        if (record.dataSize == 0) {
            record.dataOffset = 0;
            return {};
        }
        auto at = image_.RvaToOffset(record.dataRva, record.dataSize);
        if (!at) return "The data of a resource lie outside the data of the module's sections.";
        record.dataOffset = *at;
        totalData_ += record.dataSize;
        if (totalData_ > 16 * image_.fileSize + (1u << 20))
            return "The resources' data add up to far more than the file can hold.";
        return {};
    }

    std::span<const std::uint8_t> file_;
    const PeImage& image_;
    std::uint64_t base_, limit_;
    const PeReadLimits& limits_;
    std::set<std::uint32_t> visitedTables_, visitedData_;
    std::uint64_t entryCount_ = 0, totalData_ = 0, totalNames_ = 0;
};

}  // namespace

PeReadResult ReadPeImage(std::span<const std::uint8_t> file, PeReadLimits limits) {
    PeImage image;
    image.fileSize = file.size();
    // DOS header and signature.
    if (file.size() < DosHeader::kMinimumSize) return Refuse("The file is too short to be a Windows module.");
    if (file[0] != 'M' || file[1] != 'Z')
        return Refuse("The file is not a Windows module: it does not start with an MZ header.");
    image.peOffset = LoadLE<std::uint32_t>(file.data() + DosHeader::kLfanew);
    if (image.peOffset > file.size())
        return Refuse(
            "The file is not a Windows module: its PE header would lie beyond the end of the file.");
    if (LoadLE<std::uint32_t>(file, image.peOffset) != 0x00004550u)
        return Refuse("The file is not a Windows module: it has no PE signature.");

    // COFF header.
    const auto coff = Record(file, image.CoffHeaderOffset(), CoffHeader::kSize);
    if (!coff) return Refuse("The module is cut short inside its COFF header.");
    image.machine = Field<std::uint16_t>(*coff, CoffHeader::kMachine);
    image.numberOfSections = Field<std::uint16_t>(*coff, CoffHeader::kNumberOfSections);
    image.timeDateStamp = Field<std::uint32_t>(*coff, CoffHeader::kTimeDateStamp);
    image.pointerToSymbolTable = Field<std::uint32_t>(*coff, CoffHeader::kPointerToSymbolTable);
    image.numberOfSymbols = Field<std::uint32_t>(*coff, CoffHeader::kNumberOfSymbols);
    image.sizeOfOptionalHeader = Field<std::uint16_t>(*coff, CoffHeader::kSizeOfOptionalHeader);
    image.characteristics = Field<std::uint16_t>(*coff, CoffHeader::kCharacteristics);
    if (image.pointerToSymbolTable != 0) {
        // The symbols, then the string table, which starts with its own size;
        // as much as they claim, which may run past the end of the file.
        // A string table whose size field lies past the end claims at least that field.
        image.symbolTableSize = std::uint64_t(kCoffSymbolSize) * image.numberOfSymbols;
        const std::uint64_t strings = image.pointerToSymbolTable + image.symbolTableSize;
        std::uint32_t stringsSize = kCoffStringTableSizeField;
        if (strings + kCoffStringTableSizeField <= file.size())
            stringsSize = std::max<std::uint32_t>(
                *LoadLE<std::uint32_t>(file, static_cast<std::size_t>(strings)), kCoffStringTableSizeField);
        image.symbolTableSize += stringsSize;
    }

    // Optional header: the fields up to the directory table.
    const auto magic = LoadLE<std::uint16_t>(file, image.OptionalHeaderOffset() + OptionalHeader::kMagic);
    if (!magic) return Refuse("The module is cut short inside its optional header.");
    image.magic = *magic;
    if (image.magic != kPe32Magic && image.magic != kPe32PlusMagic)
        return Refuse("The module's optional header is neither PE32 nor PE32+.");
    const bool plus = image.IsPe32Plus();
    const std::size_t fixedSize =
        plus ? OptionalHeader64::kDataDirectories : OptionalHeader32::kDataDirectories;
    const auto opt = Record(file, image.OptionalHeaderOffset(), fixedSize);
    if (!opt) return Refuse("The module is cut short inside its optional header.");
    image.sizeOfCode = Field<std::uint32_t>(*opt, OptionalHeader::kSizeOfCode);
    image.sizeOfInitializedData = Field<std::uint32_t>(*opt, OptionalHeader::kSizeOfInitializedData);
    image.sizeOfUninitializedData = Field<std::uint32_t>(*opt, OptionalHeader::kSizeOfUninitializedData);
    image.addressOfEntryPoint = Field<std::uint32_t>(*opt, OptionalHeader::kAddressOfEntryPoint);
    image.imageBase = plus ? Field<std::uint64_t>(*opt, OptionalHeader64::kImageBase)
                           : Field<std::uint32_t>(*opt, OptionalHeader32::kImageBase);
    image.sectionAlignment = Field<std::uint32_t>(*opt, OptionalHeader::kSectionAlignment);
    image.fileAlignment = Field<std::uint32_t>(*opt, OptionalHeader::kFileAlignment);
    image.sizeOfImage = Field<std::uint32_t>(*opt, OptionalHeader::kSizeOfImage);
    image.sizeOfHeaders = Field<std::uint32_t>(*opt, OptionalHeader::kSizeOfHeaders);
    image.checkSum = Field<std::uint32_t>(*opt, OptionalHeader::kCheckSum);
    image.subsystem = Field<std::uint16_t>(*opt, OptionalHeader::kSubsystem);
    image.dllCharacteristics = Field<std::uint16_t>(*opt, OptionalHeader::kDllCharacteristics);
    image.numberOfRvaAndSizes = Field<std::uint32_t>(
        *opt, plus ? OptionalHeader64::kNumberOfRvaAndSizes : OptionalHeader32::kNumberOfRvaAndSizes);

    const std::uint32_t used = std::min<std::uint32_t>(image.numberOfRvaAndSizes, kMaxDataDirectories);
    const std::uint64_t directoryBytes = std::uint64_t(DataDirectoryEntry::kRecordSize) * used;
    if (image.sizeOfOptionalHeader < fixedSize + directoryBytes)
        return Refuse("The module's optional header is too small for the data directories it declares.");
    const auto dirs = Record(file, image.DataDirectoryOffset(), directoryBytes);
    if (!dirs) return Refuse("The module's data directories lie beyond the end of the file.");
    image.directories.resize(used);
    for (std::size_t i = 0; i < used; ++i) {
        const std::size_t at = i * DataDirectoryEntry::kRecordSize;
        image.directories[i].rva = Field<std::uint32_t>(*dirs, at + DataDirectoryEntry::kRva);
        image.directories[i].size = Field<std::uint32_t>(*dirs, at + DataDirectoryEntry::kSize);
    }

    if (!IsPowerOfTwo(image.fileAlignment) || image.fileAlignment > 0x10000)
        return Refuse("The module's file alignment is not a power of two up to 64 KiB.");
    if (!IsPowerOfTwo(image.sectionAlignment) || image.sectionAlignment < image.fileAlignment)
        return Refuse(
            "The module's section alignment is not a power of two at least as large as its file alignment.");

    // Section table.
    if (image.numberOfSections > limits.maxSections)
        return Refuse("The module declares more sections than a module can have.");
    const auto table = Record(file, image.SectionTableOffset(),
                              std::uint64_t(SectionHeader::kSize) * image.numberOfSections);
    if (!table) return Refuse("The module's section table runs past the end of the file.");
    image.sections.resize(image.numberOfSections);
    std::uint64_t previousEnd = 0;
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        PeSection& s = image.sections[i];
        const auto header = table->subspan(i * SectionHeader::kSize, SectionHeader::kSize);
        std::copy_n(header.begin() + SectionHeader::kName, SectionHeader::kNameSize, s.name);
        VisitSectionHeaderFields(
            s, [header]<typename T>(std::size_t at, T& field) { field = Field<T>(header, at); });

        if (s.sizeOfRawData != 0) {
            if (std::uint64_t(s.pointerToRawData) + s.sizeOfRawData > file.size())
                return Refuse("The data of a section run past the end of the file.");
            if (s.pointerToRawData % image.fileAlignment != 0)
                return Refuse("The data of a section do not start at a multiple of the file alignment.");
        }
        if (s.virtualAddress % image.sectionAlignment != 0)
            return Refuse("A section does not start at a multiple of the section alignment.");
        if (s.virtualAddress < previousEnd)
            return Refuse("The module's sections overlap in memory or are out of order.");
        const std::uint64_t end = std::uint64_t(s.virtualAddress) + s.MappedSize();
        if (end > 0xFFFFFFFFull) return Refuse("A section reaches beyond the 4 GiB address space.");
        previousEnd = (end + image.sectionAlignment - 1) / image.sectionAlignment * image.sectionAlignment;
    }

    // Debug directory entries.
    if (auto debug = image.Directory(kDirDebug); debug.rva != 0 && debug.size != 0) {
        const std::uint32_t count = debug.size / DebugDirectoryEntry::kSize;
        if (count > limits.maxDebugEntries)
            return Refuse("The module's debug directory has more entries than a module can hold.");
        const auto bytes = static_cast<std::uint32_t>(count * DebugDirectoryEntry::kSize);
        auto at = image.RvaToOffset(debug.rva, bytes);
        if (!at) return Refuse("The module's debug directory lies outside the data of its sections.");
        const auto entries = file.subspan(static_cast<std::size_t>(*at), bytes);
        for (std::uint32_t i = 0; i < count; ++i) {
            const auto entry = entries.subspan(i * DebugDirectoryEntry::kSize, DebugDirectoryEntry::kSize);
            PeDebugEntry e;
            e.entryOffset = *at + std::uint64_t(DebugDirectoryEntry::kSize) * i;
            e.type = Field<std::uint32_t>(entry, DebugDirectoryEntry::kType);
            e.sizeOfData = Field<std::uint32_t>(entry, DebugDirectoryEntry::kSizeOfData);
            e.addressOfRawData = Field<std::uint32_t>(entry, DebugDirectoryEntry::kAddressOfRawData);
            e.pointerToRawData = Field<std::uint32_t>(entry, DebugDirectoryEntry::kPointerToRawData);
            image.debugEntries.push_back(e);
        }
    }

    // Resource tree.
    if (auto res = image.Directory(kDirResource); res.rva != 0) {
        image.hasResourceDirectory = true;
        auto index = image.SectionOfRva(res.rva);
        if (!index) return Refuse("The resource directory lies outside every section.");
        const auto& s = image.sections[*index];
        const std::uint64_t inFile = std::min<std::uint64_t>(s.sizeOfRawData, s.MappedSize());
        const std::uint64_t into = res.rva - s.virtualAddress;
        if (into >= inFile) return Refuse("The resource directory lies beyond the data of its section.");
        ResourceWalker walker(file, image, std::uint64_t(s.pointerToRawData) + into, inFile - into, limits);
        if (auto e = walker.Walk(image.resources); !e.empty()) return Refuse(e);
    }

    return PeReadResult{std::move(image), {}};
}

std::optional<std::vector<ResourceEntry>> ListResources(std::span<const std::uint8_t> file) {
    auto read = ReadPeImage(file);
    if (!read) return std::nullopt;
    std::vector<ResourceEntry> out;
    out.reserve(read.image->resources.size());
    for (const auto& record : read.image->resources) {
        auto data = ResourceData(file, record);
        out.push_back(ResourceEntry{record.type, record.name, record.language, record.codePage,
                                    ByteString(data.begin(), data.end())});
    }
    return out;
}

}  // namespace vorna
