/*
 * Runs the tool from the command line to the filed symbols: it parses the arguments, locks the
 * module, reads it and its debug tables, builds the PDB content and leaves the writing of the PDB
 * to a callback. When binding, BindCodeView gets that callback, since the record for the module
 * needs the GUID and age of the PDB; with --no-bind it is called directly. The content holds views
 * into the tables, the publics and the resolved sources, so RunVornaPdb keeps these alive until it
 * ends.
 */
#include "vornapdb/VornaPdb.h"

#include <chrono>
#include <memory>
#include <optional>

#include "debuginfo/BinDebugGenerator.h"
#include "debuginfo/MapFileRules.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "moduledata/DebugTables.h"
#include "moduledata/VornaResource.h"
#include "pdb/CodeViewRecord.h"
#include "pdb/PdbWriter.h"
#include "platform/AtomicFileWriter.h"
#include "platform/Concurrency.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/FailureReport.h"
#include "platform/ModuleLock.h"
#include "platform/PathText.h"
#include "platform/pe/DebugDirectoryUpdate.h"
#include "platform/pe/ModuleTemporaries.h"
#include "platform/pe/PeImage.h"
#include "sourcefiles/SourceFinder.h"
#include "vornapdb/PdbContentBuilder.h"
#include "vornapdb/SourceResolution.h"
#include "vornapdb/SymbolStore.h"
#include "vornapdb/HelpText.h"

namespace vorna {

const char* const kVornaPdbManual = kVornapdbHelpText;

namespace {

const char* const kUsage =
    "usage: vornapdb [--pdb PATH] [--no-bind] [--from-map | --from-resource] [--language c|pascal] [--store "
    "DIR]\n"
    "                [--source-path DIRS]... [--source-map FROM=TO]... MODULE\n";

// Any prefers a usable MAP file and falls back to the resource; Map and Resource have no fallback.
enum class Source { Any, Map, Resource };

// An empty pdb stands for the module's path with the extension .pdb, an empty store for no filing.
struct Options {
    std::string module;
    std::string pdb;
    std::string store;
    bool bind = true;
    Source source = Source::Any;
    PdbLanguage language = PdbLanguage::C;
    SourceSearch sources;  // --source-path, --source-map
};

// --source-path DIRS (a search path) and --source-map FROM=TO, both
// repeatable; false for a wrong value.
bool SourceOption(const std::string& option, const std::string& value, SourceSearch& into) {
    if (option == "--source-path") {
        for (std::string& folder : SplitSearchPath(value)) into.folders.push_back(std::move(folder));
        return true;
    }
    const auto mapping = ParseSourceMapping(value);
    if (mapping) into.mappings.push_back(*mapping);
    return mapping.has_value();
}

// The command line read: the options to run with, --help, or a wrong one.
struct CommandLineParse {
    enum class Result { Run, Help, Wrong };
    Result result = Result::Run;
    Options options;
    std::string error;  // for Wrong: what is printed before the usage (may be nothing)
};

// Reads the arguments from left to right and stops at the first decisive one: --help wins over
// whatever follows it, but a wrong option before it is reported instead.
CommandLineParse ParseCommandLine(const std::vector<std::string>& args) {
    CommandLineParse parse;
    Options& o = parse.options;
    const auto wrong = [&](std::string error) {
        parse.result = CommandLineParse::Result::Wrong;
        parse.error = std::move(error);
        return parse;
    };
    bool sourceGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the option's value and moves i past it, even when it begins
        // with a dash; a missing or empty value fails. The reference a still names the option
        // afterwards.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size() || args[i + 1].empty()) return false;
            into = args[++i];
            return true;
        };
        bool ok = true;
        if (a == "--help" || a == "-h") {
            parse.result = CommandLineParse::Result::Help;
            return parse;
        } else if (a == "--pdb") {
            ok = value(o.pdb);
        } else if (a == "--store") {
            ok = value(o.store);
        } else if (a == "--language") {
            std::string language;
            ok = value(language) && (language == "c" || language == "pascal");
            o.language = language == "pascal" ? PdbLanguage::Pascal : PdbLanguage::C;
        } else if (a == "--source-path" || a == "--source-map") {
            std::string text;
            ok = value(text) && SourceOption(a, text, o.sources);
        } else if (a == "--no-bind") {
            o.bind = false;
        } else if (a == "--from-map" || a == "--from-resource") {
            ok = !sourceGiven;
            sourceGiven = true;
            o.source = a == "--from-map" ? Source::Map : Source::Resource;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return wrong("vornapdb: unknown option " + a + "\n");
        } else if (o.module.empty()) {
            // A lone dash also lands here as a module name. An empty argument leaves module empty,
            // so the run ends in the usage text unless a name follows.
            o.module = a;
        } else {
            ok = false;
        }
        if (!ok) return wrong("vornapdb: wrong command line\n");
    }
    if (o.module.empty()) return wrong("");
    return parse;
}

