// Sample debug data and the MAP text it is made from, shared by the debug
// data tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "platform/ByteIO.h"

namespace vorna::testing {

// Module Project1; unit Unit1 at 0; source Unit1.pas from 0x10; publics
// Unit1.Foo at 0x10 and Unit1.TForm1.Bar at 0x20; lines 12, 13, 20 at 0x10,
// 0x18, 0x20.  The 108 bytes, checksum not yet stamped.
inline ByteString WorkedExampleBytes() {
    return ByteString{
        0x4A, 0x44, 0x42, 0x47, 0x01,                                            // JDBG, version
        0x22, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x30, 0x00,              // section offsets
        0x00, 0x00, 0x3B, 0x00, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00,              //
        0x01, 0x00, 0x00, 0x00,                                                  // module name ref
        0x00, 0x00, 0x00, 0x00, 0x00,                                            // sum, sum set
        0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,                                // units
        0x10, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,                                // sources
        0x10, 0x08, 0x18, 0x10, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,        // procedures
        0x10, 0x0C, 0x08, 0x01, 0x08, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,        // lines
        0x9A, 0x3D, 0xBB, 0xE9, 0x89, 0x0B, 0x00,                                // Project1
        0x9F, 0xDC, 0xE2, 0x02, 0x00,                                            // Unit1
        0x01, 0xFF, 0xC4, 0xC3, 0xDE, 0x9B, 0x84, 0xDA, 0xCB, 0xD9, 0x00,        // Unit1.pas
        0xD0, 0x3C, 0x03,                                                        // Foo
        0x01, 0xFE, 0xEC, 0xC5, 0xD8, 0xC7, 0x9B, 0x84, 0xE8, 0xCB, 0xD8, 0x00,  // TForm1.Bar
    };
}

// A MAP text whose scanner tables hold exactly the entries above, all in a
// segment of class CODE.
inline std::string WorkedExampleMap() {
    return " Start         Length     Name                   Class\r\n"
           " 0001:00000000 00001000H .text                   CODE\r\n"
           "\r\n"
           "Detailed map of segments\r\n"
           "\r\n"
           " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=Unit1    ALIGN=4\r\n"
           "\r\n"
           "  Address         Publics by Name\r\n"
           "\r\n"
           " 0001:00000010       Unit1.Foo\r\n"
           " 0001:00000020       Unit1.TForm1.Bar\r\n"
           "\r\n"
           "  Address         Publics by Value\r\n"
           "\r\n"
           " 0001:00000010       Unit1.Foo\r\n"
           " 0001:00000020       Unit1.TForm1.Bar\r\n"
           "\r\n"
           "\r\n"
           "Line numbers for Unit1(Unit1.pas) segment .text\r\n"
           "\r\n"
           "    12 0001:00000010    13 0001:00000018    20 0001:00000020\r\n"
           "\r\n"
           "Program entry point at 0001:00000010\r\n";
}

// The four tables of debug data, with names where the data holds name
// references (the empty name is reference 0).
struct DebugTables {
    struct Named {
        std::uint32_t addr;
        std::u16string_view name;
    };
    struct Proc {
        std::uint32_t addr;
        std::u16string_view unit, name;
    };
    struct Line {
        std::uint32_t addr;
        std::uint32_t line;
    };
    std::vector<Named> units, sources;
    std::vector<Proc> procs;
    std::vector<Line> lines;
};

// Writes the tables in their order, each closed by its end marker.  Names are
// added as the generator adds them: row by row, a procedure's unit before its
// own name.
inline void PutTables(TDebugDataWriter& w, const DebugTables& t) {
    w.BeginTable();
    for (const auto& u : t.units) w.PutEntry(u.addr, w.AddName(u.name));
    w.EndTable();
    w.BeginTable();
    for (const auto& s : t.sources) w.PutEntry(s.addr, w.AddName(s.name));
    w.EndTable();
    w.BeginTable();
    for (const auto& p : t.procs) {
        const std::uint32_t unit = w.AddName(p.unit);
        w.PutEntry(p.addr, unit, w.AddName(p.name));
    }
    w.EndTable();
    w.BeginTable();
    for (const auto& l : t.lines) w.PutEntry(l.addr, l.line);
    w.EndTable();
}

// The debug data of a module name and its tables, checksum not stamped.
inline ByteString WriteDebugData(std::u16string_view module, const DebugTables& t) {
    TDebugDataWriter w;
    w.SetModuleNameRef(w.AddName(module));
    PutTables(w, t);
    return w.Finish();
}

}  // namespace vorna::testing
