// What vornainfo reports about a block of JDBG debug data: which validity test
// it fails, if any, and how many entries each table holds.
//
// The reader (TBinDebugScanner) only says valid or not; a user who finds a
// module whose data are refused wants to know why.  The tests are the
// reader's own, applied in the same order: the size (more than the 34-byte
// header, a multiple of 4), the "JDBG" signature, the format version, and the
// checksum when the data say it was stamped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorna {

enum class DebugDataCheck {
    None,       // every test passed
    Size,       // 34 bytes or fewer, or not a multiple of 4
    Signature,  // first four bytes are not "JDBG"
    Version,    // format version is not 1
    Checksum,   // stamped checksum does not hold
};

// "size", "signature", "version", "checksum"; "" for None.
const char* DebugDataCheckName(DebugDataCheck check);
// A sentence for the user, e.g. "the checksum test failed".
std::string DebugDataCheckMessage(DebugDataCheck check, std::size_t size);

struct DebugTableCount {
    std::size_t entries = 0;
    bool complete = true;  // false when the table runs into the end of the data
};

struct DebugDataFacts {
    DebugDataCheck failedCheck = DebugDataCheck::None;
    bool checksumStamped = false;
    std::uint8_t formatVersion = 0;
    // Entry counts; only meaningful when the data pass every test.
    DebugTableCount units, sources, procedures, lines;

    bool Valid() const { return failedCheck == DebugDataCheck::None; }
    bool TablesComplete() const {
        return units.complete && sources.complete && procedures.complete && lines.complete;
    }
};

// Checks the data and, when valid, counts the entries of the four tables.
// Reads only inside the span, whatever the bytes say.
DebugDataFacts ExamineDebugData(std::span<const std::uint8_t> data);

}  // namespace vorna
