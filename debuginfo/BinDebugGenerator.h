// TBinDebugGenerator: turns the tables of a MAP file into JDBG debug data,
// and MapFileToDebugFile, which saves that data beside the MAP file.
//
// The scanner (TMapScanner) builds and sorts the tables; this class then
// writes, in one pass over each table in its sorted order, only the entries
// whose segment belongs to a class named "CODE" or "ICODE":
//   units      (start address, unit name)
//   sources    (address of the block's first placed line, file name)
//   procedures (address, name before the first ".", name after it)
//   lines      (address, line number)
// and then the names in the order they were first added: the module name (the
// MAP file's name without its extension), then the new names of the units,
// sources and procedures.  Names equal but for letter case share the first
// one's entry.  The checksum is stamped separately (StampChecksum).
#pragma once

#include <cstdint>
#include <string>

#include "platform/ByteIO.h"
#include "debuginfo/MapScanner.h"

namespace vorna {

class TDebugDataWriter;

class TBinDebugGenerator : public TMapScanner {
public:
    // Reads the MAP file (see TMapScanner) and, when it exists, builds the
    // data.  Without MAP text the data stays empty.
    // Beside: the line table is sorted on a second thread while the units',
    // sources' and procedures' data is built (the same data, in less time).
    TBinDebugGenerator(const std::string& mapPath, std::uint32_t moduleBase,
                       TLineSort lineSort = TLineSort::InTurn);
    // The same over MAP text held in memory; `mapPath` only names the module.
    TBinDebugGenerator(TMapTextBytes text, const std::string& mapPath, std::uint32_t moduleBase,
                       TLineSort lineSort = TLineSort::InTurn);
    ~TBinDebugGenerator() override;

    // Stamps the checksum over the data in place; false (nothing changed)
    // when the data is shorter than its header.
    bool StampChecksum();

    const ByteString& OutputData() const noexcept { return FOutputData; }
    const std::string& MapPath() const noexcept { return FMapPath; }

private:
    void BuildDebugData();
    bool IsCodeSegment(std::uint16_t segNumber) {
        return FCachedSegment == segNumber ? FCachedIsCode : LookUpCodeSegment(segNumber);
    }
    bool LookUpCodeSegment(std::uint16_t segNumber);  // fills the cache

    ByteString FOutputData;
    std::string FMapPath;
    // The class cache of IsCodeSegment: the last segment number asked about
    // (-1 for none) and the answer given for it.
    std::int32_t FCachedSegment = -1;
    bool FCachedIsCode = false;
};

// Builds the debug data of the MAP file, stamps its checksum and saves it
// beside the MAP file with the extension ".jdbg" (created or replaced).  False
// (and no file) when the MAP file does not exist.  MAP read errors, a name
// that is no UTF-16 (EUnexpectedEOSequenceError) and a file that cannot be
// written (EFileSave) are raised.  The full form also reports the line pairs
// no segment took, the MAP size (0 without MAP text) and the data size.
bool MapFileToDebugFile(const std::string& mapPath);
bool MapFileToDebugFile(const std::string& mapPath, std::int32_t& lineErrors, std::int32_t& mapSize,
                        std::int32_t& dataSize);

}  // namespace vorna
