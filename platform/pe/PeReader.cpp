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
// Everything file-controlled is checked before use: every read goes through
// ByteReader, every offset is tested against the region it must lie in, the
// tree is walked level by level (exactly three levels), each directory table
// and data entry may be visited once, and the counts are capped.
#include "PeImage.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "ResourceUpcaseTable.h"

namespace vorna {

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
            if (!type.isDirectory) return "The resource tree is malformed: a type entry has no directory below it.";
            std::vector<Entry> names;
            if (auto e = ReadTable(type.target, names); !e.empty()) return e;
            for (const auto& name : names) {
                if (!name.isDirectory) return "The resource tree is malformed: a name entry has no directory below it.";
                std::vector<Entry> languages;
                if (auto e = ReadTable(name.target, languages); !e.empty()) return e;
                for (const auto& language : languages) {
                    if (language.isDirectory) return "The resource tree is nested deeper than its three levels (type, name, language).";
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

    ByteReader At(std::uint32_t offset, std::uint64_t size) const {
        if (std::uint64_t(offset) + size > limit_) return ByteReader{};
        return ByteReader(file_.subspan(static_cast<std::size_t>(base_ + offset),
                                        static_cast<std::size_t>(size)));
    }

    std::string ReadTable(std::uint32_t offset, std::vector<Entry>& out) {
        if (!visitedTables_.insert(offset).second) return "The resource tree loops back on itself.";
        ByteReader header = At(offset, 16);
        if (header.size() != 16) return "A resource directory lies outside the resource section.";
        header.skip(12);
        const std::uint32_t named = *header.u16(), ids = *header.u16();
        const std::uint64_t count = std::uint64_t(named) + ids;
        entryCount_ += count;
        if (entryCount_ > limits_.maxResourceEntries)
            return "The resource tree has more than " + std::to_string(limits_.maxResourceEntries) +
                   " entries, more than this tool accepts.";
        ByteReader entries = At(offset + 16, 8 * count);
        if (entries.size() != 8 * count) return "The entries of a resource directory run past the end of the resource section.";
        out.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t nameField = *entries.u32(), dataField = *entries.u32();
            Entry entry;
            if (nameField & 0x80000000u) {
                const std::uint32_t at = nameField & 0x7FFFFFFFu;
                ByteReader length = At(at, 2);
                if (length.size() != 2) return "A resource name lies outside the resource section.";
                const std::uint16_t units = *length.u16();
                ByteReader text = At(at + 2, 2ull * units);
                if (text.size() != 2ull * units) return "A resource name lies outside the resource section.";
                std::u16string name(units, u'\0');
                for (auto& c : name) c = static_cast<char16_t>(*text.u16());
                // Names may be shared by many entries; their copies are capped
                // like the data, so a small file cannot ask for a huge tree.
                totalNames_ += 2 + 2ull * units;
                if (totalNames_ > 16 * image_.fileSize + (1u << 20)) return "The resource names add up to far more text than the file can hold.";
                entry.id = ResourceId::Text(std::move(name));
            } else {
                entry.id = ResourceId::Number(nameField);
            }
            entry.isDirectory = (dataField & 0x80000000u) != 0;
            entry.target = dataField & 0x7FFFFFFFu;
            out.push_back(std::move(entry));
        }
        return {};
    }

    std::string ReadDataEntry(std::uint32_t offset, ResourceRecord& record) {
        if (!visitedData_.insert(offset).second) return "Two resources share one data entry.";
        ByteReader entry = At(offset, 16);
        if (entry.size() != 16) return "A resource data entry lies outside the resource section.";
        record.dataRva = *entry.u32();
        record.dataSize = *entry.u32();
        record.codePage = *entry.u32();
        if (record.dataSize == 0) {
            record.dataOffset = 0;
            return {};
        }
        auto at = image_.RvaToOffset(record.dataRva, record.dataSize);
        if (!at) return "The data of a resource lie outside the data of the module's sections.";
        record.dataOffset = *at;
        totalData_ += record.dataSize;
        if (totalData_ > 16 * image_.fileSize + (1u << 20)) return "The resources' data add up to far more than the file can hold.";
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
    ByteReader r(file);

    // DOS header and signature.
    if (file.size() < 64) return Refuse("The file is too short to be a Windows module.");
    if (file[0] != 'M' || file[1] != 'Z')
        return Refuse("The file is not a Windows module: it does not start with an MZ header.");
    r.seek(0x3C);
    image.peOffset = *r.u32();
    if (!r.seek(image.peOffset)) return Refuse("The file is not a Windows module: its PE header would lie beyond the end of the file.");
    auto signature = r.u32();
    if (!signature || *signature != 0x00004550u) return Refuse("The file is not a Windows module: it has no PE signature.");

    // COFF header.
    auto machine = r.u16(), sections = r.u16();
    auto stamp = r.u32(), symbols = r.u32(), symbolCount = r.u32();
    auto optionalSize = r.u16(), characteristics = r.u16();
    if (!r.ok()) return Refuse("The module is cut short inside its COFF header.");
    image.machine = *machine;
    image.numberOfSections = *sections;
    image.timeDateStamp = *stamp;
    image.pointerToSymbolTable = *symbols;
    image.numberOfSymbols = *symbolCount;
    image.sizeOfOptionalHeader = *optionalSize;
    image.characteristics = *characteristics;

    // Optional header: the fields up to the directory table.
    const std::uint64_t optionalAt = image.OptionalHeaderOffset();
    auto magic = r.u16();
    if (!magic) return Refuse("The module is cut short inside its optional header.");
    image.magic = *magic;
    if (image.magic != kPe32Magic && image.magic != kPe32PlusMagic)
        return Refuse("The module's optional header is neither PE32 nor PE32+.");
    const bool plus = image.IsPe32Plus();
    const std::uint32_t fixedSize = plus ? 112 : 96;
    ByteReader opt;
    {
        if (optionalAt + fixedSize > file.size()) return Refuse("The module is cut short inside its optional header.");
        opt = ByteReader(file.subspan(static_cast<std::size_t>(optionalAt), fixedSize));
    }
    opt.seek(4);
    image.sizeOfCode = *opt.u32();
    image.sizeOfInitializedData = *opt.u32();
    image.sizeOfUninitializedData = *opt.u32();
    image.addressOfEntryPoint = *opt.u32();
    if (plus) {
        opt.seek(24);
        image.imageBase = *opt.u64();
    } else {
        opt.seek(28);
        image.imageBase = *opt.u32();
    }
    opt.seek(32);
    image.sectionAlignment = *opt.u32();
    image.fileAlignment = *opt.u32();
    opt.seek(56);
    image.sizeOfImage = *opt.u32();
    image.sizeOfHeaders = *opt.u32();
    image.checkSum = *opt.u32();
    image.subsystem = *opt.u16();
    image.dllCharacteristics = *opt.u16();
    opt.seek(plus ? 108 : 92);
    image.numberOfRvaAndSizes = *opt.u32();

    const std::uint32_t used = std::min<std::uint32_t>(image.numberOfRvaAndSizes, 16);
    if (image.sizeOfOptionalHeader < fixedSize + 8ull * used)
        return Refuse("The module's optional header is too small for the data directories it declares.");
    {
        const std::uint64_t at = image.DataDirectoryOffset();
        if (at + 8ull * used > file.size()) return Refuse("The module's data directories lie beyond the end of the file.");
        ByteReader dirs(file.subspan(static_cast<std::size_t>(at), 8ull * used));
        image.directories.resize(used);
        for (auto& d : image.directories) {
            d.rva = *dirs.u32();
            d.size = *dirs.u32();
        }
    }

    if (!IsPowerOfTwo(image.fileAlignment) || image.fileAlignment > 0x10000)
        return Refuse("The module's file alignment is not a power of two up to 64 KiB.");
    if (!IsPowerOfTwo(image.sectionAlignment) || image.sectionAlignment < image.fileAlignment)
        return Refuse("The module's section alignment is not a power of two at least as large as its file alignment.");

    // Section table.
    if (image.numberOfSections > limits.maxSections) return Refuse("The module declares more sections than a module can have.");
    const std::uint64_t tableAt = image.SectionTableOffset();
    if (tableAt + 40ull * image.numberOfSections > file.size()) return Refuse("The module's section table runs past the end of the file.");
    ByteReader table(file.subspan(static_cast<std::size_t>(tableAt), 40ull * image.numberOfSections));
    image.sections.resize(image.numberOfSections);
    std::uint64_t previousEnd = 0;
    for (auto& s : image.sections) {
        auto name = table.bytes(8);
        std::copy(name->begin(), name->end(), s.name);
        s.virtualSize = *table.u32();
        s.virtualAddress = *table.u32();
        s.sizeOfRawData = *table.u32();
        s.pointerToRawData = *table.u32();
        s.pointerToRelocations = *table.u32();
        s.pointerToLinenumbers = *table.u32();
        s.numberOfRelocations = *table.u16();
        s.numberOfLinenumbers = *table.u16();
        s.characteristics = *table.u32();

        if (s.sizeOfRawData != 0) {
            if (std::uint64_t(s.pointerToRawData) + s.sizeOfRawData > file.size())
                return Refuse("The data of a section run past the end of the file.");
            if (s.pointerToRawData % image.fileAlignment != 0)
                return Refuse("The data of a section do not start at a multiple of the file alignment.");
        }
        if (s.virtualAddress % image.sectionAlignment != 0)
            return Refuse("A section does not start at a multiple of the section alignment.");
        if (s.virtualAddress < previousEnd) return Refuse("The module's sections overlap in memory or are out of order.");
        const std::uint64_t end = std::uint64_t(s.virtualAddress) + s.MappedSize();
        if (end > 0xFFFFFFFFull) return Refuse("A section reaches beyond the 4 GiB address space.");
        previousEnd = (end + image.sectionAlignment - 1) / image.sectionAlignment * image.sectionAlignment;
    }

    // Debug directory entries (28 bytes each).
    if (auto debug = image.Directory(kDirDebug); debug.rva != 0 && debug.size != 0) {
        const std::uint32_t count = debug.size / 28;
        if (count > 4096) return Refuse("The module's debug directory has more entries than a module can hold.");
        auto at = image.RvaToOffset(debug.rva, count * 28);
        if (!at) return Refuse("The module's debug directory lies outside the data of its sections.");
        ByteReader entries(file.subspan(static_cast<std::size_t>(*at), count * 28));
        for (std::uint32_t i = 0; i < count; ++i) {
            PeDebugEntry e;
            e.entryOffset = *at + 28ull * i;
            entries.skip(12);
            e.type = *entries.u32();
            e.sizeOfData = *entries.u32();
            e.addressOfRawData = *entries.u32();
            e.pointerToRawData = *entries.u32();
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
