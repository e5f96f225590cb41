// The Windows PDB readers that judge vornapdb's output, run under wine64:
// dbghelp (Wine's own or Microsoft's, through tests/vornapdb/dbghelp/
// symquery.c) and Microsoft's DIA (through the client dia_query.exe of the
// shared judges folder), with their answers parsed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "JudgedModules.h"
#include "VornaPdbTestSupport.h"
#include "tests/vornainfo/crashreport/WineRun.h"

namespace vorna::testing {

// Microsoft's readers (msdia140.dll, dbghelp.dll, dia_query.exe) live in the
// shared folder and are only ever run from there or copied into a test's
// own temporary folder.
inline std::string JudgesDir() { return std::string(VORNA_SHARED_DIR) + "/judges"; }

// Windows builds a program's command line of at most 32767 characters, and
// a program started with a longer one gets no arguments at all; calls with
// many arguments are cut into runs that stay well below that.
constexpr std::size_t kCommandLineBudget = 30000;

// Runs `program` under Wine once per run of `items` that fits the command
// line, each run after the fixed arguments; `each` gets every call's result.
template <typename Each>
void RunInBatches(const WineSession& wine, const std::string& program, const std::vector<std::string>& fixed,
                  const std::vector<std::string>& items, Each each) {
    std::size_t fixedLength = program.size() + 1;
    for (const auto& a : fixed) fixedLength += a.size() + 1;
    std::size_t i = 0;
    do {
        std::vector<std::string> args = fixed;
        std::size_t length = fixedLength;
        while (i < items.size() &&
               (args.size() == fixed.size() || length + items[i].size() + 1 < kCommandLineBudget)) {
            length += items[i].size() + 1;
            args.push_back(items[i++]);
        }
        RunResult run = wine.Run(program, args);
        // Wine on a loaded machine now and then fails to start a program: it
        // ends at once, not 0, with nothing on either stream (the judges
        // always say why they fail).  Such a call is made once more, as
        // scripts/wine-run.sh does.
        if (run.status != 0 && run.out.empty() && run.err.empty()) run = wine.Run(program, args);
        each(run);
    } while (i < items.size());
}

// ---- dbghelp, through symquery ------------------------------------------

// symquery.exe built with mingw-w64 into `dir`; with `microsoft`, Microsoft's
// dbghelp.dll copied beside it, which Wine loads instead of its own when
// told so (DbghelpOverride).  Empty when the compiler fails (a failure is
// recorded).
inline std::string BuildSymQuery(const TempDir& dir, const std::string& gcc, bool microsoft) {
    const std::string folder = dir / (microsoft ? "ms-dbghelp" : "wine-dbghelp");
    fs::create_directories(folder);
    const std::string query = folder + "/symquery.exe";
    const RunResult built =
        RunProgram(gcc,
                   {"-O1", "-municode", "-o", query,
                    std::string(VORNA_SOURCE_DIR) + "/tests/vornapdb/dbghelp/symquery.c", "-ldbghelp"},
                   "");
    if (built.status != 0) {
        ADD_FAILURE() << "mingw-w64 cannot build symquery: " << built.err;
        return {};
    }
    if (microsoft) {
        fs::copy_file(JudgesDir() + "/dbghelp.dll", folder + "/dbghelp.dll",
                      fs::copy_options::overwrite_existing);
        fs::permissions(folder + "/dbghelp.dll", fs::perms::owner_write, fs::perm_options::add);
    }
    return query;
}

// The DLL overrides of a Wine run: Microsoft's dbghelp from beside the
// program ("n", native) or Wine's own ("b", builtin).
inline void DbghelpOverride(bool microsoft) {
    setenv("WINEDLLOVERRIDES", microsoft ? "mscoree,mshtml=;dbghelp=n" : "mscoree,mshtml=;dbghelp=b", 1);
}

// What dbghelp said about a module: the DLL that answered, the symbols it
// loaded ("pdb PDB", "pdb OTHER UNMATCHED", "load failed 87"...) and the
// answers (procedure empty for "??", file empty and line 0 for "??:0").
struct DbghelpAnswers {
    std::string dll;
    std::string symbols;
    std::map<std::uint64_t, Answer> answers;
    std::string text;  // the first call's output, for a message
};

// symquery's output: "dbghelp PATH", the symbols line, then per address
// "ADDRESS NAME+DISPLACEMENT FILE:LINE" (or "ADDRESS ?? ??:0").
inline void ReadSymQueryOutput(const std::string& text, DbghelpAnswers& into) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("dbghelp ", 0) == 0) {
            into.dll = line.substr(8);
            continue;
        }
        if (line.rfind("pdb ", 0) == 0 || line.rfind("load failed", 0) == 0) {
            into.symbols = line;
            continue;
        }
        std::istringstream words(line);
        std::string at, symbol, where;
        words >> at >> symbol;
        std::getline(words, where);
        if (at.empty()) continue;
        Answer got;
        const std::size_t plus = symbol.rfind('+');
        if (symbol != "??") {
            got.procedure = symbol.substr(0, plus);
            if (plus != std::string::npos) got.procedureOffset = std::stoull(symbol.substr(plus + 1));
        }
        const std::size_t colon = where.rfind(':');
        if (colon != std::string::npos && where.substr(1, colon - 1) != "??") {
            got.file = BaseName(where.substr(1, colon - 1));
            got.line = std::atoi(where.substr(colon + 1).c_str());
        }
        into.answers[std::stoull(at, nullptr, 16)] = got;
    }
}

