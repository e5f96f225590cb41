/*
 * Puts the outcome of the reader's validity tests into words and numbers. ExamineDebugData fills
 * the facts in stages and returns as soon as the failed test makes the remaining fields
 * meaningless, which leaves those at their defaults.
 */
#include "vornainfo/DebugDataFacts.h"

#include <optional>

namespace vorna {

std::string DebugDataCheckMessage(DebugDataCheck check, std::size_t size) {
    switch (check) {
        case DebugDataCheck::None:
            return "all tests passed";
        case DebugDataCheck::Size:
            // The size test can fail in two ways, and the size tells which: 34 bytes give the
            // first sentence, 37 the second.
            if (size <= kDebugHeaderSize)
                return "the size test failed: " + std::to_string(size) +
                       " bytes, not more than the 34-byte header";
            return "the size test failed: " + std::to_string(size) + " bytes, not a multiple of 4";
        case DebugDataCheck::Signature:
            return "the signature test failed: the data do not start with \"JDBG\"";
        case DebugDataCheck::Version:
            return "the version test failed: the format version is not 1";
        case DebugDataCheck::Checksum:
            return "the checksum test failed: the data were changed after they were stamped";
    }
    return "";
}

DebugDataFacts ExamineDebugData(const TBinDebugScanner& reader) {
    DebugDataFacts facts;
    facts.failedCheck = reader.FailedCheck();
    // The header is read only for data that passed these two tests, which is why it is
    // dereferenced below without a check.
    if (facts.failedCheck == DebugDataCheck::Size || facts.failedCheck == DebugDataCheck::Signature)
        return facts;
    const std::optional<TDebugDataHeader> header = ReadDebugHeader(reader.Data());
    facts.formatVersion = header->FormatVersion;
    if (facts.failedCheck == DebugDataCheck::Version) return facts;
    facts.checksumStamped = header->DataSumSet != 0;
    // Data with a wrong checksum still report their version and whether they were stamped, but no
    // counts.
    if (!facts.Valid()) return facts;
    using Table = TBinDebugScanner::Table;
    facts.units = reader.CountEntries(Table::Units);
    facts.sources = reader.CountEntries(Table::Sources);
    facts.procedures = reader.CountEntries(Table::Procedures);
    facts.lines = reader.CountEntries(Table::Lines);
    return facts;
}

DebugDataFacts ExamineDebugData(std::span<const std::uint8_t> data) {
    return ExamineDebugData(TBinDebugScanner(data, false));
}

}  // namespace vorna
