#include "vornainfo/CommandLine.h"

#include "vornainfo/AddressText.h"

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
    return "usage: vornainfo [--json] [--rva | --base ADDRESS] MODULE [ADDRESS... | -]\n"
           "       vornainfo [--json] [--all-threads] --dump DUMP MODULE...   (vornainfo --help for details)";
}

const char* InfoUsageText() {
    return R"USAGE(NAME
    vornainfo - show the debug data embedded in a module by vornapack, and
    turn code addresses into unit, procedure, source file and line

SYNOPSIS
    vornainfo [--json] MODULE
    vornainfo [--json] [--rva | --base ADDRESS] MODULE ADDRESS...
    vornainfo [--json] [--rva | --base ADDRESS] MODULE -
    vornainfo [--json] [--all-threads] --dump DUMP MODULE...
    vornainfo --help

DESCRIPTION
    vornapack stores the debug data of a Windows module (.exe, .dll, .bpl)
    inside the module itself, as the raw-data resource "VORNA".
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
    through vornainfo.  The English form of the Windows event log's
    application-error entry is understood as well: after a line
    "Faulting module name: MODULE, ..." naming this module, the line
    "Fault offset: 0x0012AB34" is answered for the offset as a relative
    virtual address of the module (the offset does not depend on where the
    module was loaded).

MINIDUMPS
    With --dump, vornainfo reads a Windows minidump (.dmp: written by
    Windows Error Reporting, the task manager, a debugger or the program
    itself) and prints the exception it records and the call stack of the
    thread that raised it; --all-threads adds every other thread.  Each
    MODULE is matched to the dump's list of loaded modules by file name
    (letter case ignored) and used only when it is the same build: its size
    of image, time stamp and checksum must be those the dump recorded.  A
    module that is not in the dump, or is another build, is said so and
    left out.

        dump       crash.dmp, x64, 1 thread, 8 modules
        exception  0xC0000005 access violation, flags 0x00000000, at 0x000000014000161E
                   writing to 0x0000000000000000
        module     crash.exe: used, loaded at 0x0000000140000000

        thread 0x00000024 (the exception's thread)
          #0 0x000000014000161E crash.exe crash StoreValue+0x1A crash.c:31+0x3
          #1 0x0000000140001644 crash.exe crash Compute+0x17 crash.c:37+0xC
          ...
          #6 0x000000007B627E49 kernel32.dll ?? ?? ??:0

    Each frame line gives the address, the module holding it (?? when none)
    and the answer as for an address; ?? stands for what is not known, for
    frames in modules that were not given or carry no debug data.  The
    exception's code is named when it is a usual one (access violation,
    stack overflow, the Delphi language exception 0x0EEDFADE, ...); for an
    access violation the kind of access (reading, writing to, executing)
    and the address accessed follow.

    The first frame is the instruction pointer of the exception (or of the
    thread).  On x64, the frames of functions that have unwind data in the
    module's exception directory (.pdata/.xdata) are unwound with it, as
    the system's unwinder does.  On x86, the chain of frame pointers that
    "push ebp; mov ebp, esp" builds is followed; such frames are marked
    "(found by the frame chain)".  Elsewhere (a broken chain, procedures
    without a frame, functions without unwind data, code of modules not
    given) the thread's stack memory is scanned upwards for values that
    point into a given module's code just after a call instruction; such
    frames are marked "(found by scanning)" and may include stale return
    addresses.  Return addresses are looked up one byte earlier, inside the
    call instruction, so that the line shown is the line of the call.

ADDRESSES
    Hexadecimal, in any letter case, written as 0048D7F0, 0x0048D7F0,
    $0048D7F0 or 0048D7F0h.  By default an address is a virtual address of
    the module loaded at its preferred image base, as crash reports show
    them; with --base it is a virtual address of the module loaded at the
    given address (a DLL, a package or a program moved by address space
    layout randomization); with --rva it is relative to the image base.
    Addresses of 64-bit (PE32+) modules may be 64 bits wide, for example
    0x0000000140001634, and are printed with 16 digits; those of 32-bit
    (PE32) modules, and relative addresses, fit in 32 bits.

    The debug data count addresses from the start of the module's first
    code segment class, which the Pascal linker places at relative virtual
    address 0x1000.  vornainfo therefore hands the reader
        address - load address - 0x1000   (virtual addresses)
        address - 0x1000                  (with --rva)
    which is the same rule a running module applies to its own code
    addresses with its actual load address.

OPTIONS
    --json
        Print the same facts as one JSON object (UTF-8), for scripts.
    --rva
        Read addresses as relative virtual addresses.
    --base ADDRESS
        The address at which the module was loaded, when it was not its
        preferred image base.
    --dump DUMP
        Read the minidump DUMP and print its exception and call stack; the
        other arguments are the modules to name the frames with.
    --all-threads
        With --dump, print the stack of every thread.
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
        data are invalid; with --dump: the dump cannot be read or is
        damaged, or a module cannot be read
    2   wrong command line or a malformed address

EXAMPLES
    vornainfo Project1.exe
    vornainfo Project1.exe 0x0048D7F0 48D7E4h
    vornainfo --rva Project1.exe 8D7E4
    vornainfo Project1.exe - < crash.log
    vornainfo --base 0x10000000 Package1.bpl 1004A2F0
    vornainfo App64.exe 0x0000000140001634
    vornainfo --dump crash.dmp Project1.exe Package1.bpl
)USAGE";
}

}  // namespace vorna
