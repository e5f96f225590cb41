// The module streams of a PDB: per module (unit) its symbols (S_OBJNAME,
// S_COMPILE3, S_BUILDINFO, S_GPROC32/S_END per procedure), then its C13 debug
// subsections (the file checksums, the lines), then an empty list of global
// references.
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
        std::size_t start = 0, size = 0;  // in `bytes`
        std::uint32_t symbolBytes = 0;    // the signature and the symbols
        std::uint32_t c13Bytes = 0;       // the C13 subsections
    };
    // All module streams one after the other, in one block of memory (a
    // unit's stream is small, but there are thousands of them).
    ByteString bytes;
    std::vector<Module> modules;
    // Per module, per procedure: where its S_GPROC32 lies in the stream.
    std::vector<std::vector<std::uint32_t>> procedureOffsets;

    std::span<const std::uint8_t> Stream(std::size_t module) const {
        return std::span<const std::uint8_t>(bytes).subspan(modules[module].start, modules[module].size);
    }
};

// `buildInfo`: per module the index of its LF_BUILDINFO (0: none).  The
// files' names go into `names` (the checksum entries refer to them).
// Raises Exception when a line block refers to lines the content lacks.
ModuleStreams BuildModuleStreams(const PdbContent& content, const std::vector<std::uint32_t>& buildInfo,
                                 PdbStringTable& names);

}  // namespace vorna
