/*
 * Turns the argument list into InfoOptions in two passes. The first sorts arguments into options
 * and positional ones, since options may follow the module; the second, knowing every option,
 * refuses combinations that do not fit and gives the positional arguments their meaning. The first
 * error ends the parse, and its result carries only the message, with the options at their
 * defaults. No file is touched here.
 */
#include "vornainfo/CommandLine.h"

#include "sourcefiles/SourceFinder.h"
#include "vornainfo/AddressText.h"
#include "vornainfo/HelpText.h"

namespace vorna {

namespace {

CommandLineParse Fail(std::string why) {
    CommandLineParse result;
    result.error = std::move(why);
    return result;
}

}  // namespace

CommandLineParse ParseInfoCommandLine(const std::vector<std::string>& args) {
    CommandLineParse result;
    InfoOptions& options = result.options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t index = 0; index < args.size(); ++index) {
        const std::string& arg = args[index];
        // A lone "-" is too short to be an option and falls through to the positional arguments,
        // where it means standard input.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            // An option that takes the next argument as its value.
            auto value = [&](std::string& into) {
                // Advancing the loop's own index keeps the value from being read again as an
                // argument. The value is taken as it stands, even with a leading "-": "--dump
                // --json" makes "--json" the dump path.
                if (index + 1 >= args.size()) return false;
                into = args[++index];
                return true;
            };
            if (arg == "--") {
                optionsEnded = true;
            } else if (arg == "--help" || arg == "-h" || arg == "-?") {
                options.help = true;
            } else if (arg == "--json") {
                options.json = true;
            } else if (arg == "--rva") {
                options.rva = true;
            } else if (arg == "--no-cache") {
                options.noCache = true;
            } else if (arg == "--all-threads") {
                options.allThreads = true;
            } else if (arg == "--dump") {
                if (options.dump) return Fail("--dump given twice");
                if (!value(options.dumpPath)) return Fail("--dump needs the dump file");
                if (options.dumpPath.empty()) return Fail("the dump path is empty");
                options.dump = true;
            } else if (arg == "--source-path") {
                std::string list;
                if (!value(list)) return Fail("--source-path needs a folder");
                const std::vector<std::string> folders = SplitSearchPath(list);
                if (folders.empty()) return Fail("--source-path names no folder");
                // Each further --source-path adds its folders after the earlier ones, so the order
                // of the command line is kept.
                options.sourcePath.insert(options.sourcePath.end(), folders.begin(), folders.end());
            } else if (arg == "--base") {
                std::string text;
                if (options.base) return Fail("--base given twice");
                if (!value(text)) return Fail("--base needs the module's load address");
                AddressParse parsed = ParseAddress(text);
                if (!parsed.ok)
                    return Fail("'" + text + "' is not a hexadecimal load address: " + parsed.error);
                // The text is kept beside the number, so the address is still at hand as the user
                // wrote it.
                options.base = InfoAddressArg{text, parsed.value};
            } else {
                return Fail("unknown option '" + arg + "'");
            }
            continue;
        }
        positional.push_back(arg);
    }
    // Help skips the combination checks below, so "--help --rva --base 10" succeeds. An unknown
    // option or a missing value has already failed in the loop.
    if (options.help) {
        result.ok = true;
        return result;
    }
    // With --dump there are no addresses: every positional argument is a module path. This branch
    // returns by itself, so the checks for a single module below never see a dump command.
    if (options.dump) {
        if (options.rva) return Fail("--rva cannot be used with --dump");
        if (options.base)
            return Fail("--base cannot be used with --dump (the dump gives each module's load address)");
        for (const std::string& path : positional) {
            if (path.empty()) return Fail("a module path is empty");
            // This holds after "--" as well, since the end of the options is not remembered for
            // positional arguments.
            if (path == "-") return Fail("'-' (addresses from standard input) cannot be used with --dump");
        }
        options.dumpModules = std::move(positional);
        result.ok = true;
        return result;
    }
    if (options.allThreads) return Fail("--all-threads needs --dump");
    if (options.base && options.rva)
        return Fail("--base and --rva cannot be used together (an RVA does not depend on the load address)");
    if (positional.empty()) return Fail("no module given");
    options.modulePath = positional.front();
    if (options.modulePath.empty()) return Fail("the module path is empty");

    for (std::size_t i = 1; i < positional.size(); ++i) {
        const std::string& text = positional[i];
        // The count of two stands for the module and the "-" itself. "App.exe - 401000" has three
        // positional arguments and is refused, whichever of the last two comes first.
        if (text == "-") {
            if (positional.size() != 2)
                return Fail(
                    "'-' (addresses from standard input) cannot be mixed with addresses on the command line");
            options.fromStdin = true;
            continue;
        }
        AddressParse parsed = ParseAddress(text);
        if (!parsed.ok) return Fail("'" + text + "' is not a hexadecimal address: " + parsed.error);
        // With the module alone the loop never runs: the address list stays empty and fromStdin
        // false, which is how a request for the summary is told apart.
        options.addresses.push_back(InfoAddressArg{text, parsed.value});
    }
    result.ok = true;
    return result;
}

const char* InfoUsageHint() {
    return "usage: vornainfo [--json] [--rva | --base ADDRESS] [--source-path DIRS] MODULE [ADDRESS... | -]\n"
           "       vornainfo [--json] [--all-threads] [--source-path DIRS] --dump DUMP MODULE...   "
           "(vornainfo "
           "--help for details)";
}

const char* InfoUsageText() { return kVornainfoHelpText; }

}  // namespace vorna
