// From the debug data of a module (its tables, as vornainfo reads them) and
// the module's section table to the content of its PDB.
//
// Addresses: the data count from RVA 0x1000 (the first code segment class),
// so an entry at relative address R lies at RVA R + 0x1000, in whichever
// section of the module holds that RVA.  A unit runs from its start to the
// next unit's start or the end of its section; a procedure to the next
// procedure or its unit's end.  The PDB answers as vornainfo does:
// - each unit is one PDB module (pieces of a unit with the same name are one
//   module with several code ranges);
// - lines are those of the unit's range, the last one at an address winning;
//   each code range of a unit is one line block, split where the file
//   changes, and a procedure that does not start with a line gets the line
//   in effect there (the one vornainfo gives); see the .cpp for the readers
//   that need it so;
// - a line's file is the source entry in effect (not before the unit's start).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debuginfo/MapScanner.h"
#include "moduledata/DebugTables.h"
#include "pdb/PdbWriter.h"
#include "platform/StringArena.h"
#include "platform/pe/PeImage.h"

namespace vorna {

// A public symbol of the MAP file (code or data), by relative address.
struct MapPublic {
    std::uint32_t relative = 0;
    std::string_view name;  // UTF-8, in the arena of its MapPublics
};
struct MapPublics {
    StringArena names;
    std::vector<MapPublic> entries;
    std::size_t unplaced = 0;  // left out: the MAP does not say where they are
};

// Every public of the scanned MAP file (code and data) whose place the MAP
// gives (see the .cpp: not the data of a MAP whose segments all start at 0).
MapPublics MapPublicsOf(const TMapScanner& map);

struct PdbContentFacts {
    std::size_t modules = 0, procedures = 0, lines = 0, publics = 0;
    std::size_t publicsOutside = 0;  // publics at no place of the module (dropped)
};

// Raises Exception when a unit lies outside the module's sections.  Without
// `publics` (data from the resource), every procedure is a public.  The
// content's names are views into `tables` and `publics`, which must outlive
// it.
PdbContent BuildPdbContent(const DebugTables& tables, const PeImage& image, const MapPublics* publics,
                           PdbContentFacts* facts = nullptr);

}  // namespace vorna
