// Microsoft's own PDB readers judge vornapdb's output, run under wine64 from
// the shared judges folder: DIA (msdia140.dll, what Visual Studio's debugger
// and most profilers read PDBs with, through the client dia_query.exe) and
// dbghelp (dbghelp.dll, what WinDbg of its day and crash reporters use,
// through tests/vornapdb/dbghelp/symquery.c).  On the sample (PE32), the crash
// demo (PE32+), every real module with its MAP and the C++ linker's module,
// each packed with vornapack and bound by vornapdb:
// - at procedure starts, line starts and addresses inside procedures both
//   name the procedure, displacement, file and line vornainfo names, and no
//   line where vornainfo has a procedure but no line;
// - DIA lists every procedure of the debug data as a function with the same
//   start and length, and no other, and refuses another module's PDB;
// - DIA finds every procedure and every public by its name, at its address
//   (the lookup through the hash tables of the globals and publics).
#include <map>
#include <set>
#include <string>
#include <vector>

#include "JudgedModules.h"
#include "VornaPdbTestSupport.h"
#include "WindowsReaders.h"
#include "tests/pdb/PdbSamples.h"

namespace vorna::testing {
namespace {

// Code addresses of a module without debug data to name: the start of every
// code section and every 4 KiB into it.
std::vector<std::uint64_t> CodeAddresses(const std::string& module) {
    std::vector<std::uint64_t> addresses;
    const auto image = ReadPeImage(LoadFileToBytes(module));
    if (!image) return addresses;
    for (const auto& s : image.image->sections)
        if (s.characteristics & kScnMemExecute)
            for (std::uint64_t at = 0; at < s.MappedSize(); at += 0x1000)
                addresses.push_back(image.image->imageBase + s.virtualAddress + at);
    return addresses;
}

// vornainfo's answers to compare with a reader's: with a procedure, with or
// without a line.  For a module without debug data, code addresses where
// vornainfo names nothing, and so must the reader.
struct Expected {
    std::vector<std::uint64_t> asked;
    std::map<std::uint64_t, Answer> answers;  // empty procedure: nothing to name
};
Expected ExpectedAnswers(const JudgedModule& m, const BoundModule& bound) {
    Expected e;
    if (m.segmentsOnly) {
        e.asked = CodeAddresses(bound.exe);
        for (std::uint64_t a : e.asked) e.answers[a] = Answer{};
        return e;
    }
    e.answers = VornaInfoAnswers(bound.exe, AddressesToJudge(bound.exe, 4000), true);
    for (const auto& [address, answer] : e.answers) e.asked.push_back(address);
    return e;
}

bool NeedsLines(const JudgedModule& m, const Expected& e, std::size_t minimum) {
    std::size_t withLine = 0;
    for (const auto& [address, answer] : e.answers) withLine += answer.line != 0;
    if (m.segmentsOnly || withLine >= minimum) return true;
    ADD_FAILURE() << m.name << ": vornainfo named a line at only " << withLine << " addresses";
    return false;
}

// What is missing to run Microsoft's readers, or empty.
std::string JudgesMissing(const std::string& wine) {
    if (wine.empty() || !fs::exists(fs::path(wine).parent_path() / "wineserver"))
        return "wine64 is missing (Debian package wine64)";
    for (const char* judge : {"msdia140.dll", "dbghelp.dll", "dia_query.exe"})
        if (!fs::exists(JudgesDir() + "/" + judge)) return JudgesDir() + "/" + judge + " is absent";
    return {};
}

// Microsoft's dbghelp, told to undecorate names (SYMOPT_UNDNAME, as crash
// reporters do), takes a C calling convention's marks off a name: a "@" or
// "_" starting it or its last dotted part, and an "@" ending it, with or
// without a number ("System.@FreeMem" is "System.FreeMem",
// "__dyn_tls_init@12" "_dyn_tls_init", "TX.Destroy@" "TX.Destroy").
std::string UndecoratedByDbghelp(std::string name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t last = dot == std::string::npos ? 0 : dot + 1;
    if (last < name.size() && (name[last] == '@' || name[last] == '_')) name.erase(last, 1);
    const std::size_t at = name.rfind('@');
    if (at != std::string::npos && at > last &&
        name.find_first_not_of("0123456789", at + 1) == std::string::npos)
        name.erase(at);
    return name;
}

class MicrosoftJudgesTest : public ::testing::TestWithParam<JudgedModule> {};

// DIA, given the module (loadDataForExe), at the addresses, then --list and
// --find; each run of dia_query takes as many arguments as a command line
// holds.
TEST_P(MicrosoftJudgesTest, DiaAgreesWithVornainfo) {
    const JudgedModule& m = GetParam();
    const std::string wine = FindWine64();
    if (const std::string missing = JudgesMissing(wine); !missing.empty()) VORNA_MISSING_DATA() << missing;
    TempDir dir("vornapdb-dia");
    const BoundModule bound = PackAndBind(dir, m);
    if (bound.exe.empty()) return;
    const Expected expected = ExpectedAnswers(m, bound);
    if (!NeedsLines(m, expected, 30)) return;
    WineSession wine64(wine);

    std::vector<std::string> items;
    for (std::uint64_t a : expected.asked) items.push_back(Hex(a).substr(2));
    const DiaOutput asked = RunDia(wine64, bound.exe, bound.imageBase, {}, items);
    EXPECT_EQ(asked.loaded.rfind("loaded guid ", 0), 0u) << "DIA did not load the PDB:\n" << asked.failures;
    EXPECT_EQ(asked.failed, 0u) << "DIA failed in " << asked.failed << " of " << asked.calls
                                << " runs, the first:\n"
                                << asked.failures;
    const auto answers = DiaAnswers(asked.out);
    Verdict verdict("DIA", m.name);
    for (const auto& [address, want] : expected.answers) {
        const auto it = answers.find(address);
        const Answer got = it == answers.end() ? Answer{} : it->second.answer;
        verdict.Compare(got == want, Hex(address), got, want);
    }
    verdict.Report("agreed with vornainfo (function, displacement, file, line) [" + asked.loaded + "]");

    const DiaOutput list = RunDia(wine64, bound.exe, bound.imageBase, {"--list"}, {});
    EXPECT_EQ(list.failed, 0u) << "dia_query --list failed:\n" << list.failures;
    std::map<std::uint64_t, ProcedureExtent> functions;
    Verdict listed("DIA --list", m.name);
    for (const ProcedureExtent& f : DiaFunctions(list.out))
        if (!functions.emplace(f.address, f).second) listed.Compare(false, Hex(f.address), f, "one function");
    std::map<std::uint64_t, ProcedureExtent> procedures;
    for (const ProcedureExtent& p : ProcedureExtents(bound.exe)) {
        procedures.emplace(p.address, p);
        const auto it = functions.find(p.address);
        if (it == functions.end())
            listed.Compare(false, Hex(p.address), "no function", p);
        else
            listed.Compare(it->second == p, Hex(p.address), it->second, p);
    }
    for (const auto& [address, f] : functions)
        if (!procedures.count(address)) listed.Compare(false, Hex(address), f, "no procedure");
    listed.Report("listed the procedure with its start and length");

    // Another module's PDB where this module's should be (beside a copy of
    // it): refused, as loadDataForExe compares GUID and age with the module's.
    if (const BoundModule other = PackAndBind(dir, m.name == kSample.name ? kCrash64 : kSample);
        !other.pdb.empty()) {
        const fs::path foreign = fs::path(dir.path()) / "foreign";
        fs::create_directories(foreign);
        const fs::path copy = foreign / fs::path(bound.exe).filename();
        fs::copy_file(bound.exe, copy);
        fs::copy_file(other.pdb, foreign / fs::path(bound.pdb).filename());
        const DiaOutput refused = RunDia(wine64, copy.string(), bound.imageBase, {}, {items.front()});
        EXPECT_TRUE(refused.loaded.empty() && refused.failed == 1)
            << "DIA took another module's PDB: " << refused.loaded;
    }

    if (m.segmentsOnly) return;
    // Every procedure name and every public name, each asked once.
    std::map<std::string, std::set<std::uint64_t>> procedureAt;
    for (const auto& [address, p] : procedures) procedureAt[p.name].insert(address);
    const auto publicAt = MapPublicAddresses(m.map, ReadModuleDebugData(bound.exe).image);
    std::set<std::string> names;
    // A procedure without a name (the MAP's publics "." and "..", a
    // package's ".Unit.@Proc": vornainfo names none there) cannot be looked
    // up by one.
    for (const auto& [name, at] : procedureAt)
        if (!name.empty()) names.insert(name);
    for (const auto& [name, at] : publicAt) names.insert(name);
    const DiaOutput find = RunDia(wine64, bound.exe, bound.imageBase, {"--find"},
                                  std::vector<std::string>(names.begin(), names.end()));
    EXPECT_EQ(find.failed, 0u) << "dia_query --find failed in " << find.failed << " of " << find.calls
                               << " runs, the first:\n"
                               << find.failures;
    const auto found = DiaFinds(find.out);
    Verdict foundFunctions("DIA --find", m.name), foundPublics("DIA --find", m.name);
    auto text = [](const std::optional<std::uint64_t>& at) {
        return at ? Hex(*at) : std::string("not found");
    };
    auto among = [](const std::set<std::uint64_t>& at) {
        std::string s;
        for (std::uint64_t a : at) s += (s.empty() ? "" : " or ") + Hex(a);
        return s;
    };
    for (const std::string& name : names) {
        const auto it = found.find(name);
        const DiaFound f = it == found.end() ? DiaFound{} : it->second;
        if (const auto p = procedureAt.find(name); p != procedureAt.end())
            foundFunctions.Compare(f.function && p->second.count(*f.function), name,
                                   "function " + text(f.function), among(p->second));
        if (const auto p = publicAt.find(name); p != publicAt.end())
            foundPublics.Compare(f.publicSymbol && p->second.count(*f.publicSymbol), name,
                                 "public " + text(f.publicSymbol), among(p->second));
    }
    foundFunctions.Report("found the procedure by its name at its address (" + std::to_string(find.calls) +
                          " runs)");
    foundPublics.Report("found the public by its name at its address");
}

// Microsoft's dbghelp (the DLL copied beside symquery, loaded instead of
// Wine's own) finds the PDB through the module, answers as vornainfo does,
// displacement included, and refuses a PDB whose GUID is not the module's.
TEST_P(MicrosoftJudgesTest, MicrosoftDbghelpAgreesWithVornainfo) {
    const JudgedModule& m = GetParam();
    const std::string wine = FindWine64();
    const std::string gcc = FindTool({"x86_64-w64-mingw32-gcc"});
    if (const std::string missing = JudgesMissing(wine); !missing.empty()) VORNA_MISSING_DATA() << missing;
    if (gcc.empty())
        VORNA_MISSING_DATA()
            << "the x86_64 mingw-w64 compiler is missing (Debian package gcc-mingw-w64-x86-64)";
    TempDir dir("vornapdb-msdbghelp");
    const BoundModule bound = PackAndBind(dir, m);
    if (bound.exe.empty()) return;
    const Expected expected = ExpectedAnswers(m, bound);
    if (!NeedsLines(m, expected, 30)) return;
    const std::string query = BuildSymQuery(dir, gcc, true);
    if (query.empty()) return;
    WineSession wine64(wine);

    const DbghelpAnswers got = AskDbghelp(wine64, query, true, bound.exe, expected.asked);
    EXPECT_NE(got.dll.find("ms-dbghelp"), std::string::npos) << "not Microsoft's dbghelp: " << got.dll;
    ASSERT_EQ(got.symbols, "pdb PDB") << "Microsoft's dbghelp did not load the PDB:\n" << got.text;
    const auto publicsAt = MapPublicsAt(m.map, ReadModuleDebugData(bound.exe).image);
    Verdict verdict("Microsoft's dbghelp", m.name);
    for (const auto& [address, want] : expected.answers) {
        const auto it = got.answers.find(address);
        Answer answer = it == got.answers.end() ? Answer{} : it->second;
        // Without debug data the module's exports may still name a symbol;
        // only the line is compared there.
        if (m.segmentsOnly) {
            answer.procedure.clear();
            answer.procedureOffset = 0;
        }
        // dbghelp names the procedure, or a public at its start (of several
        // there, any), undecorated.
        if (answer.procedure != want.procedure) {
            std::set<std::string> names = {want.procedure};
            if (const auto p = publicsAt.find(address - want.procedureOffset); p != publicsAt.end())
                names.insert(p->second.begin(), p->second.end());
            for (const std::string& name : names)
                if (answer.procedure == name || answer.procedure == UndecoratedByDbghelp(name))
                    answer.procedure = want.procedure;
        }
        verdict.Compare(answer == want, Hex(address), answer, want);
    }
    verdict.Report("agreed with vornainfo (procedure, displacement, file, line)");

    // Another module's PDB under this module's PDB name: refused.
    const BoundModule other = PackAndBind(dir, m.name == kSample.name ? kCrash64 : kSample);
    if (other.pdb.empty()) return;
    fs::copy_file(other.pdb, bound.pdb, fs::copy_options::overwrite_existing);
    const DbghelpAnswers refused = AskDbghelp(wine64, query, true, bound.exe, {expected.asked.front()});
    EXPECT_NE(refused.symbols, "pdb PDB") << "Microsoft's dbghelp took another module's PDB:\n"
                                          << refused.text;
}

// DIA looks a name up in its bucket of the globals' and publics' hash
// tables and stops early, relying on the order the bucket's records are
// kept in.  Names that all fall into one bucket, of many lengths, in
// several letter cases, with characters that sort differently with and
// without case ('_', '[', '`' between the capitals and the small letters,
// '@' and '{' just outside them)
// and with UTF-8 bytes: DIA must find every one as a function and as a
// public at its own address.
TEST(MicrosoftJudgesOneBucketTest, DiaFindsEveryNameOfOneBucket) {
    const std::string wine = FindWine64();
    if (const std::string missing = JudgesMissing(wine); !missing.empty()) VORNA_MISSING_DATA() << missing;
    const std::uint32_t bucket = PdbNameHash("Unit1.TForm1.Button1Click") % 4096;
    std::vector<std::string> names;
    for (const std::string stem :
         {"Unit1.TForm1.Button", "unit1.tform1.button", "Unit1._Form", "Unit1.ZForm", "Unit1.[Form",
          "Unit1.`Form", "Unit1.zForm", "Unit1.@Form", "Unit1.{Form", "Unit1.TF\xC3\xB6rm", "\xC3\x9Cnit1.X",
          "a", "_", "Z", "A.B.C.D.E.F.G.H.I.J.K.L"}) {
        int found = 0;
        for (unsigned i = 0; found < 3 && i < 4000000; ++i) {
            const std::string name = stem + std::to_string(i);
            if (PdbNameHash(name) % 4096 == bucket) {
                names.push_back(name);
                ++found;
            }
        }
    }
    ASSERT_GE(names.size(), 30u);

    PdbContent content;
    content.machine = 0x14C;
    content.sections.push_back(CodeSection(0x10000));
    PdbModule unit;
    unit.name = "Unit1";
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto offset = static_cast<std::uint32_t>(16 * i);
        unit.procedures.push_back({names[i], 1, offset, 16});
        content.publics.push_back({names[i], 1, offset, true});
    }
    unit.ranges.push_back({1, 0, static_cast<std::uint32_t>(16 * names.size())});
    content.modules.push_back(unit);
    const ByteString bytes = PdbFile(content).Bytes();
    TempDir dir("vornapdb-dia-bucket");
    const std::string pdb = dir / "bucket.pdb";
    WriteFile(pdb, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));

    WineSession wine64(wine);
    const DiaOutput found = RunDia(wine64, pdb, 0x400000, {"--find"}, names);
    EXPECT_EQ(found.failed, 0u) << found.failures;
    const auto finds = DiaFinds(found.out);
    Verdict verdict("DIA --find", "one bucket");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::uint64_t address = 0x401000 + 16 * i;
        const auto it = finds.find(names[i]);
        const bool function = it != finds.end() && it->second.function == address;
        const bool publicSymbol = it != finds.end() && it->second.publicSymbol == address;
        verdict.Compare(function && publicSymbol, names[i], function ? "found" : "no function", Hex(address));
    }
    verdict.Report("found the name as function and public at its address");
}

INSTANTIATE_TEST_SUITE_P(Modules, MicrosoftJudgesTest, ::testing::ValuesIn(JudgedModules()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorna::testing
