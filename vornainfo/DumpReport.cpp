/*
 * Reports the call stacks of a minidump with names from the given modules' debug data.
 * RunDumpCommand opens the files and hands their bytes to ReportDump, which reads the dump, checks
 * each module against the dump's module list, walks the threads and prints the result as text or
 * JSON. InspectModule has to come before WalkThreads, because its status decides which modules
 * help in the walk and in naming the frames. The records point into the dump, the module bytes and
 * each other, so all of these must live until printing is done.
 */
#include "vornainfo/DumpReport.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>

#include "i-libs/Libraries/UFileUtils.h"
#include "platform/Errors.h"
#include "platform/FileMapping.h"
#include "platform/PathText.h"
#include "platform/pe/PeImage.h"
#include "vornainfo/AddressText.h"
#include "vornainfo/ExitStatus.h"
#include "vornainfo/InfoReport.h"
#include "vornainfo/JsonText.h"
#include "vornainfo/ModuleInfo.h"
#include "vornainfo/crashreport/Minidump.h"
#include "vornainfo/crashreport/StackWalk.h"

namespace vorna {

namespace {

enum class ModuleStatus { Used, NotInDump, OtherBuild, CannotRead, NotPe };

// These words are the values of "status" in the JSON output, so programs reading it depend on
// their spelling.
const char* ModuleStatusName(ModuleStatus status) {
    switch (status) {
        case ModuleStatus::Used:
            return "used";
        case ModuleStatus::NotInDump:
            return "not-in-dump";
        case ModuleStatus::OtherBuild:
            return "other-build";
        case ModuleStatus::CannotRead:
            return "cannot-read";
        case ModuleStatus::NotPe:
            return "not-pe";
    }
    return "";
}

// One module from the command line and what became of it. The info exists only with status Used,
// so test the status before touching it. The match points into the dump's module list and is also
// set for OtherBuild. The image, once read, stays whatever the status.
struct GivenModule {
    std::string path;
    std::string fileName;
    std::span<const std::uint8_t> bytes;  // the caller's bytes of the module file
    std::optional<PeImage> image;
    std::unique_ptr<ModuleInfo> info;
    const DumpModule* match = nullptr;
    ModuleStatus status = ModuleStatus::NotInDump;
    std::string message;  // why it is not used, or what limits its use
};

std::string Hex32(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

// Decides the module's status in steps, each of which needs the one before: a readable PE image, a
// module of the same name in the dump, the same build, and only then the debug data.
void InspectModule(GivenModule& module, const Minidump& dump, bool cacheTables) {
    module.fileName = FileNameOfPath(module.path);
    PeReadResult pe = ReadPeImage(module.bytes);
    if (!pe) {
        module.status = ModuleStatus::NotPe;
        module.message = "not a PE module: " + pe.error;
        return;
    }
    module.image = std::move(pe.image);
    for (const DumpModule& candidate : dump.modules)
        if (AsciiLowerCase(candidate.FileName()) == AsciiLowerCase(module.fileName)) {
            // Names are compared without folders and without regard to ASCII case, as the process
            // may have loaded the file from another place. The first module of that name wins.
            module.match = &candidate;
            break;
        }
    if (!module.match) {
        module.status = ModuleStatus::NotInDump;
        module.message = "the dump's module list has no module of that name";
        return;
    }
    std::string differences;
    // Collects every difference instead of stopping at the first, so the message shows all the
    // fields that disagree.
    auto compare = [&](const char* what, std::uint32_t here, std::uint32_t there) {
        if (here == there) return;
        if (!differences.empty()) differences += "; ";
        differences += std::string(what) + " " + Hex32(here) + " here, " + Hex32(there) + " in the dump";
    };
    compare("size of image", module.image->sizeOfImage, module.match->sizeOfImage);
    compare("time stamp", module.image->timeDateStamp, module.match->timeDateStamp);
    compare("checksum", module.image->checkSum, module.match->checkSum);
    // One difference is enough to refuse the module: addresses of one build looked up in the
    // tables of another would give believable but wrong names.
    if (!differences.empty()) {
        module.status = ModuleStatus::OtherBuild;
        module.message = "another build than the one the process had loaded (" + differences + ")";
        return;
    }
    module.status = ModuleStatus::Used;
    module.info = std::make_unique<ModuleInfo>(module.bytes, module.path, cacheTables,
                                               /*judgeResourceUpdate=*/false);
    // The status stays Used even without usable debug data, because the image still serves the
    // stack walk. The message then tells what is lacking, and later code must ask CanLookUp before
    // each look-up.
    if (!module.info->CanLookUp())
        module.message = "its debug data cannot be used: " + module.info->Summary().failureMessage;
}

// One frame of a stack with what is known about its address. The printers use the answer only when
// lookedUp is true; dumpModule may be set without it, and is null when the address lies in no
// module of the dump.
struct FrameAnswer {
    StackFrame frame;
    const DumpModule* dumpModule = nullptr;
    bool lookedUp = false;
    AddressAnswer answer;
};

FrameAnswer AnswerFrame(const StackFrame& frame, const Minidump& dump,
                        const std::vector<GivenModule>& given) {
    FrameAnswer result;
    result.frame = frame;
    result.dumpModule = dump.ModuleAt(frame.address);
    if (!result.dumpModule) return result;
    for (const GivenModule& module : given) {
        // Comparing pointers is enough, since match refers to an entry of the dump's own list. The
        // status test must stand before CanLookUp: a module of another build can have the same
        // match but has no info to ask.
        if (module.match != result.dumpModule || module.status != ModuleStatus::Used ||
            !module.info->CanLookUp())
            continue;
        const std::uint64_t rva = frame.address - result.dumpModule->base;
        // A return address is looked up inside the call before it.
        const bool returnAddress = frame.source != FrameSource::Context && rva > 0;
        AddressAnswer& a = result.answer;
        // With the module at 0x400000, the return address 0x401005 has RVA 0x1005 and is looked up
        // as 0x1004. Without the step back, a call that ends its line would be reported on the
        // next line.
        a = module.info->LookUp(rva - (returnAddress ? 1 : 0), true);
        result.lookedUp = a.inCode;
        // Gives back the byte taken off before the look-up, so the offsets fit the address that is
        // printed: for a procedure at RVA 0x1000 the look-up of 0x1004 says 4 and the report 5.
        // Without a name or a line there is no offset to correct.
        if (returnAddress) {
            if (!a.procedure.empty()) ++a.procedureOffset;
            if (a.line != 0) ++a.lineOffset;
        }
        // The same module may be given twice; the first one able to look up addresses answers.
        break;
    }
    return result;
}

// Wording for the text report, made to stand directly before an address, as in "writing to
// 0x00000010". An unlisted kind keeps its number.
std::string AccessKind(std::uint64_t kind) {
    switch (kind) {
        case 0:
            return "reading";
        case 1:
            return "writing to";
        case 8:
            return "executing";
    }
    return "access kind " + std::to_string(kind) + " at";
}

// The JSON counterpart of AccessKind: single fixed words, and "unknown" for other kinds, whose
// number can still be read in the parameters array.
std::string AccessKindName(std::uint64_t kind) {
    switch (kind) {
        case 0:
            return "read";
        case 1:
            return "write";
        case 8:
            return "execute";
    }
    return "unknown";
}

// The Windows exception codes whose first two parameters are the kind of access and the address
// accessed.
constexpr std::uint32_t kAccessViolation = 0xC0000005u;
constexpr std::uint32_t kInPageError = 0xC0000006u;

// Both printers ask this before reading parameters 0 and 1. The count is tested as well as the
// code, since a dump may record fewer parameters than the code calls for.
bool HasAccessDetails(const DumpException& x) {
    return (x.code == kAccessViolation || x.code == kInPageError) && x.parameters.size() >= 2;
}

const char* ArchName(DumpArch arch) { return arch == DumpArch::X64 ? "x64" : "x86"; }

std::string Plural(std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

// The outcome for one thread: either a problem and no frames, or the frames that the walk found.
struct ThreadStack {
    std::uint32_t id = 0;
    bool faulting = false;
    std::string problem;  // why no stack could be walked
    std::vector<FrameAnswer> frames;
};

// Builds the list of usable modules once and walks each chosen thread with it. The list borrows
// images and debug data from the given modules, which must stay unchanged meanwhile.
std::vector<ThreadStack> WalkThreads(const Minidump& dump, const std::vector<GivenModule>& given,
                                     bool allThreads) {
    std::vector<CodeModule> code;
    for (const GivenModule& module : given)
        if (module.status == ModuleStatus::Used) {
            // The base is the address where the process had the module loaded, taken from the
            // dump, not the preferred base of the file.
            CodeModule c{module.match->base, &*module.image, module.bytes, {}};
            if (module.info->CanLookUp()) {
                const ModuleInfo* info = module.info.get();
                const std::uint64_t base = module.match->base;
                // Lets the walk ask where the procedure around an address begins. The function
                // keeps a plain pointer to debug data owned by the given module and its own copy
                // of the base, so it stays valid after this pass of the loop.
                c.procedureStart = [info, base](std::uint64_t address) -> std::optional<std::uint64_t> {
                    AddressAnswer answer = info->LookUp(address - base, true);
                    if (!answer.inCode || answer.procedure.empty()) return std::nullopt;
                    // For example, address 0x401234 with a procedure offset of 0x34 gives the
                    // start 0x401200.
                    return address - answer.procedureOffset;
                };
            }
            code.push_back(std::move(c));
        }

    // The context is passed apart from the thread because the exception brings its own, which
    // differs from the one stored with the thread.
    auto walk = [&](std::uint32_t id, const DumpThread* thread, DumpLocation context, bool faulting) {
        ThreadStack stack;
        stack.id = id;
        stack.faulting = faulting;
        std::optional<RegisterSet> regs = dump.Registers(context);
        // A thread without usable registers still gets its entry, so the report shows why its
        // stack is absent, and the other threads are walked as usual.
        if (!regs) {
            stack.problem = "its register context is too small for " + std::string(ArchName(dump.arch));
            return stack;
        }
        for (const StackFrame& frame : WalkStack(dump, thread, *regs, code))
            stack.frames.push_back(AnswerFrame(frame, dump, given));
        return stack;
    };

    std::vector<ThreadStack> stacks;
    if (dump.exception) {
        const DumpException& x = *dump.exception;
        // The exception's thread comes first and starts from the registers recorded with the
        // exception, which show the point of the fault.
        stacks.push_back(walk(x.threadId, dump.FindThread(x.threadId), x.context, true));
    }
    // Without an exception no thread stands out, so all are walked even when allThreads is false.
    // With one, the others are added only on request, and its thread is left out here so that it
    // does not appear twice.
    if (allThreads || !dump.exception)
        for (const DumpThread& thread : dump.threads)
            if (!dump.exception || thread.id != dump.exception->threadId)
                stacks.push_back(walk(thread.id, &thread, thread.context, false));
    return stacks;
}

// Pads the label to ten columns, so the values line up; an empty label sets its value below that
// of the line before.
void Line(std::ostream& out, std::string_view label, const std::string& value) {
    out << label;
    if (label.size() < 10) out << std::string(10 - label.size(), ' ');
    out << ' ' << value << '\n';
}

void PrintText(const std::string& dumpPath, const Minidump& dump, const std::vector<GivenModule>& given,
               const std::vector<ThreadStack>& stacks, SourceLines* sources, std::ostream& out) {
    const bool wide = dump.arch == DumpArch::X64;
    Line(out, "dump",
         PrintableText(FileNameOfPath(dumpPath)) + ", " + ArchName(dump.arch) + ", " +
             Plural(dump.threads.size(), "thread") + ", " + Plural(dump.modules.size(), "module"));
    if (dump.exception) {
        const DumpException& x = *dump.exception;
        std::string text = Hex32(x.code);
        // An unlisted code has an empty name, and then only the number is printed.
        if (*ExceptionCodeName(x.code)) text += std::string(" ") + ExceptionCodeName(x.code);
        text += ", flags " + Hex32(x.flags) + ((x.flags & 1) ? " (non-continuable)" : "") + ", at " +
                FormatAddress(x.address, wide);
        Line(out, "exception", text);
        if (HasAccessDetails(x))
            Line(out, "", AccessKind(x.parameters[0]) + " " + FormatAddress(x.parameters[1], wide));
    } else {
        Line(out, "exception", "none recorded in the dump");
    }
    for (const GivenModule& module : given) {
        std::string text = PrintableText(module.fileName) + ": ";
        // Only a used module shows a load address; its message, if any, is a limit on its use. In
        // the other branch the message is the reason for the refusal.
        if (module.status == ModuleStatus::Used) {
            text += "used, loaded at " + FormatAddress(module.match->base, wide);
            if (!module.message.empty()) text += "; " + PrintableText(module.message);
        } else {
            text += "not used: " + PrintableText(module.message);
        }
        Line(out, "module", text);
    }
    for (const ThreadStack& stack : stacks) {
        out << "\nthread " << Hex32(stack.id) << (stack.faulting ? " (the exception's thread)" : "") << '\n';
        if (!stack.problem.empty()) {
            out << "  no stack: " << stack.problem << '\n';
            continue;
        }
        for (std::size_t i = 0; i < stack.frames.size(); ++i) {
            const FrameAnswer& f = stack.frames[i];
            // Unknown parts are printed as question marks in the places of the names, so a frame
            // keeps its layout. A module known from the dump is named even when it was not given
            // on the command line.
            out << "  #" << i << ' ' << FormatAddress(f.frame.address, wide) << ' '
                << (f.dumpModule ? PrintableText(f.dumpModule->FileName()) : std::string("??")) << ' '
                << (f.lookedUp ? FormatAnswerNames(f.answer) : std::string("?? ?? ??:0"));
            if (f.frame.source == FrameSource::Scan) out << " (found by scanning)";
            if (f.frame.source == FrameSource::Frame) out << " (found by the frame chain)";
            // A name that failed to decode does not discard the frame: the rest of the answer is
            // printed and the error follows it.
            if (f.lookedUp && !f.answer.error.empty())
                out << " (a name cannot be decoded: " << PrintableText(f.answer.error) << ")";
            out << '\n';
            // The sources pointer may be null, and then no source lines are shown; the same holds
            // for a frame whose lines cannot be supplied.
            if (sources && f.lookedUp)
                if (auto shown = sources->For(f.answer.sourceFile, f.answer.line))
                    out << FormatSourceLinesText(*shown, 6);
        }
    }
}

// Gives the same facts as PrintText for programs to read. Names and messages go in without
// PrintableText, and addresses are numbers instead of formatted text.
void PrintJson(const std::string& dumpPath, const Minidump& dump, const std::vector<GivenModule>& given,
               const std::vector<ThreadStack>& stacks, SourceLines* sources, std::ostream& out) {
    JsonWriter json;
    json.BeginObject();
    json.Key("dump").String(dumpPath);
    json.Key("architecture").String(ArchName(dump.arch));
    json.Key("exception").ObjectOrNull(dump.exception.has_value(), [&] {
        const DumpException& x = *dump.exception;
        json.Key("threadId").Number(x.threadId);
        json.Key("code").Number(x.code);
        // The name key is present for every exception, with null for an unlisted code, while the
        // two access keys appear only when HasAccessDetails allows them.
        json.Key("name");
        if (*ExceptionCodeName(x.code))
            json.String(ExceptionCodeName(x.code));
        else
            json.Null();
        json.Key("flags").Number(x.flags);
        json.Key("address").Number(x.address);
        if (HasAccessDetails(x)) {
            json.Key("access").String(AccessKindName(x.parameters[0]));
            json.Key("accessAddress").Number(x.parameters[1]);
        }
        json.Key("parameters").BeginArray();
        for (std::uint64_t p : x.parameters) json.Number(p);
        json.EndArray();
    });
    json.Key("modules").BeginArray();
    for (const GivenModule& module : given) {
        json.BeginObject();
        json.Key("module").String(module.path);
        json.Key("status").String(ModuleStatusName(module.status));
        json.Key("message");
        if (module.message.empty())
            json.Null();
        else
            json.String(module.message);
        json.Key("loadAddress");
        // A module of another build also has a load address in the dump, but null is written for
        // it, as for every module not used.
        if (module.status == ModuleStatus::Used)
            json.Number(module.match->base);
        else
            json.Null();
        json.EndObject();
    }
    json.EndArray();
    json.Key("threads").BeginArray();
    for (const ThreadStack& stack : stacks) {
        json.BeginObject();
        json.Key("id").Number(stack.id);
        json.Key("exceptionThread").Bool(stack.faulting);
        // The problem key appears only when there is one; the frames array follows in either case
        // and is then empty.
        if (!stack.problem.empty()) json.Key("problem").String(stack.problem);
        json.Key("frames").BeginArray();
        for (const FrameAnswer& f : stack.frames) {
            json.BeginObject();
            json.Key("address").Number(f.frame.address);
            json.Key("foundBy").String(FrameSourceName(f.frame.source));
            json.Key("module");
            if (f.dumpModule)
                json.String(f.dumpModule->FileName());
            else
                json.Null();
            json.Key("rva");
            // This is the RVA of the address itself, without the step of one byte that AnswerFrame
            // takes for return addresses.
            if (f.dumpModule)
                json.Number(f.frame.address - f.dumpModule->base);
            else
                json.Null();
            // A frame without an answer passes an empty one, so both kinds go through the same
            // writer.
            WriteAnswerNamesJson(json, f.lookedUp ? f.answer : AddressAnswer{});
            if (sources && f.lookedUp)
                if (auto shown = sources->For(f.answer.sourceFile, f.answer.line))
                    WriteSourceLinesJson(json, *shown);
            json.EndObject();
        }
        json.EndArray();
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    out << json.Text() << '\n';
}

}  // namespace

// Opens the dump and the modules and leaves the rest to ReportDump. An unreadable dump ends the
// command, while an unreadable module is only noted, so the stacks are still reported.
int RunDumpCommand(const DumpCommand& command, std::ostream& out, std::ostream& err) {
    std::unique_ptr<TFileMapping> mapping;
    try {
        // Failure comes in two forms, an exception or a null mapping, and each needs its own
        // message.
        mapping = TFileMapping::OpenIfExists(command.dumpPath);
    } catch (const Exception& e) {
        err << "vornainfo: " << PrintableText(command.dumpPath)
            << ": cannot read the dump: " << PrintableText(e.Message()) << '\n';
        return kInfoModuleError;
    }
    if (!mapping) {
        err << "vornainfo: " << PrintableText(command.dumpPath) << ": cannot open the dump\n";
        return kInfoModuleError;
    }
    // These three lists share the index of modulePaths, so each pass must add one entry to each.
    // The files own or hold what the spans in modules refer to, and so must live until ReportDump
    // has returned.
    std::vector<ModuleFileView> files;
    std::vector<std::span<const std::uint8_t>> modules;
    std::vector<bool> unreadable;
    int status = kInfoOk;
    for (const std::string& path : command.modulePaths) {
        files.push_back(ViewModuleFile(path));
        modules.push_back(files.back().bytes);
        unreadable.push_back(!files.back().error.empty());
        if (files.back().error.empty()) continue;
        err << "vornainfo: " << PrintableText(path) << ": " << PrintableText(files.back().error) << '\n';
        status = kInfoModuleError;
    }
    const int reported =
        ReportDump(command,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(mapping->Data()),
                                                 mapping->Size()),
                   modules, unreadable, out, err);
    // A failure of the report itself goes first; otherwise a module that could not be read still
    // shows in the exit status, although the report was printed.
    return reported != kInfoOk ? reported : status;
}

// Does the work on bytes already in memory and opens no dump or module file itself.
int ReportDump(const DumpCommand& command, std::span<const std::uint8_t> dumpBytes,
               const std::vector<std::span<const std::uint8_t>>& moduleBytes,
               const std::vector<bool>& unreadable, std::ostream& out, std::ostream& err) {
    MinidumpRead read = Minidump::Read(dumpBytes);
    if (!read.dump) {
        err << "vornainfo: " << PrintableText(command.dumpPath) << ": " << PrintableText(read.error) << '\n';
        return kInfoModuleError;
    }
    const Minidump& dump = *read.dump;
    // The list gets its full size here and must not grow later, because the walk keeps pointers to
    // the images inside its elements.
    std::vector<GivenModule> given(command.modulePaths.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
        given[i].path = command.modulePaths[i];
        // Either list may be shorter than modulePaths: a missing mark counts as readable, and
        // missing bytes leave the span empty.
        if (i < unreadable.size() && unreadable[i]) {
            given[i].fileName = FileNameOfPath(given[i].path);
            given[i].status = ModuleStatus::CannotRead;
            given[i].message = "cannot read the module";
            continue;
        }
        if (i < moduleBytes.size()) given[i].bytes = moduleBytes[i];
        InspectModule(given[i], dump, command.cacheTables);
    }
    std::vector<ThreadStack> stacks = WalkThreads(dump, given, command.allThreads);
    if (command.json)
        PrintJson(command.dumpPath, dump, given, stacks, command.sources, out);
    else
        PrintText(command.dumpPath, dump, given, stacks, command.sources, out);
    // Modules that were refused and threads without a stack are part of the report, not errors of
    // the command.
    return kInfoOk;
}

}  // namespace vorna
