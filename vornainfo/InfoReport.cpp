/*
 * Turns the collected facts about a module, and the answers to address lookups, into aligned text
 * for people or JSON for programs. The functions only read structures that are already filled in,
 * and both forms branch on the same flags. The text formatters return strings, while the JSON
 * writers append to the caller's JsonWriter and, apart from WriteAnswerJson, need an object to be
 * open already. The names part of an answer is a separate function in both forms, so it can be
 * written without the address.
 */
#include "vornainfo/InfoReport.h"

#include <algorithm>
#include <cstdio>

#include "vornainfo/AddressText.h"

namespace vorna {

namespace {

// Pads the label to 15 columns and adds one space, so values line up. "resource update" fills the
// 15 exactly; a longer label would still be parted from its value but would push it to the right.
void Line(std::string& out, std::string_view label, std::string_view value) {
    out += label;
    if (label.size() < 15) out.append(15 - label.size(), ' ');
    out += ' ';
    out += value;
    out += '\n';
}

// Uses 8 digits up to 0xFFFFFFFF and 16 above, so 0x400000 gives 0x00400000 and 0x140000000 gives
// 0x0000000140000000. The longest result takes 19 bytes with its terminator, which fits the
// buffer.
std::string Hex64(std::uint64_t value) {
    char buffer[24];
    if (value > 0xFFFFFFFFull)
        std::snprintf(buffer, sizeof buffer, "0x%016llX", static_cast<unsigned long long>(value));
    else
        std::snprintf(buffer, sizeof buffer, "0x%08llX", static_cast<unsigned long long>(value));
    return buffer;
}

std::string Bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::string Count(const DebugTableCount& count) {
    std::string text = std::to_string(count.entries);
    if (!count.complete) text += " (the table runs into the end of the data)";
    return text;
}

}  // namespace

// Reports in the order PE file, resource, container, debug data, and returns at the first stage
// that leaves nothing further to describe. The later fields are therefore read only when the
// earlier stages succeeded.
std::string FormatSummaryText(const ModuleSummary& s) {
    std::string out;
    std::string module = PrintableText(s.fileName) + ", " + Bytes(s.fileSize);
    if (s.isPe) module += ", image base " + Hex64(s.imageBase);
    Line(out, "module", module);
    // Three states: no value means the question was not answered and prints no line, an empty
    // string means an update is possible, and other text is the reason for refusal.
    if (s.resourceUpdateRefusal)
        Line(out, "resource update",
             s.resourceUpdateRefusal->empty() ? "possible"
                                              : "refused: " + PrintableText(*s.resourceUpdateRefusal));
    if (!s.isPe) return out;
    if (s.codeView) {
        // The GUID, age and path are printed for an RSDS record only; another kind of record shows
        // just its signature.
        const CodeViewFacts& c = *s.codeView;
        Line(out, "codeview",
             c.rsds
                 ? "RSDS {" + c.guid + "} age " + std::to_string(c.age) + " \"" + PrintableText(c.path) + "\""
                 : PrintableText(c.signature) + " (not an RSDS record)");
    }

    if (!s.resourcePresent) {
        Line(out, "resource", "no \"VORNA\" resource");
        return out;
    }
    std::string resource =
        "\"VORNA\" (raw data), language " + std::to_string(s.resourceLanguage) + ", " + Bytes(s.resourceSize);
    if (s.resourceCount > 1)
        resource += " (" + std::to_string(s.resourceCount) + " languages present, language " +
                    std::to_string(s.resourceLanguage) + " used)";
    Line(out, "resource", resource);

    std::string container;
    if (s.containerTag.empty())
        container = "empty";
    else
        container = "tag " + s.containerTag + ", " + Bytes(s.resourceSize);
    if (s.containerOk)
        container += ", unpacked to " + Bytes(s.unpackedSize);
    else
        container += ", damaged";
    Line(out, "container", container);
    if (!s.debugDataExamined) return out;

    const DebugDataFacts& d = s.debugData;
    // Once a check has failed, the table counts and the stored name are not printed; the message
    // names the failed check instead.
    if (!d.Valid()) {
        Line(out, "debug data", "invalid: " + DebugDataCheckMessage(d.failedCheck, s.unpackedSize));
        return out;
    }
    Line(out, "debug data",
         std::string("valid JDBG, version 1, ") +
             (d.checksumStamped ? "checksum correct" : "no checksum stamped"));
    std::string name;
    if (!s.storedModuleNameError.empty())
        name = "cannot be decoded (" + PrintableText(s.storedModuleNameError) + ")";
    else if (s.storedModuleName.empty())
        name = "(none)";
    else
        name = PrintableText(s.storedModuleName);
    // A name that cannot be decoded gets no verdict on matching. An absent name does get one, so
    // "(none)" is followed by the match result too.
    if (s.storedModuleNameError.empty())
        name += s.moduleNameMatches ? " (matches the module's file name)"
                                    : " (does not match the module's file name)";
    Line(out, "module name", name);
    Line(out, "units", Count(d.units));
    Line(out, "source files", Count(d.sources));
    Line(out, "procedures", Count(d.procedures));
    Line(out, "lines", Count(d.lines));
    // Tells apart the two reasons for impossible lookups by the unit count: zero units, or units
    // that all start beyond the code.
    if (!s.lookupsPossible)
        Line(out, "lookups",
             d.units.entries == 0 ? "none possible: the debug data hold no unit"
                                  : "none possible: every unit starts past the module's code");
    return out;
}

// Writes the address, then the names, then the remarks that apply. The decoding error comes last
// and does not suppress the names that were found.
std::string FormatAnswerText(const AddressAnswer& a) {
    std::string out = FormatAddress(a.input, a.wide);
    out += ' ';
    out += FormatAnswerNames(a);
    if (!a.inCode) out += " (not in the module's code)";
    if (!a.error.empty()) out += " (a name cannot be decoded: " + PrintableText(a.error) + ")";
    return out;
}

std::string FormatAnswerNames(const AddressAnswer& a) {
    std::string out = a.unit.empty() ? "??" : PrintableText(a.unit);
    out += ' ';
    if (a.procedure.empty())
        out += "??";
    else
        out += PrintableText(a.procedure) + "+" + FormatOffset(a.procedureOffset);
    out += ' ';
    out += a.sourceFile.empty() ? "??" : PrintableText(a.sourceFile);
    out += ':';
    if (a.line == 0)
        out += '0';
    else
        out += std::to_string(a.line) + "+" + FormatOffset(a.lineOffset);
    return out;
}

void WriteSummaryJson(JsonWriter& json, const ModuleSummary& s) {
    json.Key("module").String(s.modulePath);
    json.Key("fileName").String(s.fileName);
    json.Key("fileSize").Number(s.fileSize);
    json.Key("pe").Bool(s.isPe);
    if (s.isPe) {
        json.Key("imageBase").Number(s.imageBase);
        json.Key("pe32Plus").Bool(s.pe32Plus);
        json.Key("loadBase").Number(s.loadBase);
        json.Key("codeSections").BeginArray();
        for (const CodeRange& range : s.codeRanges) {
            json.BeginObject();
            json.Key("name").String(range.section);
            json.Key("rva").Number(range.rva);
            json.Key("size").Number(range.size);
            json.EndObject();
        }
        json.EndArray();
    }
    // The callback dereferences the optional, so it must run only when the condition passed beside
    // it holds. The other optional parts below follow the same pattern.
    json.Key("resourceUpdate").ObjectOrNull(s.resourceUpdateRefusal.has_value(), [&] {
        json.Key("possible").Bool(s.resourceUpdateRefusal->empty());
        if (!s.resourceUpdateRefusal->empty()) json.Key("reason").String(*s.resourceUpdateRefusal);
    });
    json.Key("codeview").ObjectOrNull(s.codeView.has_value(), [&] {
        json.Key("signature").String(s.codeView->signature);
        if (s.codeView->rsds) {
            json.Key("guid").String(s.codeView->guid);
            json.Key("age").Number(s.codeView->age);
            json.Key("path").String(s.codeView->path);
        }
    });
    // Depends on the file being PE, not on the resource being there: a PE file without the
    // resource still gets an object, with "present" false and no further members.
    json.Key("resource").ObjectOrNull(s.isPe, [&] {
        json.Key("present").Bool(s.resourcePresent);
        if (s.resourcePresent) {
            json.Key("language").Number(s.resourceLanguage);
            json.Key("size").Number(s.resourceSize);
            json.Key("languagesPresent").Number(s.resourceCount);
        }
    });
    json.Key("container").ObjectOrNull(s.resourcePresent, [&] {
        json.Key("tag").String(s.containerTag);
        json.Key("size").Number(s.resourceSize);
        json.Key("ok").Bool(s.containerOk);
        if (s.containerOk) json.Key("unpackedSize").Number(s.unpackedSize);
    });
    // "failedTest" is written in both cases, as null for valid data, while the counts and the
    // stored name appear only when the data are valid.
    json.Key("debugData").ObjectOrNull(s.debugDataExamined, [&] {
        const DebugDataFacts& d = s.debugData;
        json.Key("valid").Bool(d.Valid());
        json.Key("failedTest");
        if (d.Valid())
            json.Null();
        else
            json.String(DebugDataCheckName(d.failedCheck));
        if (d.Valid()) {
            json.Key("checksumStamped").Bool(d.checksumStamped);
            json.Key("storedModuleName").String(s.storedModuleName);
            if (!s.storedModuleNameError.empty())
                json.Key("storedModuleNameError").String(s.storedModuleNameError);
            json.Key("moduleNameMatches").Bool(s.moduleNameMatches);
            json.Key("units").Number(d.units.entries);
            json.Key("sourceFiles").Number(d.sources.entries);
            json.Key("procedures").Number(d.procedures.entries);
            json.Key("lines").Number(d.lines.entries);
            // One flag covers the tables together here, where the text form puts a remark behind
            // each count that is incomplete.
            json.Key("tablesComplete").Bool(d.TablesComplete());
            json.Key("lookupsPossible").Bool(s.lookupsPossible);
        }
    });
    json.Key("error").ObjectOrNull(s.failure != InspectFailure::None, [&] {
        json.Key("kind").String(InspectFailureName(s.failure));
        json.Key("message").String(s.failureMessage);
    });
}

std::string FormatSourceLinesText(const SourceLines::Shown& shown, std::size_t indent) {
    std::size_t width = 1;
    for (const SourceContextLine& line : shown.lines)
        width = std::max(width, std::to_string(line.number).size());
    std::string out;
    for (const SourceContextLine& line : shown.lines) {
        out.append(indent, ' ');
        out += line.current ? "> " : "  ";
        const std::string number = std::to_string(line.number);
        out.append(width - number.size(), ' ');
        out += number;
        out += " | ";
        std::string text;
        for (const char c : line.text) {
            // Fills up to the next multiple of 8, always adding at least one space: after 3 bytes
            // it adds 5, after 8 it adds 8. Counting starts at the source text, so the indent and
            // the line number do not shift the tab stops.
            if (c == '\t')
                text.append(8 - text.size() % 8, ' ');  // columns counted in bytes: close enough for code
            else
                text += c;
        }
        out += PrintableText(text);
        out += '\n';
    }
    return out;
}

// Adds two members to the object the caller has open. The text goes out as stored, with tabs not
// expanded, unlike in the text form.
void WriteSourceLinesJson(JsonWriter& json, const SourceLines::Shown& shown) {
    json.Key("sourcePath").String(shown.path);
    json.Key("sourceLines").BeginArray();
    for (const SourceContextLine& line : shown.lines) {
        json.BeginObject();
        json.Key("line").Integer(line.number);
        json.Key("text").String(line.text);
        json.Key("current").Bool(line.current);
        json.EndObject();
    }
    json.EndArray();
}

// Writes one complete object per answer. `position` and `shown` may be null, and their members are
// then left out. "input" holds the text as passed in, while "address" holds its numeric value.
void WriteAnswerJson(JsonWriter& json, const AddressAnswer& a, std::string_view inputText,
                     const LogPosition* position, const SourceLines::Shown* shown) {
    json.BeginObject();
    json.Key("input").String(inputText);
    if (position) {
        json.Key("inputLine").Number(position->line);
        json.Key("inputColumn").Number(position->column);
        // Written only when true, so a reader must take a missing key as false.
        if (position->faultOffset) json.Key("faultOffset").Bool(true);
    }
    json.Key("address").Number(a.input);
    json.Key("inModule").Bool(a.inModule);
    // The three forms of the address are omitted, not set to null, when the address lies outside
    // the module.
    if (a.inModule) {
        json.Key("va").Number(a.va);
        json.Key("rva").Number(a.rva);
        json.Key("relative").Number(a.relative);
    }
    json.Key("inCode").Bool(a.inCode);
    json.Key("found").Bool(a.Found());
    WriteAnswerNamesJson(json, a);
    if (shown) WriteSourceLinesJson(json, *shown);
    if (!a.error.empty()) json.Key("error").String(a.error);
    json.EndObject();
}

void WriteAnswerNamesJson(JsonWriter& json, const AddressAnswer& a) {
    auto text = [&](std::string_view key, const std::string& value) {
        json.Key(key);
        if (value.empty())
            json.Null();
        else
            json.String(value);
    };
    text("unit", a.unit);
    text("procedure", a.procedure);
    json.Key("procedureOffset");
    if (a.procedure.empty())
        json.Null();
    else
        json.Number(a.procedureOffset);
    text("sourceFile", a.sourceFile);
    json.Key("line");
    if (a.line == 0)
        json.Null();
    else
        json.Integer(a.line);
    json.Key("lineOffset");
    if (a.line == 0)
        json.Null();
    else
        json.Number(a.lineOffset);
}

}  // namespace vorna
