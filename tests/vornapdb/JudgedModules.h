// The modules whose PDBs the readers judge, and what a module's own data say
// the PDB must answer: the addresses to ask about, every procedure with its
// extent, every public with its address.  Needs vorna_vornapdb (the MAP's
// publics as vornapdb takes them).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VornaPdbTestSupport.h"
#include "debuginfo/MapScanner.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "moduledata/DebugTables.h"
#include "moduledata/VornaResource.h"
#include "platform/pe/PeImage.h"
#include "tests/support/RealMaps.h"
#include "vornapdb/PdbContentBuilder.h"

namespace vorna::testing {

struct JudgedModule {
    std::string name;
    std::string module, map;
    // A MAP with its segments only (the C++ linker's default): no unit,
    // procedure, line or public, so there is nothing to name; the readers
    // must still take the PDB.
    bool segmentsOnly = false;
};
inline void PrintTo(const JudgedModule& m, std::ostream* os) { *os << m.name; }

inline JudgedModule FromSources(const std::string& name, const std::string& module, const std::string& map) {
    return {name, std::string(VORNA_SOURCE_DIR) + "/" + module, std::string(VORNA_SOURCE_DIR) + "/" + map};
}
inline JudgedModule FromTestData(const std::string& name, const std::string& module, const std::string& map,
                                 bool segmentsOnly = false) {
    return {name, std::string(VORNA_TESTDATA_DIR) + "/" + module, std::string(VORNA_TESTDATA_DIR) + "/" + map,
            segmentsOnly};
}
inline const JudgedModule kSample = FromSources("sample", "sample/sample.exe", "sample/sample.map");
inline const JudgedModule kCrash64 = FromSources("crash64", "tests/vornainfo/crashreport/crashdemo/crash.exe",
                                                 "tests/vornainfo/crashreport/crashdemo/crash.map");
inline const JudgedModule kRunGate = FromTestData(
    "98kmir2_rungate_RunGate", "real/98kmir2-rungate/RunGate.exe", "real/98kmir2-rungate/RunGate.map");
// Units whose lines change files often (generics, include files).
inline const JudgedModule kGuiClient =
    FromTestData("juniorabranches_cpfcheck_guiclient", "real/juniorabranches-cpfcheck/guiclient.exe",
                 "real/juniorabranches-cpfcheck/guiclient.map");
// The one module of the C++ linker's data: 32-bit, a segments-only MAP.
inline const JudgedModule kFuzzyLogic =
    FromTestData("cbuilder_sonaric_fuzzy_logic", "cbuilder/sonaric-fuzzy-logic/Project1.exe",
                 "cbuilder/sonaric-fuzzy-logic/Project1.map", true);

// The sample, the crash demo, every real module with its MAP file and the C++
// linker's module.
inline std::vector<JudgedModule> JudgedModules() {
    std::vector<JudgedModule> modules = {kSample, kCrash64};
    for (const RealModuleWithMap& real : RealModulesWithMaps()) {
        std::string name = real.module.parent_path().filename().string() + "_" + real.module.stem().string();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        modules.push_back({name, real.module.string(), real.map.string()});
    }
    modules.push_back(kFuzzyLogic);
    return modules;
}

// A module copied into a folder, packed by vornapack and bound by vornapdb
// to the PDB beside it.
struct BoundModule {
    std::string exe, pdb;
    std::uint64_t imageBase = 0;
};
// Empty paths, with a failure or a skip recorded, when something is missing
// or a program fails; the caller returns then.
inline BoundModule PackAndBind(const TempDir& dir, const JudgedModule& m) {
    if (!fs::exists(m.module) || !fs::exists(m.map)) {
        NoteMissingData(m.module + " is absent");
        return {};
    }
    for (const char* program : {"vornapack", "vornapdb", "vornainfo"})
        if (!fs::exists(Program(program))) {
            NoteMissingData(Program(program) + " is not built");
            return {};
        }
    BoundModule bound;
    const std::string exe = CopyModule(dir, m.module, m.map, m.name);
    const RunResult packed = RunProgram(Program("vornapack"), {exe}, "");
    if (packed.status != 0) {
        ADD_FAILURE() << "vornapack " << m.name << ": " << packed.err;
        return {};
    }
    const RunResult made = RunProgram(Program("vornapdb"), {exe}, "");
    if (made.status != 0) {
        ADD_FAILURE() << "vornapdb " << m.name << ": " << made.err;
        return {};
    }
    const auto image = ReadPeImage(LoadFileToBytes(exe));
    if (!image) {
        ADD_FAILURE() << "the bound module " << exe << " is no PE module";
        return {};
    }
    bound.exe = exe;
    bound.pdb = dir / (m.name + ".pdb");
    bound.imageBase = image.image->imageBase;
    return bound;
}

// The debug data of a packed module, as vornainfo reads them; nothing
// when it holds none.
struct ModuleDebugData {
    PeImage image;
    DebugTables tables;
    bool valid = false;
};
inline ModuleDebugData ReadModuleDebugData(const std::string& module) {
    ModuleDebugData data;
    const ByteString bytes = LoadFileToBytes(module);
    auto image = ReadPeImage(bytes);
    if (!image) return data;
    const auto read = ReadVornaResource(bytes, *image.image);
    if (read.failure != VornaReadFailure::None) return data;
    data.image = *image.image;
    data.tables = ReadDebugTables(read.container.data);
    data.valid = true;
    return data;
}

inline bool InCode(const PeImage& image, std::uint64_t address) {
    const std::uint64_t rva = address - image.imageBase;
    for (const auto& s : image.sections)
        if ((s.characteristics & kScnMemExecute) && rva >= s.virtualAddress &&
            rva < s.virtualAddress + s.MappedSize())
            return true;
    return false;
}

// Procedure starts, line starts and the middle of every procedure, in code
// sections; every k-th of them when there are more than `limit`.
inline std::vector<std::uint64_t> AddressesToJudge(const std::string& module, std::size_t limit) {
    const ModuleDebugData data = ReadModuleDebugData(module);
    if (!data.valid) return {};
    const DebugTables& tables = data.tables;
    std::set<std::uint64_t> picked;
    const std::uint64_t base = data.image.imageBase + 0x1000;
    for (std::size_t i = 0; i < tables.procedures.size(); ++i) {
        const std::uint32_t start = tables.procedures[i].relative;
        picked.insert(base + start);
        if (i + 1 < tables.procedures.size() && tables.procedures[i + 1].relative > start + 2)
            picked.insert(base + start + (tables.procedures[i + 1].relative - start) / 2);
    }
    for (const auto& l : tables.lines) picked.insert(base + l.relative);
    std::vector<std::uint64_t> all;
    for (std::uint64_t a : picked)
        if (InCode(data.image, a)) all.push_back(a);
    if (all.size() <= limit) return all;
    std::vector<std::uint64_t> some;
    const double step = double(all.size()) / double(limit);
    for (std::size_t i = 0; i < limit; ++i) some.push_back(all[static_cast<std::size_t>(i * step)]);
    return some;
}

// A procedure as the debug data give it: where it starts, how long it is,
// its name.
struct ProcedureExtent {
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    std::string name;
    bool operator==(const ProcedureExtent&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const ProcedureExtent& p) {
    return out << p.name << " at " << Hex(p.address) << " length " << p.length;
}

// Every procedure of the module's debug data, by the rules its readers
// follow (moduledata/DebugTables.h): of entries at one address the last one
// counts; an address belongs to the last unit entry not above it; a unit
// runs to the next unit or the end of its section, a procedure to the next
// procedure or its unit's end; a procedure before the first unit belongs to
// none.
inline std::vector<ProcedureExtent> ProcedureExtents(const std::string& module) {
    const ModuleDebugData data = ReadModuleDebugData(module);
    std::vector<ProcedureExtent> extents;
    if (!data.valid) return extents;
    auto lastAtEach = [](const std::vector<DebugTableEntry>& table) {
        std::vector<DebugTableEntry> kept;
        for (const auto& e : table) {
            if (!kept.empty() && kept.back().relative == e.relative)
                kept.back() = e;
            else
                kept.push_back(e);
        }
        return kept;
    };
    const auto units = lastAtEach(data.tables.units);
    const auto procedures = lastAtEach(data.tables.procedures);
    const std::uint64_t base = data.image.imageBase + 0x1000;
    std::size_t p = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const std::uint64_t start = units[u].relative;
        std::uint64_t end = start;
        for (const auto& s : data.image.sections)
            if (start + 0x1000 >= s.virtualAddress && start + 0x1000 < s.virtualAddress + s.MappedSize())
                end = s.virtualAddress + s.MappedSize() - 0x1000;
        if (u + 1 < units.size()) end = std::min<std::uint64_t>(end, units[u + 1].relative);
        while (p < procedures.size() && procedures[p].relative < start) ++p;
        for (; p < procedures.size() && procedures[p].relative < end; ++p) {
            const std::uint64_t next =
                p + 1 < procedures.size() ? std::min<std::uint64_t>(procedures[p + 1].relative, end) : end;
            extents.push_back({base + procedures[p].relative, next - procedures[p].relative,
                               std::string(procedures[p].name)});
        }
    }
    return extents;
}

// Every public of the MAP file that lies in one of the module's sections,
// by name, with each address that name has (names repeat: static functions
// of several C files).
inline std::map<std::string, std::set<std::uint64_t>> MapPublicAddresses(const std::string& map,
                                                                         const PeImage& image) {
    TMapScanner scanner(map, 0);
    const MapPublics publics = MapPublicsOf(scanner);
    std::map<std::string, std::set<std::uint64_t>> byName;
    for (const MapPublic& pub : publics.entries) {
        const std::uint64_t rva = std::uint64_t(pub.relative) + 0x1000;
        const bool placed =
            std::any_of(image.sections.begin(), image.sections.end(), [&](const PeSection& s) {
                return rva >= s.virtualAddress && rva < s.virtualAddress + s.MappedSize();
            });
        if (placed && !pub.name.empty()) byName[std::string(pub.name)].insert(image.imageBase + rva);
    }
    return byName;
}

// The same publics by address, each with its names.
inline std::map<std::uint64_t, std::set<std::string>> MapPublicsAt(const std::string& map,
                                                                   const PeImage& image) {
    std::map<std::uint64_t, std::set<std::string>> at;
    for (const auto& [name, addresses] : MapPublicAddresses(map, image))
        for (std::uint64_t a : addresses) at[a].insert(name);
    return at;
}

// Pascal names without letter case: the debug data keep one spelling of
// names that differ only in case (vornainfo prints that one, and the
// procedure records carry it), the publics the MAP's own, which is what
// llvm-symbolizer prints ("CreateZIPFile" where vornainfo says
// "CreateZipFile", the name of another procedure of the module).
inline bool SameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// What a test says about a reader's answers: the first few that differ from
// vornainfo's, both answers given, and how many were compared and differed.
class Verdict {
public:
    Verdict(std::string reader, std::string module)
        : reader_(std::move(reader)), module_(std::move(module)) {}
    // One comparison; `got` and `want` are printed when they differ.
    template <typename Got, typename Want>
    void Compare(bool same, const std::string& where, const Got& got, const Want& want) {
        ++compared_;
        if (same) return;
        if (++wrong_ <= kShown) {
            std::ostringstream text;
            text << "  " << where << ": " << reader_ << " " << got << ", want " << want << "\n";
            shown_ += text.str();
        }
    }
    // A failure naming the reader, the module, the count and the first
    // mismatches; a line saying how many agreed either way.
    void Report(const std::string& what) const {
        std::printf("%s: %s %s at %zu of %zu\n", module_.c_str(), reader_.c_str(), what.c_str(),
                    compared_ - wrong_, compared_);
        if (wrong_ != 0)
            ADD_FAILURE() << module_ << ": " << reader_ << " differs at " << wrong_ << " of " << compared_
                          << " (" << what << "); the first " << std::min(wrong_, kShown) << ":\n"
                          << shown_;
    }
    std::size_t compared() const { return compared_; }
    std::size_t wrong() const { return wrong_; }

private:
    static constexpr std::size_t kShown = 10;
    std::string reader_, module_, shown_;
    std::size_t compared_ = 0, wrong_ = 0;
};

}  // namespace vorna::testing
