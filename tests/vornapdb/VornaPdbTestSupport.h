// What the vornapdb tests share: copying a module and its MAP file into a
// folder, running the built programs, finding the PDB readers that judge the
// PDB, and the answers of vornainfo and of the readers of this system
// (llvm-symbolizer, lldb), parsed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSystem.h"
#include "tests/support/HostTools.h"
#include "tests/support/MissingData.h"
#include "tests/support/TestFiles.h"

namespace vorna::testing {

namespace fs = std::filesystem;

inline std::string BinDir() {
    if (const char* dir = std::getenv("VORNA_BIN_DIR"); dir && *dir) return fs::absolute(dir).string();
    return std::string(VORNA_BINARY_DIR) + "/bin";
}
inline std::string Program(const std::string& name) { return BinDir() + "/" + name + VORNA_EXE_SUFFIX; }

// Sentry's sentry-cli: $VORNA_SENTRY_CLI, else where scripts/install-deps.sh
// puts it (the npm package @sentry/cli-linux-x64 in
// ${VORNA_TOOLS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vornapack}/npm), else
// one on PATH's usual places; empty when there is none.
inline std::string SentryCli() {
    auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value && *value ? value : "";
    };
    if (!env("VORNA_SENTRY_CLI").empty()) return env("VORNA_SENTRY_CLI");
    std::string tools = env("VORNA_TOOLS_DIR");
    if (tools.empty() && !env("XDG_CACHE_HOME").empty()) tools = env("XDG_CACHE_HOME") + "/vornapack";
    if (tools.empty() && !env("HOME").empty()) tools = env("HOME") + "/.cache/vornapack";
    const std::string installed = tools + "/npm/node_modules/@sentry/cli-linux-x64/bin/sentry-cli";
    if (!tools.empty() && fs::exists(installed)) return installed;
    return FindTool({"sentry-cli"});
}

