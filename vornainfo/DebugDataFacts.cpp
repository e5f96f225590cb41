#include "DebugDataFacts.h"

#include "BinDebugFormat.h"

namespace vorna {

const char* DebugDataCheckName(DebugDataCheck check) {
    switch (check) {
        case DebugDataCheck::None: return "";
        case DebugDataCheck::Size: return "size";
        case DebugDataCheck::Signature: return "signature";
        case DebugDataCheck::Version: return "version";
        case DebugDataCheck::Checksum: return "checksum";
    }
    return "";
}

std::string DebugDataCheckMessage(DebugDataCheck check, std::size_t size) {
    switch (check) {
        case DebugDataCheck::None: return "all tests passed";
        case DebugDataCheck::Size:
            if (size <= kDebugHeaderSize)
                return "the size test failed: " + std::to_string(size) +
                       " bytes, not more than the 34-byte header";
            return "the size test failed: " + std::to_string(size) + " bytes, not a multiple of 4";
        case DebugDataCheck::Signature: return "the signature test failed: the data do not start with \"JDBG\"";
        case DebugDataCheck::Version: return "the version test failed: the format version is not 1";
        case DebugDataCheck::Checksum: return "the checksum test failed: the data were changed after they were stamped";
    }
    return "";
}

namespace {

// Counts the entries of the table at `start`, each of `columns` values.
DebugTableCount CountTable(std::span<const std::uint8_t> data, std::uint32_t start, int columns) {
    DebugTableCount count;
    std::size_t pos = start;
    if (pos >= data.size()) {
        count.complete = false;
        return count;
    }
    for (;;) {
        std::uint32_t value = 0;
        if (!DecodeValue(data, pos, value)) {
            count.complete = false;
            return count;
        }
        if (value == kDebugEndMarker) return count;
        for (int column = 1; column < columns; ++column) {
            if (!DecodeValue(data, pos, value)) {
                count.complete = false;
                return count;
            }
        }
        ++count.entries;
    }
}

}  // namespace

DebugDataFacts ExamineDebugData(std::span<const std::uint8_t> data) {
    DebugDataFacts facts;
    if (data.size() <= kDebugHeaderSize || data.size() % 4 != 0) {
        facts.failedCheck = DebugDataCheck::Size;
        return facts;
    }
    std::optional<TDebugDataHeader> header = ReadDebugHeader(data);
    if (!header || header->Magic != kDebugMagic) {
        facts.failedCheck = DebugDataCheck::Signature;
        return facts;
    }
    facts.formatVersion = header->FormatVersion;
    if (header->FormatVersion != kDebugFormatVersion) {
        facts.failedCheck = DebugDataCheck::Version;
        return facts;
    }
    facts.checksumStamped = header->DataSumSet != 0;
    if (facts.checksumStamped && !ChecksumHolds(data)) {
        facts.failedCheck = DebugDataCheck::Checksum;
        return facts;
    }
    facts.units = CountTable(data, header->UnitsStart, 2);
    facts.sources = CountTable(data, header->SourcesStart, 2);
    facts.procedures = CountTable(data, header->ProcsStart, 3);
    facts.lines = CountTable(data, header->LinesStart, 2);
    return facts;
}

}  // namespace vorna