// A leading slash or backslash counts as absolute, and so does a drive followed by a separator:
// C:\x passes, while C:x, relative to the drive's current folder, does not.
bool IsAbsolutePath(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// The debug tables and the MAP's publics (none from the resource).
struct DebugSource {
    DebugTables tables;
    std::optional<MapPublics> publics;
    std::string from;  // for the message: "the MAP file" or "the VORNA resource"
};

DebugSource FromMap(const std::string& mapPath) {
    TBinDebugGenerator generator(mapPath, 0, TLineSort::Beside);
    if (generator.OutputData().empty())
        throw Exception("The MAP file " + mapPath + " holds no debug information.");
    generator.StampChecksum();
    DebugSource source;
    // The MAP's publics beside the data's tables: neither needs the other.
    auto publics = StartBeside([&generator] { return MapPublicsOf(generator); });
    source.tables = ReadDebugTables(generator.OutputData());
    // The task refers to the local generator, so its result is collected before this function
    // returns.
    source.publics = publics.get();
    source.from = "the MAP file";
    return source;
}

DebugSource FromResource(std::span<const std::uint8_t> module, const PeImage& image) {
    VornaResourceRead read = ReadVornaResource(module, image);
    if (read.failure != VornaReadFailure::None)
        throw Exception("The module cannot be used: " + read.message + ".");
    DebugSource source;
    source.tables = ReadDebugTables(read.container.data);
    source.from = "the VORNA resource";
    return source;
}

// The debug information from where the options say: the MAP file when asked
// for, or else when it is usable; the module's resource when asked for, or
// else when the MAP file is not usable.
DebugSource ReadDebugSource(Source wanted, const std::string& mapPath, const std::string& modulePath,
                            std::span<const std::uint8_t> module, const PeImage& image) {
    const MapFileState map = CheckMapFile(mapPath, modulePath);
    if (wanted == Source::Map) {
        if (map != MapFileState::Usable) throw Exception(MapFileFailure(map));
        return FromMap(mapPath);
    }
    if (wanted == Source::Resource || map != MapFileState::Usable) {
        // With neither source usable, the message gives both reasons; when the resource was asked
        // for by option, FromResource reports the failure instead.
        if (wanted == Source::Any && !ChooseVornaResource(image).record)
            throw Exception("No debug information for the module: " + MapFileFailureClause(map) +
                            ", and it has no \"VORNA\" resource");
        return FromResource(module, image);
    }
    return FromMap(mapPath);
}

void WritePdb(const std::string& path, const PdbFile& pdb) {
    std::string reason;
    if (!WriteFileAtomically(
            path, [&](FileOutput& out) { pdb.Write(out); }, reason)) {
        Exception error("The PDB file " + path + " cannot be written");
        error.SetDetail(reason);
        throw error;
    }
}

}  // namespace

int RunVornaPdb(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const CommandLineParse parse = ParseCommandLine(args);
    if (parse.result == CommandLineParse::Result::Help) {
        out << kVornaPdbManual;
        return 0;
    }
    if (parse.result == CommandLineParse::Result::Wrong) {
        err << parse.error << kUsage;
        return 2;
    }
    const Options& o = parse.options;
    if (!FileExists(o.module)) throw Exception("The module " + o.module + " does not exist");
    const std::string pdbPath = o.pdb.empty() ? ChangeFileExt(o.module, ".pdb") : o.pdb;
    // A full path given with --pdb is recorded whole, anything else as the bare file name: --pdb
    // out/App.pdb records App.pdb, and so does C:\bin\App.exe without --pdb.
    const std::string recordPath =
        IsAbsolutePath(pdbPath) && !o.pdb.empty() ? pdbPath : std::string(FileNameOfPath(pdbPath));
    const std::string mapPath = ChangeFileExt(o.module, ".map");

    // One run at a time on the module, vornapack's runs included.
    const ModuleLock lock(mapPath, ModuleLockTimeout);
    // Done while the lock is held, so that the temporaries of a run still at work are not taken
    // for stale ones.
    RemoveStaleModuleTemporaries(o.module);

    const ByteString moduleBytes = LoadFileToBytes(o.module);
    auto read = ReadPeImage(moduleBytes);
    if (!read) throw Exception("The module " + o.module + " is not a PE module: " + read.error);
    const PeImage& image = *read.image;

    const DebugSource source = ReadDebugSource(o.source, mapPath, o.module, moduleBytes, image);
    PdbContent content = BuildPdbContent(source.tables, image, source.publics ? &*source.publics : nullptr);
    content.language = o.language;
    std::unique_ptr<ResolvedSources> sources;  // what the content's file names now are views of
    if (!o.sources.Empty())
        sources = ResolveSources(content, o.sources, VerboseFailureReport() ? &err : nullptr);
    std::unique_ptr<PdbFile> pdb;
    // Builds and writes the PDB for the given section table, then returns the record that names
    // it. BindCodeView supplies the sections when binding; otherwise they are those of the module
    // as read. A failed write raises before any record is returned.
    auto makePdb = [&](const std::vector<PeSection>& sections) {
        content.sections = sections;
        pdb = std::make_unique<PdbFile>(content);
        WritePdb(pdbPath, *pdb);
        return RsdsRecordBytes({pdb->Guid(), pdb->Age(), recordPath});
    };
    if (o.bind) {
        CodeViewBinding binding;
        // The size is needed before the PDB exists. Signature, GUID and age take 4, 16 and 4 bytes
        // in an RSDS record whatever their values, so placeholders measure it correctly as long as
        // the path is the one makePdb uses.
        binding.recordSize = RsdsRecordBytes({PdbGuid{}, 1, recordPath}).size();
        binding.makeRecord = makePdb;
        std::string reason;
        if (BindCodeView(o.module, binding, reason) == BindResult::Refused) {
            // A null pdb means that the refusal came before makePdb ran, which decides between the
            // two messages.
            Exception error(pdb ? "The PDB was written, but the module could not be bound to it"
                                : "The module cannot be bound to a PDB");
            error.SetDetail(reason);
            throw error;
        }
    } else {
        makePdb(image.sections);
    }
    // Comes last because StoreSymbols loads both files from disk again: a bound module is filed
    // with its CodeView entry, and its key comes from the header of the very bytes being filed.
    if (!o.store.empty()) StoreSymbols(o.store, pdbPath, pdb->Guid(), pdb->Age(), o.module);
    return 0;
}

}  // namespace vorna
