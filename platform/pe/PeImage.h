// A plain model of a PE module (PE32 and PE32+) and the reader that builds it.
//
// The reader never throws and never reads outside the bytes it is given: a
// malformed module is an ordinary outcome, reported as an empty result with a
// short reason.  The model keeps what the resource writer needs to lay the
// module out again: the headers' fields (with the file offsets of the fields
// it may rewrite), the section table, the data directories, the debug
// directory entries and the resource tree, flattened into one record per
// resource (type, name, language, code page, where its data lies).
//
// Resource data are not copied by the reader: a record names the file range of
// its bytes, so a large module is never held twice.  ListResources copies the
// data out for callers that want plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/PeLayout.h"

namespace vorna {

struct ResourceRecord;

// Resource type numbers used by the tool and its tests.
constexpr std::uint32_t RT_ICON = 3;
constexpr std::uint32_t RT_STRING = 6;
constexpr std::uint32_t RT_RCDATA = 10;
constexpr std::uint32_t RT_GROUP_ICON = 14;
constexpr std::uint32_t RT_VERSION = 16;

// A resource type or name: either a number (an id) or a UTF-16 text.
struct ResourceId {
    bool isName = false;
    std::uint32_t id = 0;  // when !isName
    std::u16string name;   // when isName

    static ResourceId Number(std::uint32_t value) { return ResourceId{false, value, {}}; }
    static ResourceId Text(std::u16string value) { return ResourceId{true, 0, std::move(value)}; }

    bool operator==(const ResourceId&) const = default;
};

// Order of entries inside one resource directory, the order the Windows
// loader's binary search relies on: every named entry before every id entry;
// names by the UTF-16 code units of their upper-cased text (raw code units
// break ties), ids ascending.
bool ResourceIdLess(const ResourceId& a, const ResourceId& b);

// Type and name match the way a resource lookup matches them: ids by value,
// names without regard to case.
bool ResourceIdMatches(const ResourceId& a, const ResourceId& b);

// Whether two records have the same type, name and language as a lookup
// compares them (such a tree cannot be updated: which entry is meant?).
bool HasDuplicateResourceKeys(const std::vector<ResourceRecord>& records);
inline constexpr const char* kDuplicateResourcesReason =
    "Two resources of the module have the same type, name and language.";

// Upper-cases one UTF-16 code unit with the simple upper-case mapping of the
// whole Basic Multilingual Plane, as the Windows loader compares names (code
// units without a one-unit upper case, and surrogates, are returned unchanged).
char16_t ResourceUpcase(char16_t c);

// One resource as plain values, its data copied out of the module.
struct ResourceEntry {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::uint32_t codePage = 0;
    ByteString data;

    bool operator==(const ResourceEntry&) const = default;
};

// One resource as the reader found it: its data are the file bytes
// [dataOffset, dataOffset + dataSize) of the module.
struct ResourceRecord {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::uint32_t codePage = 0;
    std::uint32_t dataRva = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t dataOffset = 0;
};

struct PeDataDirectory {
    std::uint32_t rva = 0;  // a file offset for the security (certificate) entry
    std::uint32_t size = 0;
};

struct PeSection {
    std::uint8_t name[8] = {};
    std::uint32_t virtualSize = 0;
    std::uint32_t virtualAddress = 0;
    std::uint32_t sizeOfRawData = 0;
    std::uint32_t pointerToRawData = 0;
    std::uint32_t pointerToRelocations = 0;
    std::uint32_t pointerToLinenumbers = 0;
    std::uint16_t numberOfRelocations = 0;
    std::uint16_t numberOfLinenumbers = 0;
    std::uint32_t characteristics = 0;

    std::string Name() const;  // the 8 name bytes up to the first zero
    // The extent the loader maps: VirtualSize, or SizeOfRawData when that is 0.
    std::uint32_t MappedSize() const { return virtualSize != 0 ? virtualSize : sizeOfRawData; }
};

// Hands `visit` each field of a section header after the name: its offset in
// the header and the member that holds it (the member's type is the field's
// width).  The reader loads and the writer stores the header through this one
// list.  `Section` is PeSection or const PeSection.
template <typename Section, typename Visit>
void VisitSectionHeaderFields(Section& s, Visit&& visit) {
    using H = pe::SectionHeader;
    visit(H::kVirtualSize, s.virtualSize);
    visit(H::kVirtualAddress, s.virtualAddress);
    visit(H::kSizeOfRawData, s.sizeOfRawData);
    visit(H::kPointerToRawData, s.pointerToRawData);
    visit(H::kPointerToRelocations, s.pointerToRelocations);
    visit(H::kPointerToLinenumbers, s.pointerToLinenumbers);
    visit(H::kNumberOfRelocations, s.numberOfRelocations);
    visit(H::kNumberOfLinenumbers, s.numberOfLinenumbers);
    visit(H::kCharacteristics, s.characteristics);
}

// One entry of the debug directory, with the file offset where it sits.
struct PeDebugEntry {
    std::uint64_t entryOffset = 0;  // file offset of the 28-byte entry
    std::uint32_t type = 0;
    std::uint32_t sizeOfData = 0;
    std::uint32_t addressOfRawData = 0;
    std::uint32_t pointerToRawData = 0;
};

// Indexes of the data directories the writer cares about.
enum PeDirectory : unsigned {
    kDirExport = 0,
    kDirImport = 1,
    kDirResource = 2,
    kDirException = 3,
    kDirSecurity = 4,
    kDirBaseReloc = 5,
    kDirDebug = 6,
    kDirTls = 9,
    kDirLoadConfig = 10,
    kDirBoundImport = 11,
    kDirIat = 12,
};

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;

constexpr std::uint16_t kFileDebugStripped = 0x0200;  // COFF characteristics

constexpr std::uint32_t kScnCntCode = 0x00000020;
constexpr std::uint32_t kScnCntInitializedData = 0x00000040;
constexpr std::uint32_t kScnCntUninitializedData = 0x00000080;
constexpr std::uint32_t kScnMemDiscardable = 0x02000000;
constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kScnMemRead = 0x40000000;
constexpr std::uint32_t kScnMemWrite = 0x80000000;

struct PeImage {
    std::uint64_t fileSize = 0;