// Copies module and MAP into `dir`, both stamped now (the MAP counts as fresh).
inline std::string CopyModule(const TempDir& dir, const std::string& module, const std::string& map,
                              const std::string& name) {
    const std::string exe = dir / (name + fs::path(module).extension().string());
    const std::string mapCopy = dir / (name + ".map");
    fs::copy_file(module, exe, fs::copy_options::overwrite_existing);
    fs::copy_file(map, mapCopy, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(mapCopy, fs::perms::owner_write, fs::perm_options::add);
    const std::time_t now = std::time(nullptr);
    SetModifiedTime(exe, now);
    SetModifiedTime(mapCopy, now);
    return exe;
}

struct Answer {
    std::string procedure;
    std::uint64_t procedureOffset = 0;
    std::string file;  // the file name part
    int line = 0;
    bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << a.procedure << "+" << a.procedureOffset << " " << a.file << ":" << a.line;
}

inline std::string BaseName(std::string path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

inline std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

// vornainfo's answers with a procedure and a line; with `withoutLine` also
// those with a procedure and no line (file empty, line 0).
inline std::map<std::uint64_t, Answer> VornaInfoAnswers(const std::string& module,
                                                        const std::vector<std::uint64_t>& addresses,
                                                        bool withoutLine = false) {
    std::map<std::uint64_t, Answer> answers;
    for (std::size_t i = 0; i < addresses.size(); i += 400) {
        std::vector<std::string> args{module};
        for (std::size_t k = i; k < std::min(addresses.size(), i + 400); ++k)
            args.push_back(Hex(addresses[k]));
        const RunResult run = RunProgram(Program("vornainfo"), args, "");
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            // ADDRESS UNIT PROC+0xOFF FILE:LINE+0xOFF
            std::istringstream words(line);
            std::string address, unit, proc;
            words >> address >> unit >> proc;
            std::string rest;
            std::getline(words, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            const std::size_t plus = proc.rfind("+0x");
            if (plus == std::string::npos) continue;
            Answer a;
            a.procedure = proc.substr(0, plus);
            a.procedureOffset = std::stoull(proc.substr(plus + 3), nullptr, 16);
            if (a.procedure.empty() || a.procedure == "??") continue;
            const std::size_t colon = rest.rfind(':'), plus2 = rest.rfind("+0x");
            if (colon != std::string::npos && plus2 != std::string::npos && plus2 > colon) {
                a.file = BaseName(rest.substr(0, colon));
                a.line = std::stoi(rest.substr(colon + 1, plus2 - colon - 1));
            }
            if (a.line == 0 || a.file == "??") {
                if (!withoutLine) continue;
                a.file.clear();
                a.line = 0;
            }
            answers[std::stoull(address, nullptr, 16)] = a;
        }
    }
    return answers;
}

// llvm-symbolizer's answers (no displacement: it prints none).  Names as the
// PDB holds them: for a 32-bit module it would otherwise take a leading "_"
// or a trailing "@" (Delphi's "TX.Destroy@") for a C calling convention's
// decoration and drop it.
inline std::map<std::uint64_t, Answer> SymbolizerAnswers(const std::string& tool, const std::string& module,
                                                         const std::vector<std::uint64_t>& addresses) {
    std::map<std::uint64_t, Answer> answers;
    for (std::size_t i = 0; i < addresses.size(); i += 400) {
        std::vector<std::string> args{"--obj=" + module, "--no-inlines", "--no-demangle"};
        const std::size_t end = std::min(addresses.size(), i + 400);
        for (std::size_t k = i; k < end; ++k) args.push_back(Hex(addresses[k]));
        const RunResult run = RunProgram(tool, args, "");
        std::istringstream lines(run.out);
        for (std::size_t k = i; k < end; ++k) {
            std::string name, where, blank;
            std::getline(lines, name);
            std::getline(lines, where);
            std::getline(lines, blank);
            Answer a;
            a.procedure = name;
            // FILE:LINE:COLUMN
            const std::size_t c2 = where.rfind(':');
            const std::size_t c1 =
                c2 == std::string::npos || c2 == 0 ? std::string::npos : where.rfind(':', c2 - 1);
            if (c1 != std::string::npos) {
                a.file = BaseName(where.substr(0, c1));
                a.line = std::atoi(where.substr(c1 + 1, c2 - c1 - 1).c_str());
            }
            answers[addresses[k]] = a;
        }
    }
    return answers;
}

// lldb's answers, the PDB named with "target symbols add" (lldb does not
// look beside the module).
inline std::map<std::uint64_t, Answer> LldbAnswers(const std::string& tool, const std::string& module,
                                                   const std::string& pdb,
                                                   const std::vector<std::uint64_t>& addresses,
                                                   const TempDir& dir) {
    std::string commands = "target symbols add " + pdb + "\n";
    for (std::uint64_t a : addresses) commands += "image lookup -a " + Hex(a) + "\n";
    const std::string script = dir.Write("lldb-commands", commands);
    const RunResult run = RunProgram(tool, {"-b", "-s", script, module}, "");
    std::map<std::uint64_t, Answer> answers;
    std::istringstream lines(run.out);
    std::string line;
    std::uint64_t current = 0;
    bool have = false;
    while (std::getline(lines, line)) {
        if (line.rfind("(lldb) image lookup -a ", 0) == 0) {
            current = std::stoull(line.substr(23), nullptr, 16);
            have = true;
            continue;
        }
        const std::size_t s = line.find("Summary: ");
        if (!have || s == std::string::npos) continue;
        // module`NAME + OFF at FILE:LINE
        std::string text = line.substr(s + 9);
        const std::size_t tick = text.find('`');
        if (tick == std::string::npos) continue;
        text = text.substr(tick + 1);
        Answer a;
        const std::size_t at = text.rfind(" at ");
        std::string where;
        if (at != std::string::npos) {
            where = text.substr(at + 4);
            text = text.substr(0, at);
        }
        const std::size_t plus = text.rfind(" + ");
        a.procedure = plus == std::string::npos ? text : text.substr(0, plus);
        if (plus != std::string::npos) a.procedureOffset = std::stoull(text.substr(plus + 3));
        const std::size_t colon = where.rfind(':');
        if (colon != std::string::npos) {
            a.file = BaseName(where.substr(0, colon));
            a.line = std::atoi(where.substr(colon + 1).c_str());
        }
        answers[current] = a;
        have = false;
    }
    return answers;
}

}  // namespace vorna::testing
