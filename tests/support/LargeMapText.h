// Large, realistic MAP text for benchmarks.
//
// The text has the line forms of the MAP files real Pascal linkers write:
// the segment-class list (CODE, ICODE, DATA, BSS, TLS), the detailed map of
// segments with C=, S=, G=, M= and ACBP= parameters, the publics by name and
// by value with dotted, generic and '$' names (System.SysUtils.Format,
// TForm1.Button1Click, {System.Generics.Collections}TList<...>.Add), long
// "Line numbers for Unit(Unit.pas) segment .text" blocks with four pairs a
// line (.itext blocks among them, a few line numbers out of order and a few
// addresses repeated, as linkers write them), and the closing entry point.
//
// The text is fully determined by the seed and the target size, and comes out
// within a few kilobytes of the target (never below it by more than one
// unit's share).  It is produced in pieces, so a 200 MB file is written
// without holding it in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorna {

struct LargeMapTextStats {
    std::size_t Bytes = 0;
    std::size_t Units = 0;       // units (each with a .text piece)
    std::size_t Segments = 0;    // lines of the detailed map of segments
    std::size_t Publics = 0;     // entries of each publics list
    std::size_t LinePairs = 0;   // line-number pairs over all blocks
    std::size_t LineBlocks = 0;  // "Line numbers for" heads
};

// Hands the text to the sink in pieces of up to about 1 MB.
LargeMapTextStats GenerateLargeMapText(std::uint64_t seed, std::size_t targetBytes,
                                       const std::function<void(std::string_view)>& sink);

// The whole text as one string.
std::string GenerateLargeMapText(std::uint64_t seed, std::size_t targetBytes,
                                 LargeMapTextStats* stats = nullptr);

// Writes the text to a file (created or replaced).  Raises EOSError when the
// file cannot be written.
LargeMapTextStats WriteLargeMapFile(const std::string& path, std::uint64_t seed, std::size_t targetBytes);

}  // namespace vorna
