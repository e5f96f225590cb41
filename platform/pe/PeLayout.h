// The on-disk records of a PE module, described once: the byte offset of each
// field inside its record and the record's size.  The reader, the writer and
// the resource tree serialiser all address fields through these names, so a
// field is never a bare number in two places.
//
// All fields are little-endian.  Offsets are relative to the start of the
// record; where a record starts is said beside it.
#pragma once

#include <cstddef>

namespace vorna::pe {

// DOS header, at file offset 0.
struct DosHeader {
    static constexpr std::size_t kMinimumSize = 64;
    static constexpr std::size_t kLfanew = 0x3C;  // 32-bit file offset of the PE signature
};

// "PE\0\0", at the offset DosHeader::kLfanew names.
constexpr std::size_t kSignatureSize = 4;

// COFF file header, right after the signature.
struct CoffHeader {
    static constexpr std::size_t kMachine = 0;           // 16-bit
    static constexpr std::size_t kNumberOfSections = 2;  // 16-bit
    static constexpr std::size_t kTimeDateStamp = 4;
    static constexpr std::size_t kPointerToSymbolTable = 8;
    static constexpr std::size_t kNumberOfSymbols = 12;
    static constexpr std::size_t kSizeOfOptionalHeader = 16;  // 16-bit
    static constexpr std::size_t kCharacteristics = 18;       // 16-bit
    static constexpr std::size_t kSize = 20;
};

// The COFF symbol table (PointerToSymbolTable): 18-byte records, then the
// string table, whose first 4 bytes give its size including themselves.
constexpr std::size_t kCoffSymbolSize = 18;
constexpr std::size_t kCoffStringTableSizeField = 4;

// Optional header, right after the COFF header.  PE32 and PE32+ share every
// field up to the image base; from there PE32+ is wider.
struct OptionalHeader {
    static constexpr std::size_t kMagic = 0;  // 16-bit
    static constexpr std::size_t kSizeOfCode = 4;
    static constexpr std::size_t kSizeOfInitializedData = 8;
    static constexpr std::size_t kSizeOfUninitializedData = 12;
    static constexpr std::size_t kAddressOfEntryPoint = 16;
    static constexpr std::size_t kSectionAlignment = 32;
    static constexpr std::size_t kFileAlignment = 36;
    static constexpr std::size_t kSizeOfImage = 56;
    static constexpr std::size_t kSizeOfHeaders = 60;
    static constexpr std::size_t kCheckSum = 64;
    static constexpr std::size_t kSubsystem = 68;           // 16-bit
    static constexpr std::size_t kDllCharacteristics = 70;  // 16-bit
};
struct OptionalHeader32 : OptionalHeader {
    static constexpr std::size_t kImageBase = 28;  // 32-bit
    static constexpr std::size_t kNumberOfRvaAndSizes = 92;
    static constexpr std::size_t kDataDirectories = 96;  // the fixed part ends here
};
struct OptionalHeader64 : OptionalHeader {
    static constexpr std::size_t kImageBase = 24;  // 64-bit
    static constexpr std::size_t kNumberOfRvaAndSizes = 108;
    static constexpr std::size_t kDataDirectories = 112;
};

// One data directory entry (the optional header's table holds up to 16).
constexpr unsigned kMaxDataDirectories = 16;
struct DataDirectoryEntry {
    static constexpr std::size_t kRva = 0;  // a file offset for the certificate table
    static constexpr std::size_t kSize = 4;
    static constexpr std::size_t kRecordSize = 8;
};

// One section header; the table follows the optional header.
struct SectionHeader {
    static constexpr std::size_t kName = 0;  // 8 bytes
    static constexpr std::size_t kNameSize = 8;
    static constexpr std::size_t kVirtualSize = 8;
    static constexpr std::size_t kVirtualAddress = 12;
    static constexpr std::size_t kSizeOfRawData = 16;
    static constexpr std::size_t kPointerToRawData = 20;
    static constexpr std::size_t kPointerToRelocations = 24;
    static constexpr std::size_t kPointerToLinenumbers = 28;
    static constexpr std::size_t kNumberOfRelocations = 32;  // 16-bit
    static constexpr std::size_t kNumberOfLinenumbers = 34;  // 16-bit
    static constexpr std::size_t kCharacteristics = 36;
    static constexpr std::size_t kSize = 40;
};

// One debug directory entry; the debug data directory points at an array.
struct DebugDirectoryEntry {
    static constexpr std::size_t kCharacteristics = 0;
    static constexpr std::size_t kTimeDateStamp = 4;
    static constexpr std::size_t kMajorVersion = 8;   // 16-bit
    static constexpr std::size_t kMinorVersion = 10;  // 16-bit
    static constexpr std::size_t kType = 12;
    static constexpr std::size_t kSizeOfData = 16;
    static constexpr std::size_t kAddressOfRawData = 20;  // RVA, 0 when not mapped
    static constexpr std::size_t kPointerToRawData = 24;  // file offset
    static constexpr std::size_t kSize = 28;
};
constexpr unsigned kDebugTypeCodeView = 2;

// Resource directory table: a header followed by its entries.  Offsets held
// in entries count from the start of the resource directory.
struct ResourceDirectoryTable {
    static constexpr std::size_t kNumberOfNamedEntries = 12;  // 16-bit
    static constexpr std::size_t kNumberOfIdEntries = 14;     // 16-bit
    static constexpr std::size_t kSize = 16;
};
struct ResourceDirectoryEntry {
    static constexpr std::size_t kNameOrId = 0;      // high bit: offset of a name
    static constexpr std::size_t kOffsetToData = 4;  // high bit: offset of a subdirectory
    static constexpr std::size_t kSize = 8;
};
struct ResourceDataEntry {
    static constexpr std::size_t kDataRva = 0;
    static constexpr std::size_t kSize = 4;
    static constexpr std::size_t kCodePage = 8;
    static constexpr std::size_t kRecordSize = 16;
};
// A resource name: a 16-bit count of UTF-16 code units, then the units.
constexpr std::size_t kResourceNameLengthSize = 2;
constexpr unsigned kResourceHighBit = 0x80000000u;

}  // namespace vorna::pe
