// vornainfo's output: the summary and the per-address answers, as text for
// people and as JSON for scripts.
//
// Text answer line (one per address, in the spirit of addr2line -f, but on
// one line so that a list of addresses stays a list):
//     ADDRESS UNIT PROCEDURE+0xOFFSET FILE:LINE+0xOFFSET
// Unknown parts are "??" (the file and line "??:0"); an address outside the
// module's code carries the note "(not in the module's code)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sourcefiles/SourceText.h"
#include "vornainfo/JsonText.h"
#include "vornainfo/ModuleInfo.h"

namespace vorna {

// The summary block, one "label  value" line per fact, up to the link of the
// chain that broke.
std::string FormatSummaryText(const ModuleSummary& summary);

// One answer line, without line end.  `shown` is the address as the user
// gave it (a VA, or an RVA with --rva).
std::string FormatAnswerText(const AddressAnswer& answer);

// "UNIT PROCEDURE+0xOFFSET FILE:LINE+0xOFFSET" of an answer, "??" for the
// unknown parts.
std::string FormatAnswerNames(const AddressAnswer& answer);

// The source lines shown under an answer (--source-path), one text line
// each, ended by a line end, the answer's own marked:
//       14 | text
//     > 16 | text
// `indent` spaces before each; tabs become spaces to the next multiple of 8.
std::string FormatSourceLinesText(const SourceLines::Shown& shown, std::size_t indent);
// The members sourcePath and sourceLines ([{"line", "text", "current"}...])
// written into an open answer object.
void WriteSourceLinesJson(JsonWriter& json, const SourceLines::Shown& shown);

// JSON members of the summary, written into an open object.
void WriteSummaryJson(JsonWriter& json, const ModuleSummary& summary);
// Where an address was found in a log read from standard input.
struct LogPosition {
    std::uint64_t line = 0;    // counted from 1
    std::uint64_t column = 0;  // byte offset in the line, counted from 1
    bool faultOffset = false;  // the fault offset of an event-log entry (an RVA)
};

// The members unit, procedure, procedureOffset, sourceFile, line and
// lineOffset of an answer (null when unknown), written into an open object.
void WriteAnswerNamesJson(JsonWriter& json, const AddressAnswer& answer);

// One answer as a JSON object; `inputText` is the address as written.
void WriteAnswerJson(JsonWriter& json, const AddressAnswer& answer, std::string_view inputText,
                     const LogPosition* position = nullptr, const SourceLines::Shown* shown = nullptr);

}  // namespace vorna
