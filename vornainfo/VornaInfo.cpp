#include "vornainfo/VornaInfo.h"

#include <istream>
#include <ostream>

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

// Copies the log to `out`, each line followed by the answers for the words in
// it that are addresses inside the module's code, or for the fault offset of
// an event-log entry of the module.
void AnnotateText(const ModuleInfo& inspector, bool rva, std::istream& in, std::ostream& out) {
    std::string line;
    EventLogReader eventLog;
    while (std::getline(in, line)) {
        out << line << '\n';
        if (auto fault = eventLog.Feed(line, inspector.Summary().fileName)) {
            out << "    => " << FormatAnswerText(inspector.LookUp(fault->value, true)) << '\n';
            continue;
        }
        for (const AddressToken& token : FindAddressTokens(line)) {
            AddressAnswer answer = inspector.LookUp(token.value, rva);
            if (answer.inCode) out << "    => " << FormatAnswerText(answer) << '\n';
        }
    }
}

void AnnotateJson(const ModuleInfo& inspector, bool rva, std::istream& in, JsonWriter& json) {
    std::string line;
    std::uint64_t number = 0;
    EventLogReader eventLog;
    while (std::getline(in, line)) {
        ++number;
        if (auto fault = eventLog.Feed(line, inspector.Summary().fileName)) {
            LogPosition position{number, fault->offset + 1, true};
            WriteAnswerJson(json, inspector.LookUp(fault->value, true), fault->text, &position);
            continue;
        }
        for (const AddressToken& token : FindAddressTokens(line)) {
            AddressAnswer answer = inspector.LookUp(token.value, rva);
            if (!answer.inCode) continue;
            LogPosition position{number, token.offset + 1};
            WriteAnswerJson(json, answer, token.text, &position);
        }
    }
}

// Addresses wider than 32 bits are for PE32+ modules only, and never RVAs;
// the reason the first one that breaks the rule is refused, or "".
std::string WidthError(const InfoOptions& options, const ModuleSummary& summary) {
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

    if (options.dump) {
        DumpCommand command{options.dumpPath, options.dumpModules, options.allThreads, options.json,
                            !options.noCache};
        return RunDumpCommand(command, out, err);
    }

    const bool lookups = options.fromStdin || !options.addresses.empty();
    // The summary (always part of the JSON) is the only report of whether
    // the module could take the resource.
    const bool summaryShown = options.json || !lookups;
    std::unique_ptr<ModuleInfo> inspector =
        ModuleInfo::FromFile(options.modulePath, !options.noCache, summaryShown);
    const ModuleSummary& summary = inspector->Summary();
    const bool failed = summary.failure != InspectFailure::None;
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
        if (lookups && !failed) {
            json.Key("addressesAre").String(options.rva ? "rva" : "va");
            json.Key("addresses").BeginArray();
            if (options.fromStdin)
                AnnotateJson(*inspector, options.rva, in, json);
            else
                for (const InfoAddressArg& arg : options.addresses)
                    WriteAnswerJson(json, inspector->LookUp(arg.value, options.rva), arg.text);
            json.EndArray();
        }
        json.EndObject();
        out << json.Text() << '\n';
        if (failed) ReportFailure(summary, err);
        return failed ? kInfoModuleError : kInfoOk;
    }

    if (failed) {
        if (!lookups) out << FormatSummaryText(summary);
        ReportFailure(summary, err);
        return kInfoModuleError;
    }
    if (!lookups) {
        out << FormatSummaryText(summary);
        return kInfoOk;
    }
    if (options.fromStdin) {
        AnnotateText(*inspector, options.rva, in, out);
    } else {
        for (const InfoAddressArg& arg : options.addresses)
            out << FormatAnswerText(inspector->LookUp(arg.value, options.rva)) << '\n';
    }
    return kInfoOk;
}

}  // namespace vorna
