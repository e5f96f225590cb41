/*
 * Extracts the fault offset from a pasted event log entry, fed one line at a time. A line with the
 * module label stores the name up to the next comma, and an offset line gives a result only while
 * that stored name equals the caller's module name. The name persists between calls, so lines must
 * come in their original order.
 */
#include "vornainfo/EventLog.h"

#include "vornainfo/AddressText.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

namespace {

constexpr std::string_view kModuleLabel = "Faulting module name:";
constexpr std::string_view kOffsetLabel = "Fault offset:";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::optional<EventLogReader::FaultOffset> EventLogReader::Feed(std::string_view line,
                                                                std::string_view moduleFileName) {
    std::size_t at = line.find(kModuleLabel);
    if (at != std::string_view::npos) {
        std::size_t start = at + kModuleLabel.size();
        while (start < line.size() && IsSpace(line[start])) ++start;
        std::size_t end = line.find(',', start);
        if (end == std::string_view::npos) end = line.size();
        while (end > start && IsSpace(line[end - 1])) --end;
        faultingModule_ = std::string(line.substr(start, end - start));
    }
    at = line.find(kOffsetLabel);
    if (at == std::string_view::npos || AsciiLowerCase(faultingModule_) != AsciiLowerCase(moduleFileName))
        return std::nullopt;
    std::size_t start = at + kOffsetLabel.size();
    while (start < line.size() && IsSpace(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !IsSpace(line[end]) && line[end] != ',') ++end;
    AddressParse parsed = ParseAddress(line.substr(start, end - start));
    // An RVA has 32 bits, so a larger value is no answer.
    if (!parsed.ok || parsed.value > 0xFFFFFFFFu) return std::nullopt;
    // The returned text is a view into the caller's line and lives only as long as that line's
    // buffer.
    return FaultOffset{start, line.substr(start, end - start), parsed.value};
}

}  // namespace vorna
