// What a PDB is built from: plain tables of the module's sections, one
// compilation unit ("module" in PDB terms) per source unit with its files,
// code ranges, procedures and line blocks, and the publics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/PeImage.h"

namespace vorna {

struct PdbLine {
    std::uint32_t offset = 0;  // from the start of its block
    std::uint32_t line = 0;
    std::uint32_t file = 0;  // index into the module's files
};
// Lines of one stretch of code: sorted by offset, one entry per offset; they
// are PdbContent::lines[firstLine, firstLine + lineCount) (all lines of all
// blocks in one table: there can be millions).
struct PdbLineBlock {
    std::uint16_t section = 0;  // 1-based
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::size_t firstLine = 0;
    std::size_t lineCount = 0;
};
// Names are UTF-8 views of text the caller keeps while the content is used
// (a converted MAP has a million of them: they are not copied).
struct PdbProcedure {
    std::string_view name;
    std::uint16_t section = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};
struct PdbCodeRange {
    std::uint16_t section = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};
// A source file's checksum, of a kind the file checksums of a PDB name
// (debuggers compare it with the file they open).
enum class PdbChecksumKind : std::uint8_t { None = 0, Md5 = 1, Sha1 = 2, Sha256 = 3 };
struct PdbFileChecksum {
    PdbChecksumKind kind = PdbChecksumKind::None;
    std::span<const std::uint8_t> bytes;  // kept by the caller, like the names
};
struct PdbModule {
    static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
    std::string_view name;
    std::vector<std::string_view> files;     // as the debug data name them, or found full paths
    std::vector<PdbFileChecksum> checksums;  // empty (none), or one per file
    std::size_t sourceFile = kNoFile;        // the unit's own source among `files`
    std::vector<PdbCodeRange> ranges;
    std::vector<PdbProcedure> procedures;
    std::vector<PdbLineBlock> lineBlocks;
};
struct PdbPublic {
    std::string_view name;
    std::uint16_t section = 0;
    std::uint32_t offset = 0;
    bool code = false;
};

// The source language the compile records name.  lldb 14 names no function
// and no line in a unit whose language has no type system of its own there
// (Pascal), so C is the default; Pascal is there for readers that show it.
enum class PdbLanguage : std::uint8_t { C = 0x00, Pascal = 0x02 };

// The publics stream (hash table and address map) built ahead from a
// publics table, beside other work: the publics' records come first in the
// symbol record stream, so it depends on nothing else.  Taken by the PDB
// writer for the table it was built from (the same vector's elements, not
// changed since); for any other it builds the stream itself.
struct PdbPublicsStream {
    ByteString bytes;
    std::uint64_t recordBytes = 0;  // of the publics' records
    const PdbPublic* builtFrom = nullptr;
    std::size_t count = 0;
};

struct PdbContent {
    std::uint16_t machine = 0;  // the module's COFF machine (0x14C, 0x8664)
    PdbLanguage language = PdbLanguage::C;
    std::vector<PeSection> sections;
    std::vector<PdbModule> modules;
    std::vector<PdbLine> lines;  // of every line block
    std::vector<PdbPublic> publics;
    PdbPublicsStream publicsStream;  // of `publics`, when built ahead (BuildPublicsStream)
    ByteString identity;             // hashed into the GUID with the streams
};

}  // namespace vorna
