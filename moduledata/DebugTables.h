// The JDBG debug data as plain tables: units, source files, procedures and
// line numbers, each entry with its relative address (RVA - 0x1000: the
// origin kRelativeAddressOrigin of debuginfo/BinDebugFormat.h) and its names
// decoded to UTF-8, sorted by address.
//
// A program that converts the data into another format (vornapdb) needs
// every entry, not the answer for one address; the tables keep the reader's
// rules so the converted form answers as vornainfo does:
// - an address belongs to the last unit entry not above it;
// - a procedure, line or source entry counts for an address only when it is
//   not below the start of that address's unit;
// - among entries at the same address the last one in table order wins
//   (the sort here is stable, so that stays true).
// A procedure's name is the one vornainfo prints: the part before the first
// "." and the part after it joined by "." ("Unit1.TForm1.Button1Click").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "debuginfo/BinDebugScanner.h"
#include "platform/StringArena.h"

namespace vorna {

struct DebugTableEntry {
    std::uint32_t relative = 0;  // code address - load address - kRelativeAddressOrigin
    std::string_view name;       // unit, file or procedure; UTF-8, in the tables' arena
};
struct DebugLineEntry {
    std::uint32_t relative = 0;
    std::int32_t line = 0;
};

struct DebugTables {
    StringArena names;       // every name of the tables below
    std::string moduleName;  // as stored in the data
    std::vector<DebugTableEntry> units;
    std::vector<DebugTableEntry> sources;
    std::vector<DebugTableEntry> procedures;
    std::vector<DebugLineEntry> lines;
};

// Expands valid data; raises EUnexpectedEOSequenceError for a name that is
// not UTF-8 and Exception for data that fail a validity test.
DebugTables ReadDebugTables(std::span<const std::uint8_t> data);

}  // namespace vorna
