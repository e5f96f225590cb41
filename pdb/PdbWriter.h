// Builds a PDB (program database) from plain tables: the module's sections,
// one compilation unit ("module" in PDB terms) per source unit with its
// files, code ranges, procedures and line blocks, and the publics.
//
// What it holds, and why each part is there (every reader needs some):
//   PDB info stream   version VC70, GUID and age, named stream map ("/names")
//   /names            the source file names the line information refers to
//   TPI               the one procedure type every procedure uses, void ()
//   IPI               empty
//   DBI               machine, one module record per unit with its section
//                     contribution, all contributions, the section map, the
//                     file info, the EC substream and the optional debug
//                     header pointing at the section-headers stream
//   module streams    S_OBJNAME, S_COMPILE3 (Pascal), S_GPROC32/S_END per
//                     procedure; C13 lines and file checksums (no checksum)
//   symbol records    S_PUB32 per public, S_PROCREF per procedure
//   publics, globals  their hash tables; the publics' address map
//
// The GUID is derived from the content: a 128-bit hash of every stream but
// the info stream and of the caller's identity bytes, so the same input
// always gives the same file and other input another GUID.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdb/MsfWriter.h"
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
struct PdbModule {
    std::string_view name;
    std::vector<std::string_view> files;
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

struct PdbContent {
    std::uint16_t machine = 0;  // the module's COFF machine (0x14C, 0x8664)
    PdbLanguage language = PdbLanguage::C;
    std::vector<PeSection> sections;
    std::vector<PdbModule> modules;
    std::vector<PdbLine> lines;  // of every line block
    std::vector<PdbPublic> publics;
    ByteString identity;  // hashed into the GUID with the streams
};

using PdbGuid = std::array<std::uint8_t, 16>;

class PdbFile {
public:
    // Builds every stream; raises Exception for content a PDB cannot hold.
    explicit PdbFile(const PdbContent& content);

    const PdbGuid& Guid() const { return guid_; }
    std::uint32_t Age() const { return 1; }
    std::uint64_t FileSize() const;
    // The file in order, in pieces.
    void Write(const std::function<void(std::span<const std::uint8_t>)>& sink) const;
    ByteString Bytes() const;

private:
    MsfStreams Streams() const;  // every stream, in stream order

    std::vector<ByteString> streams_;  // up to the first module stream
    ByteString moduleStreams_;         // the module streams, one after the other
    std::vector<std::pair<std::size_t, std::size_t>> moduleStreamSpans_;  // start, size
    PdbGuid guid_{};
};

// The GUID as the registry writes it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
// without the braces, upper case (Data1-3 read little-endian).
std::string GuidText(const PdbGuid& guid);
// The symbol-store key of a PDB: the GUID's 32 hex digits then the age in hex.
std::string PdbStoreKey(const PdbGuid& guid, std::uint32_t age);

// The hash the PDB's hash tables use for names (the reference
// implementation's hashSz / LLVM's hashStringV1).
std::uint32_t PdbNameHash(std::string_view name);

}  // namespace vorna
