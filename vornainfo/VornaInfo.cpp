/*
 * Turns parsed arguments into one report and an exit status. RunVornaInfo settles usage errors,
 * help and the source path first, hands dumps to RunDumpCommand, and otherwise loads one module
 * and either writes its summary or looks up addresses in it. Those addresses come from the command
 * line or from a log on the input stream, and the answers leave as plain text or as one JSON
 * object. The optional SourceLines object is owned by RunVornaInfo and lent to the helpers as a
 * raw pointer, where null means no source lines are shown.
 */
#include "vornainfo/VornaInfo.h"

#include <istream>
#include <memory>
#include <optional>
#include <ostream>

#include "platform/Errors.h"
#include "platform/FailureReport.h"

#include "vornainfo/AddressText.h"
#include "vornainfo/CommandLine.h"
#include "vornainfo/DumpReport.h"
#include "vornainfo/EventLog.h"
#include "vornainfo/InfoReport.h"
#include "vornainfo/JsonText.h"
#include "vornainfo/ModuleInfo.h"

namespace vorna {

namespace {

void ReportFailure(const ModuleSummary& summary, std::ostream& err) {
    err << "vornainfo: " << PrintableText(summary.modulePath) << ": " << PrintableText(summary.failureMessage)
        << '\n';
}

// The source lines to show under an answer (none without --source-path).
std::optional<SourceLines::Shown> ShownLines(SourceLines* sources, const AddressAnswer& answer) {
    // An answer outside the code stops here, so its sourceFile and line are not used for a search.
    if (!sources || !answer.inCode) return std::nullopt;
    return sources->For(answer.sourceFile, answer.line);
}

void PrintAnswer(const AddressAnswer& answer, SourceLines* sources, std::string_view prefix,
                 std::ostream& out) {
    out << prefix << FormatAnswerText(answer) << '\n';
    // The source lines' second argument follows the prefix: the 7 characters of "    => " give 9,
    // and the empty prefix of a command-line address gives 2.
    if (auto shown = ShownLines(sources, answer)) out << FormatSourceLinesText(*shown, prefix.size() + 2);
}

// Copies the log to `out`, each line followed by the answers for the words in
// it that are addresses inside the module's code, or for the fault offset of
// an event-log entry of the module.
void AnnotateText(const ModuleInfo& inspector, bool rva, SourceLines* sources, std::istream& in,
                  std::ostream& out) {
    std::string line;
    // One reader serves the whole log and is fed each line once, in order. Making it inside the
    // loop would lose whatever it keeps from earlier lines.
    EventLogReader eventLog;
    while (std::getline(in, line)) {
        out << line << '\n';
        // The fault value is looked up as an RVA whatever `rva` says, and its answer is printed
        // even when it is not in code, unlike the words below.
        if (auto fault = eventLog.Feed(line, inspector.Summary().fileName)) {
            PrintAnswer(inspector.LookUp(fault->value, true), sources, "    => ", out);
            // A line that yields a fault is finished here, so its words are not looked up a second
            // time as addresses.
            continue;
        }
        for (const AddressToken& token : FindAddressTokens(line)) {
            AddressAnswer answer = inspector.LookUp(token.value, rva);
            if (answer.inCode) PrintAnswer(answer, sources, "    => ", out);
        }
    }
}

void AnnotateJson(const ModuleInfo& inspector, bool rva, SourceLines* sources, std::istream& in,
                  JsonWriter& json) {
    std::string line;
    std::uint64_t number = 0;
    EventLogReader eventLog;
    while (std::getline(in, line)) {
        ++number;
        if (auto fault = eventLog.Feed(line, inspector.Summary().fileName)) {
            LogPosition position{number, fault->offset + 1, true};
            const AddressAnswer answer = inspector.LookUp(fault->value, true);
            const auto shown = ShownLines(sources, answer);
            WriteAnswerJson(json, answer, fault->text, &position, shown ? &*shown : nullptr);
            continue;
        }
        for (const AddressToken& token : FindAddressTokens(line)) {
            AddressAnswer answer = inspector.LookUp(token.value, rva);
            // The same filter as in AnnotateText: a log holds many hexadecimal words that are not
            // code addresses, and they leave no entry in the array.
            if (!answer.inCode) continue;
            LogPosition position{number, token.offset + 1};
            const auto shown = ShownLines(sources, answer);
            WriteAnswerJson(json, answer, token.text, &position, shown ? &*shown : nullptr);
        }
    }
}

// Addresses wider than 32 bits are for PE32+ modules only, and never RVAs;
// the reason the first one that breaks the rule is refused, or "".
std::string WidthError(const InfoOptions& options, const ModuleSummary& summary) {
    // For example, 0x140001000 is accepted as an address in a PE32+ module, but refused in a PE32
    // module or when addresses are RVAs. The load base below depends on the module's format alone.
    const bool wideAllowed = summary.pe32Plus && !options.rva;
    const char* why = options.rva ? " (an RVA)" : " (the module is PE32)";
    if (options.base && options.base->value > 0xFFFFFFFFu && !summary.pe32Plus)
        return "'" + options.base->text +
               "' is not a hexadecimal load address: larger than 32 bits (0xFFFFFFFF)" + why;
    for (const InfoAddressArg& arg : options.addresses)
        if (arg.value > 0xFFFFFFFFu && !wideAllowed)
            return "'" + arg.text + "' is not a hexadecimal address: larger than 32 bits (0xFFFFFFFF)" + why;
    return "";
}

}  // namespace

int RunVornaInfo(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err) {
    CommandLineParse parsed = ParseInfoCommandLine(args);
    if (!parsed.ok) {
        err << "vornainfo: " << parsed.error << '\n' << InfoUsageHint() << '\n';
        return kInfoUsageError;
    }
    const InfoOptions& options = parsed.options;
    if (options.help) {
        out << InfoUsageText();
        return kInfoOk;
    }

    // Made before the dump branch because both routes use it. It stays owned here, so the raw
    // pointers handed out remain valid until the function returns.
    std::unique_ptr<SourceLines> sources;
    if (!options.sourcePath.empty()) {
        try {
            sources = std::make_unique<SourceLines>(options.sourcePath);
        } catch (const Exception& e) {
            err << "vornainfo: " << PrintableText(e.Message()) << '\n';
            return kInfoUsageError;
        }
        if (VerboseFailureReport())
            for (const std::string& note : sources->Finder().Notes()) err << "vornainfo: " << note << '\n';
    }

    if (options.dump) {
        DumpCommand command{options.dumpPath, options.dumpModules, options.allThreads,
                            options.json,     !options.noCache,    sources.get()};
        return RunDumpCommand(command, out, err);
    }

    const bool lookups = options.fromStdin || !options.addresses.empty();
    // The summary (always part of the JSON) is the only report of whether
    // the module could take the resource.
    const bool summaryShown = options.json || !lookups;
    // The last argument tells the module reader whether the summary will be seen, which is so for
    // JSON output or when there is nothing to look up.
    std::unique_ptr<ModuleInfo> inspector =
        ModuleInfo::FromFile(options.modulePath, !options.noCache, summaryShown);
    const ModuleSummary& summary = inspector->Summary();
    const bool failed = summary.failure != InspectFailure::None;
    // The width rules need pe32Plus, which is known only once the file has been read, so this one
    // usage error comes after loading. The base is set before the first lookup so that every
    // answer is given against it.
    if (summary.isPe) {
        std::string widthError = WidthError(options, summary);
        if (!widthError.empty()) {
            err << "vornainfo: " << widthError << '\n' << InfoUsageHint() << '\n';
            return kInfoUsageError;
        }
        if (options.base) inspector->SetLoadBase(options.base->value);
    }

    if (options.json) {
        JsonWriter json;
        json.BeginObject();
        WriteSummaryJson(json, summary);
        // After a failure the object still holds the summary, but has no "addresses" key. An empty
        // array means something else: the lookups ran and none gave an entry.
        if (lookups && !failed) {
            json.Key("addressesAre").String(options.rva ? "rva" : "va");
            json.Key("addresses").BeginArray();
            if (options.fromStdin)
                AnnotateJson(*inspector, options.rva, sources.get(), in, json);
            else
                for (const InfoAddressArg& arg : options.addresses) {
                    const AddressAnswer answer = inspector->LookUp(arg.value, options.rva);
                    const auto shown = ShownLines(sources.get(), answer);
                    WriteAnswerJson(json, answer, arg.text, nullptr, shown ? &*shown : nullptr);
                }
            json.EndArray();
        }
        json.EndObject();
        out << json.Text() << '\n';
        if (failed) ReportFailure(summary, err);
        return failed ? kInfoModuleError : kInfoOk;
    }

    if (failed) {
        // When addresses were asked for, a failed module prints nothing to `out`, so a script
        // reading the answers sees only the message on `err`.
        if (!lookups) out << FormatSummaryText(summary);
        ReportFailure(summary, err);
        return kInfoModuleError;
    }
    if (!lookups) {
        out << FormatSummaryText(summary);
        return kInfoOk;
    }
    if (options.fromStdin) {
        AnnotateText(*inspector, options.rva, sources.get(), in, out);
    } else {
        for (const InfoAddressArg& arg : options.addresses)
            PrintAnswer(inspector->LookUp(arg.value, options.rva), sources.get(), "", out);
    }
    return kInfoOk;
}

}  // namespace vorna
