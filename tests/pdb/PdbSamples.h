// A PDB's content for the writer's tests: units with their procedures,
// lines and publics, as many as a test asks for.
#pragma once

#include <algorithm>
#include <string>

#include "pdb/PdbWriter.h"
#include "platform/StringArena.h"
#include "platform/pe/PeImage.h"

namespace vorna::testing {

// A code section at RVA 0x1000 of `size` bytes, as the samples' content has.
inline PeSection CodeSection(std::uint32_t size) {
    PeSection text;
    std::copy_n(".text", 5, text.name);
    text.virtualAddress = 0x1000;
    text.virtualSize = size;
    text.characteristics = kScnCntCode | kScnMemExecute | kScnMemRead;
    return text;
}

// `units` units of `procsPerUnit` procedures of `linesPerProc` lines each,
// in one code section; names live in `names`.
inline PdbContent LargeContent(StringArena& names, std::size_t units, std::size_t procsPerUnit,
                               std::size_t linesPerProc) {
    PdbContent c;
    c.machine = 0x14C;
    c.sections.push_back(CodeSection(0x7FFF0000));
    std::uint32_t at = 0;
    for (std::size_t u = 0; u < units; ++u) {
        PdbModule m;
        const std::string unit = "Unit" + std::to_string(u);
        m.name = names.Add(unit);
        m.files = {names.Add(unit + ".pas"), names.Add(unit + ".inc")};
        const std::uint32_t start = at;
        for (std::size_t p = 0; p < procsPerUnit; ++p) {
            PdbProcedure proc{names.Add(unit + ".TClass.Method" + std::to_string(p)), 1, at,
                              16 * std::uint32_t(linesPerProc)};
            PdbLineBlock block{1, at, proc.size, c.lines.size(), linesPerProc};
            for (std::size_t l = 0; l < linesPerProc; ++l)
                c.lines.push_back(
                    {std::uint32_t(16 * l), std::uint32_t(100 + p * linesPerProc + l), std::uint32_t(l % 2)});
            m.procedures.push_back(proc);
            m.lineBlocks.push_back(block);
            c.publics.push_back({proc.name, 1, at, true});
            at += proc.size;
        }
        m.ranges.push_back({1, start, at - start});
        c.modules.push_back(std::move(m));
    }
    c.identity = {1, 2, 3};
    return c;
}

}  // namespace vorna::testing
