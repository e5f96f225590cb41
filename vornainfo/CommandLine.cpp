#include "CommandLine.h"

#include "AddressText.h"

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
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            // An option that takes the next argument as its value.
            auto value = [&](std::string& into) {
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
            } else if (arg == "--base") {
                std::string text;
                if (options.base) return Fail("--base given twice");
                if (!value(text)) return Fail("--base needs the module's load address");
                AddressParse parsed = ParseAddress(text);
                if (!parsed.ok) return Fail("'" + text + "' is not a hexadecimal load address: " + parsed.error);
                options.base = InfoAddressArg{text, parsed.value};
            } else {
                return Fail("unknown option '" + arg + "'");
            }
            continue;
        }
        positional.push_back(arg);
    }
    if (options.help) {
        result.ok = true;
        return result;
    }
    if (options.dump) {
        if (options.rva) return Fail("--rva cannot be used with --dump");
        if (options.base) return Fail("--base cannot be used with --dump (the dump gives each module's load address)");
        for (const std::string& path : positional) {
            if (path.empty()) return Fail("a module path is empty");
            if (path == "-") return Fail("'-' (addresses from standard input) cannot be used with --dump");
        }
        options.dumpModules = std::move(positional);
        result.ok = true;
        return result;
    }
    if (options.allThreads) return Fail("--all-threads needs --dump");
    if (options.base && options.rva) return Fail("--base and --rva cannot be used together (an RVA does not depend on the load address)");
    if (positional.empty()) return Fail("no module given");
    options.modulePath = positional.front();
    if (options.modulePath.empty()) return Fail("the module path is empty");

    for (std::size_t i = 1; i < positional.size(); ++i) {
        const std::string& text = positional[i];
        if (text == "-") {
            if (positional.size() != 2) return Fail("'-' (addresses from standard input) cannot be mixed with addresses on the command line");
            options.fromStdin = true;
            continue;
        }
        AddressParse parsed = ParseAddress(text);
        if (!parsed.ok) return Fail("'" + text + "' is not a hexadecimal address: " + parsed.error);
        options.addresses.push_back(InfoAddressArg{text, parsed.value});
    }
    result.ok = true;
    return result;
}

const char* InfoUsageHint() {
    return "usage: vornainfo [--json] [--rva] MODULE [ADDRESS... | -]   (vornainfo --help for details)";
}

const char* InfoUsageText() {
    return R"USAGE(NAME
    vornainfo - show the debug data embedded in a module by vornapack, and
    turn code addresses into unit, procedure, source file and line

SYNOPSIS
    vornainfo [--json] MODULE
    vornainfo [--json] [--rva] MODULE ADDRESS...
    vornainfo [--json] [--rva] MODULE -
    vornainfo --help

DESCRIPTION
    vornapack stores the debug data of a 32-bit Windows module (.exe, .dll,
    .bpl) inside the module itself, as the raw-data resource "VORNA".
    vornainfo reads that resource back with its own PE reader, on any
    platform and without the MAP file: it unscrambles the packed container,
    unpacks it according to its tag (RAW, RW1 or UCL) and reads the JDBG
    debug data inside.

    With MODULE alone it prints a summary: whether the resource is present,
    the container's tag and size, the unpacked size, whether the debug data
    are valid (and, when not, which test failed: size, signature, version or
    checksum), the module name stored in the data and whether it matches the
    module's file name, and the number of units, source files, procedures
    and lines.

    With addresses it prints one line per address, in the order given:

        ADDRESS UNIT PROCEDURE+OFFSET FILE:LINE+OFFSET

    for example

        0x0048D7F0 Unit1 Unit1.TForm1.Button1Click+0x14 Unit1.pas:42+0x3

    where the offsets are the distance of the address from the start of the
    procedure and from the start of the line's code.  A part that the data
    do not know is shown as ?? (and the line as ??:0).  An address outside
    the module's code sections gets no answer and the note
    "(not in the module's code)".

    With "-" in place of the addresses, standard input is read line by line
    and copied to standard output; every word of a line that reads as an
    address inside the module's code is looked up, and its answer follows
    the line, indented and marked with "=>".  So a crash log can be piped
    through vornainfo.

ADDRESSES
    Hexadecimal, in any letter case, written as 0048D7F0, 0x0048D7F0,
    $0048D7F0 or 0048D7F0h.  By default an address is a virtual address of
    the module loaded at its preferred image base, as crash reports show
    them; with --rva it is relative to the image base.

    The debug data count addresses from the start of the module's first
    code segment class, which the Pascal linker places at relative virtual
    address 0x1000.  vornainfo therefore hands the reader
        address - image base - 0x1000     (virtual addresses)
        address - 0x1000                  (with --rva)
    which is the same rule a running module applies to its own code
    addresses with its actual load address.

OPTIONS
    --json
        Print the same facts as one JSON object (UTF-8), for scripts.
    --rva
        Read addresses as relative virtual addresses.
    --no-cache
        Walk the debug tables anew for every address instead of expanding
        them once; slower, meant for comparisons.
    -h, --help
        Print this text and exit.
    --
        End of options.

EXIT STATUS
    0   success (addresses that have no answer are not an error)
    1   the module cannot be used: it cannot be read, is not a PE module,
        has no "VORNA" resource, the container is damaged, or the debug
        data are invalid
    2   wrong command line or a malformed address

EXAMPLES
    vornainfo Project1.exe
    vornainfo Project1.exe 0x0048D7F0 48D7E4h
    vornainfo --rva Project1.exe 8D7E4
    vornainfo Project1.exe - < crash.log
)USAGE";
}

}  // namespace vorna
