// What vornainfo reports about a block of JDBG debug data: which validity test
// it fails, if any, and how many entries each table holds.
//
// A user who finds a module whose data are refused wants to know why: the
// reader (TBinDebugScanner) names the validity test that failed, and counts
// the entries of its tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "debuginfo/BinDebugFormat.h"
#include "debuginfo/BinDebugScanner.h"

namespace vorna {

// A sentence for the user, e.g. "the checksum test failed".
std::string DebugDataCheckMessage(DebugDataCheck check, std::size_t size);

using DebugTableCount = TBinDebugScanner::TableCount;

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

// The facts of the data a reader was made for: the test it failed and, when
// valid, the entries of the four tables.
DebugDataFacts ExamineDebugData(const TBinDebugScanner& reader);
// The same with a reader made for the purpose.
DebugDataFacts ExamineDebugData(std::span<const std::uint8_t> data);

}  // namespace vorna