    // COFF file header (at peOffset + 4).
    std::uint32_t peOffset = 0;  // e_lfanew
    std::uint16_t machine = 0;
    std::uint16_t numberOfSections = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint32_t pointerToSymbolTable = 0;
    std::uint32_t numberOfSymbols = 0;
    // The file bytes from pointerToSymbolTable that the symbols and the
    // string table behind them claim (they may run past the end of the file).
    std::uint64_t symbolTableSize = 0;
    std::uint16_t sizeOfOptionalHeader = 0;
    std::uint16_t characteristics = 0;

    // Optional header.
    std::uint16_t magic = 0;  // kPe32Magic or kPe32PlusMagic
    std::uint32_t sizeOfCode = 0;
    std::uint32_t sizeOfInitializedData = 0;
    std::uint32_t sizeOfUninitializedData = 0;
    std::uint32_t addressOfEntryPoint = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t checkSum = 0;
    std::uint16_t subsystem = 0;
    std::uint16_t dllCharacteristics = 0;
    std::uint32_t numberOfRvaAndSizes = 0;     // as stored; at most 16 are used
    std::vector<PeDataDirectory> directories;  // the used ones (min(stored, 16))

    std::vector<PeSection> sections;  // in section-table order
    std::vector<PeDebugEntry> debugEntries;

    // The resource tree, one record per (type, name, language), in directory
    // order.  Empty when the module has no resource directory.
    std::vector<ResourceRecord> resources;
    bool hasResourceDirectory = false;

    bool IsPe32Plus() const { return magic == kPe32PlusMagic; }

    // File offsets of header records and fields, derived from peOffset and magic.
    std::uint64_t CoffHeaderOffset() const { return std::uint64_t(peOffset) + pe::kSignatureSize; }
    std::uint64_t OptionalHeaderOffset() const { return CoffHeaderOffset() + pe::CoffHeader::kSize; }
    std::uint64_t CheckSumOffset() const { return OptionalHeaderOffset() + pe::OptionalHeader::kCheckSum; }
    std::uint64_t DataDirectoryOffset() const {
        return OptionalHeaderOffset() + (IsPe32Plus() ? pe::OptionalHeader64::kDataDirectories
                                                      : pe::OptionalHeader32::kDataDirectories);
    }
    std::uint64_t SectionTableOffset() const { return OptionalHeaderOffset() + sizeOfOptionalHeader; }
    std::uint64_t SectionTableEnd() const {
        return SectionTableOffset() + std::uint64_t(pe::SectionHeader::kSize) * sections.size();
    }

    PeDataDirectory Directory(unsigned index) const {
        return index < directories.size() ? directories[index] : PeDataDirectory{};
    }

    // The index of the section whose mapped extent holds the RVA, if any.
    std::optional<std::size_t> SectionOfRva(std::uint32_t rva) const;
    // The file offset of `size` bytes at the RVA when all of them lie in the
    // raw data of one section (or in the headers); nothing otherwise.
    std::optional<std::uint64_t> RvaToOffset(std::uint32_t rva, std::uint32_t size) const;
};

// The outcome of reading a module: the model, or the reason it was refused.
struct PeReadResult {
    std::optional<PeImage> image;
    std::string error;  // empty when image holds a value

    explicit operator bool() const { return image.has_value(); }
};

// Limits that keep a hostile module from costing unbounded time or memory.
// The writer holds what it writes to the same limits (a default-constructed
// PeReadLimits), so that every module it writes reads back.
struct PeReadLimits {
    std::uint32_t maxSections = 96 * 8;           // the loader itself stops at 96
    std::uint32_t maxResourceEntries = 1u << 20;  // all levels together
    std::uint32_t maxDebugEntries = 4096;
};

// Parses the module bytes.  Never throws for malformed input.
PeReadResult ReadPeImage(std::span<const std::uint8_t> file, PeReadLimits limits = {});

// All resources of the module as plain values (data copied), or nothing
// when the module is not a PE file or is malformed.
std::optional<std::vector<ResourceEntry>> ListResources(std::span<const std::uint8_t> file);

// The data bytes of one record (a view into `file`).
inline std::span<const std::uint8_t> ResourceData(std::span<const std::uint8_t> file,
                                                  const ResourceRecord& record) {
    return file.subspan(static_cast<std::size_t>(record.dataOffset), record.dataSize);
}

}  // namespace vorna