// Asks the dbghelp of `query` (see BuildSymQuery) about the addresses.
inline DbghelpAnswers AskDbghelp(const WineSession& wine, const std::string& query, bool microsoft,
                                 const std::string& exe, const std::vector<std::uint64_t>& addresses) {
    DbghelpOverride(microsoft);
    const std::string answers = fs::path(query).parent_path() / "answers.txt";
    std::vector<std::string> items;
    for (std::uint64_t a : addresses) items.push_back(Hex(a).substr(2));
    DbghelpAnswers result;
    RunInBatches(wine, query, {WindowsPath(answers), WindowsPath(exe)}, items, [&](const RunResult&) {
        const std::string text = ReadFile(answers);
        if (result.text.empty()) result.text = text.substr(0, 400);
        ReadSymQueryOutput(text, result);
        fs::remove(answers);
    });
    return result;
}

// ---- DIA, through dia_query ---------------------------------------------

// What dia_query printed over all its calls, and how each call ended.
struct DiaOutput {
    std::string out;
    std::string loaded;    // the first "loaded ..." line of standard error
    std::string failures;  // the standard error of calls that did not exit 0 (the first few)
    std::size_t calls = 0, failed = 0;
};

// dia_query DIA_DLL MODULE IMAGEBASE [MODE] ITEMS..., the module opened as
// Visual Studio opens it (loadDataForExe: its CodeView record, then the PDB).
inline DiaOutput RunDia(const WineSession& wine, const std::string& exe, std::uint64_t imageBase,
                        const std::vector<std::string>& mode, const std::vector<std::string>& items) {
    std::vector<std::string> fixed = {WindowsPath(JudgesDir() + "/msdia140.dll"), WindowsPath(exe),
                                      Hex(imageBase).substr(2)};
    fixed.insert(fixed.end(), mode.begin(), mode.end());
    DiaOutput output;
    RunInBatches(wine, JudgesDir() + "/dia_query.exe", fixed, items, [&](const RunResult& run) {
        ++output.calls;
        output.out += run.out;
        if (output.loaded.empty()) {
            const std::size_t at = run.err.find("loaded ");
            if (at != std::string::npos) output.loaded = run.err.substr(at, run.err.find('\n', at) - at);
        }
        if (run.status != 0 && ++output.failed <= 2)
            output.failures +=
                "exit status " + std::to_string(run.status) + ":\n" + run.err.substr(0, 1500) + "\n";
    });
    return output;
}

// dia_query writes a space inside a name as "%20".
inline std::string DiaName(const std::string& word) {
    std::string name;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word.compare(i, 3, "%20") == 0) {
            name += ' ';
            i += 2;
        } else {
            name += word[i];
        }
    }
    return name;
}

// "dia ADDRESS FUNCTION+0xDISP FILE LINE PUBLIC", "?" where DIA knows nothing.
struct DiaAnswer {
    Answer answer;  // the function, its displacement, the line's file and number
    std::string publicName;
};
inline std::ostream& operator<<(std::ostream& out, const DiaAnswer& a) {
    return out << a.answer << " (public " << a.publicName << ")";
}
inline std::map<std::uint64_t, DiaAnswer> DiaAnswers(const std::string& out) {
    std::map<std::uint64_t, DiaAnswer> answers;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, address, function, file, number, pub;
        if (!(words >> tag >> address >> function >> file >> number >> pub) || tag != "dia") continue;
        DiaAnswer a;
        const std::size_t plus = function.rfind("+0x");
        if (function != "?" && plus != std::string::npos) {
            a.answer.procedure = DiaName(function.substr(0, plus));
            a.answer.procedureOffset = std::stoull(function.substr(plus + 3), nullptr, 16);
        }
        if (file != "?") a.answer.file = BaseName(DiaName(file));
        if (number != "?") a.answer.line = std::atoi(number.c_str());
        if (pub != "?") a.publicName = DiaName(pub);
        answers[std::stoull(address, nullptr, 16)] = a;
    }
    return answers;
}

// --list: "function VA LENGTH NAME FILE LINE NLINES", in DIA's order; a
// function without a name is "?".
inline std::vector<ProcedureExtent> DiaFunctions(const std::string& out) {
    std::vector<ProcedureExtent> functions;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, va, length, name;
        if (!(words >> tag >> va >> length >> name) || tag != "function") continue;
        functions.push_back(
            {std::stoull(va, nullptr, 16), std::stoull(length), name == "?" ? "" : DiaName(name)});
    }
    return functions;
}

// --find: "find NAME FUNCTION_VA PUBLIC_VA", "?" when not found.
struct DiaFound {
    std::optional<std::uint64_t> function, publicSymbol;
};
inline std::map<std::string, DiaFound> DiaFinds(const std::string& out) {
    std::map<std::string, DiaFound> found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag, name, function, pub;
        if (!(words >> tag >> name >> function >> pub) || tag != "find") continue;
        DiaFound f;
        if (function != "?") f.function = std::stoull(function, nullptr, 16);
        if (pub != "?") f.publicSymbol = std::stoull(pub, nullptr, 16);
        found[DiaName(name)] = f;
    }
    return found;
}

}  // namespace vorna::testing
