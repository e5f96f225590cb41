// The module streams of a PDB: per module (unit) its symbols (S_OBJNAME,
// S_COMPILE3, S_BUILDINFO, S_GPROC32/S_END per procedure), then its C13 debug
// subsections (the file checksums, the lines), then an empty list of global
// references.
//
// A large MAP gives thousands of them, together the larger part of the PDB:
// they are laid out first (sizes and where each procedure's record lies, for
// the DBI and the symbol records) and written one at a time when the file is
// written, never all held at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pdb/PdbContent.h"
#include "pdb/StringTable.h"
#include "platform/ByteIO.h"

namespace vorna {

struct ModuleStreams {
    struct Module {
        std::size_t size = 0;
        std::uint32_t symbolBytes = 0;  // the signature and the symbols
        std::uint32_t c13Bytes = 0;     // the C13 subsections
        std::uint32_t buildInfo = 0;    // the index of its LF_BUILDINFO (0: none)
    };
    std::vector<Module> modules;
    // Per module, per procedure: where its S_GPROC32 lies in the stream.
    std::vector<std::vector<std::uint32_t>> procedureOffsets;
    // Per module, per file: the file name's offset in the string table.
    std::vector<std::vector<std::uint32_t>> fileNames;
};

// `buildInfo`: per module the index of its LF_BUILDINFO (0: none).  The
// files' names go into `names` (the checksum entries refer to them).
// Raises Exception when a line block refers to lines the content lacks.
ModuleStreams LayOutModuleStreams(const PdbContent& content, const std::vector<std::uint32_t>& buildInfo,
                                  PdbStringTable& names);

// Appends the stream of module `m`, as laid out, to `out`.
void WriteModuleStream(const PdbContent& content, const ModuleStreams& layout, std::size_t m,
                       ByteWriter& out);

}  // namespace vorna
