// The debug data generator and MapFileToDebugFile: exact bytes from MAP text,
// the class filter, names, and the file it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "debuginfo/BinDebugGenerator.h"
#include "debuginfo/BinDebugScanner.h"
#include "tests/debuginfo/DebugDataSamples.h"
#include "platform/Errors.h"
#include "debuginfo/NameEncoding.h"
#include "platform/CodePage.h"
#include "tests/support/TestFiles.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::WriteFile;

// A MAP text from its sections; every piece is one line of its section.
struct MapText {
    std::vector<std::string> classes;   // "0001:00000000 00001000H .text CODE"
    std::vector<std::string> segments;  // "0001:00000000 00000100 C=CODE S=.text M=Unit1"
    std::vector<std::string> publics;   // "0001:00000010 Unit1.Foo"
    std::vector<std::string> lines;     // "Line numbers for ...", then pair lines

    // Builds the MAP text with CRLF line ends. Entries of classes, segments and publics get one
    // leading blank here, while entries of lines are copied as given and must bring their own
    // indent. The publics appear twice, by name and by value, in the caller's order. Nothing is
    // sorted, so a test that wants a truly ascending "Publics by Value" list has to add its
    // publics by ascending address.
    std::string Text() const {
        std::string t = " Start         Length     Name                   Class\r\n";
        for (const auto& c : classes) t += " " + c + "\r\n";
        t += "\r\nDetailed map of segments\r\n\r\n";
        for (const auto& s : segments) t += " " + s + "\r\n";
        t += "\r\n  Address         Publics by Name\r\n\r\n";
        for (const auto& p : publics) t += " " + p + "\r\n";
        t += "\r\n  Address         Publics by Value\r\n\r\n";
        for (const auto& p : publics) t += " " + p + "\r\n";
        t += "\r\n";
        for (const auto& l : lines) t += l + "\r\n";
        t += "\r\nProgram entry point at 0001:00000000\r\n";
        return t;
    }
};

// Runs the generator on text held in memory, so mapPath need not exist; it supplies the module
// name, as "dir/Mod.map" gives "Mod". The result is a copy that outlives the local generator, and
// its checksum is not stamped. A test that needs stamped data calls StampChecksum on its own copy.
ByteString Generate(const std::string& text, const std::string& mapPath = "Project1.map") {
    TBinDebugGenerator g(TMapTextBytes{text}, mapPath, 0);
    return g.OutputData();
}

// The four tables of data as plain values, read back through the reader's walk rules.
struct Tables {
    // One inner vector per entry, holding absolute values: the address first, then a name
    // reference (units, sources), two name references (procs) or the line number (lines).
    std::vector<std::vector<std::uint32_t>> units, sources, procs, lines;
    // Name references count from 1 at the start of the names section, so the first name added has
    // reference 1 and 0 stands for no name.
    std::uint32_t moduleRef = 0;
};

Tables ReadTables(const ByteString& data) {
    Tables t;
    TBinDebugScanner reader(data, false);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns Tables. The callers here pass unstamped data, which must
    // count as valid too.
    EXPECT_TRUE(reader.IsValid());
    const auto header = ReadDebugHeader(data);
    t.moduleRef = header->ModuleNameRef;
    // Undoes the difference coding: each column holds the change from the same column of the entry
    // before, and the first entry counts from 0. The sums are unsigned and wrap modulo 2^32, so a
    // falling value works as well: line numbers 10, 5, 30 are the changes 10, -5, 25, and adding
    // -5 to 10 gives 5 again.
    const auto walk = [&](std::uint32_t start, int columns, std::vector<std::vector<std::uint32_t>>& out) {
        std::size_t pos = start;
        std::vector<std::uint32_t> running(columns, 0);
        std::uint32_t v;
        // Only the first column can meet the end marker, where GetValue returns false and ends the
        // walk. The remaining columns of a started entry must decode, so they are read with
        // DecodeValue and a failure there fails the test.
        while (reader.GetValue(pos, v)) {
            running[0] += v;
            for (int c = 1; c < columns; ++c) {
                EXPECT_TRUE(DecodeValue(data, pos, v));
                running[c] += v;
            }
            out.push_back(running);
        }
    };
    walk(header->UnitsStart, 2, t.units);
    walk(header->SourcesStart, 2, t.sources);
    // Three columns, since a procedure name is kept as two references, the part before the first
    // dot and the part after it.
    walk(header->ProcsStart, 3, t.procs);
    walk(header->LinesStart, 2, t.lines);
    return t;
}

TEST(BinDebugGenerator, WorkedExampleBytes) {
    TBinDebugGenerator g(TMapTextBytes{testing::WorkedExampleMap()}, "C:/dev/Project1.map", 0);
    // Compared before stamping, so a mistake in the tables or names shows up apart from a mistake
    // in the checksum.
    EXPECT_EQ(g.OutputData(), testing::WorkedExampleBytes());
    ASSERT_TRUE(g.StampChecksum());
    // The expected bytes are stamped by the free function, so the generator's own StampChecksum
    // must change the same bytes in the same way.
    ByteString stamped = testing::WorkedExampleBytes();
    StampChecksum(stamped);
    EXPECT_EQ(g.OutputData(), stamped);
    ASSERT_TRUE(g.StampChecksum());  // again: the same bytes
    EXPECT_EQ(g.OutputData(), stamped);
}

TEST(BinDebugGenerator, MapFileToDebugFileWritesTheStampedData) {
    TempDir dir;
    const std::string text = testing::WorkedExampleMap();
    const std::string map = dir / "Project1.map";
    WriteFile(map, text);
    // Starting at -1 proves that the call sets all three results, since the right values here are
    // 0 or more.
    std::int32_t lineErrors = -1, mapSize = -1, dataSize = -1;
    ASSERT_TRUE(MapFileToDebugFile(map, lineErrors, mapSize, dataSize));
    EXPECT_EQ(lineErrors, 0);
    EXPECT_EQ(mapSize, static_cast<std::int32_t>(text.size()));
    // The size of the whole file, header and padding included. Stamping does not change it, and it
    // is a multiple of four (27 * 4).
    EXPECT_EQ(dataSize, 108);
    const ByteString written = LoadFileToBytes(dir / "Project1.jdbg");
    ByteString stamped = testing::WorkedExampleBytes();
    StampChecksum(stamped);
    EXPECT_EQ(written, stamped);

    // The reader finds the source file of the last block.
    TBinDebugScanner reader(written, false);
    ASSERT_TRUE(reader.IsValid());
    // The stored name comes from "Project1.map", yet the path of the .exe has to match: neither
    // the directory nor the extension may count.
    EXPECT_TRUE(reader.ModuleNameMatches(dir / "Project1.exe"));
    EXPECT_EQ(reader.FindSourceName(0x18), u"Unit1.pas");
    EXPECT_EQ(reader.FindSourceName(0x0F), u"");

    // A stale file of the same name is replaced; the one-argument form agrees.
    ASSERT_TRUE(MapFileToDebugFile(map));
    EXPECT_EQ(LoadFileToBytes(dir / "Project1.jdbg"), stamped);
}

TEST(BinDebugGenerator, OutputFileNames) {
    TempDir dir;
    fs::create_directories(dir / "a.b");
    const std::string text = testing::WorkedExampleMap();
    struct Row {
        std::string map, jdbg;
    };
    // The directory has a dot of its own, so a search for the last dot in the whole path would
    // turn "a.b/Project1" into "a.jdbg". Only the last extension of the file name is replaced, in
    // any letter case: "x.y.map" keeps its "x.y".
    const Row rows[] = {{"a.b/Project1", "a.b/Project1.jdbg"},
                        {"a.b/Project1.MAP", "a.b/Project1.jdbg"},
                        {"a.b/x.y.map", "a.b/x.y.jdbg"}};
    for (const auto& r : rows) {
        WriteFile(dir / r.map, text);
        EXPECT_TRUE(MapFileToDebugFile(dir / r.map)) << r.map;
        EXPECT_TRUE(FileExists(dir / r.jdbg)) << r.jdbg;
    }
    // The module name is the MAP file's name without its last extension.
    const ByteString written = LoadFileToBytes(dir / "a.b/x.y.jdbg");
    TBinDebugScanner reader(written, false);  // the reader only views the bytes
    EXPECT_EQ(reader.StoredModuleName(), u"x.y");
}

TEST(BinDebugGenerator, MissingAndEmptyMapFiles) {
    TempDir dir;
    std::int32_t lineErrors = -1, mapSize = -1, dataSize = -1;
    // A missing MAP file is reported by the result false, not by an exception, and the three
    // counts are still reset from -1 to 0.
    EXPECT_FALSE(MapFileToDebugFile(dir / "none.map", lineErrors, mapSize, dataSize));
    EXPECT_EQ(lineErrors, 0);
    EXPECT_EQ(mapSize, 0);
    EXPECT_EQ(dataSize, 0);
    EXPECT_FALSE(FileExists(dir / "none.jdbg"));
    // A directory with a fitting name is treated like a missing file.
    fs::create_directories(dir / "dir.map");
    EXPECT_FALSE(MapFileToDebugFile(dir / "dir.map"));
    EXPECT_FALSE(FileExists(dir / "dir.jdbg"));

    const std::string empty = dir / "empty.map";
    WriteFile(empty, "");
    // An empty file does exist, so it takes another path than a missing one: it raises. The try
    // block, in place of EXPECT_THROW, lets the test check the message as well; ADD_FAILURE is
    // reached only if nothing was thrown.
    try {
        MapFileToDebugFile(empty);
        ADD_FAILURE() << "no error";
    } catch (const EFileMappingError& e) {
        EXPECT_EQ(e.Message(), "Failed to create FileMapping");
    }
    EXPECT_FALSE(FileExists(dir / "empty.jdbg"));

    // Constructing the generator for a missing file does not throw. It leaves the output empty,
    // and with no header to stamp StampChecksum returns false.
    TBinDebugGenerator none(dir / "none.map", 0);
    EXPECT_TRUE(none.OutputData().empty());
    EXPECT_FALSE(none.StampChecksum());
}

// Failures on the two sides are told differently: an absent MAP file gives false, while output
// that cannot be saved raises EFileSave, so a caller has to handle both.
TEST(BinDebugGenerator, OutputThatCannotBeWrittenIsRaised) {
    TempDir dir;
    const std::string map = dir / "Project1.map";
    WriteFile(map, testing::WorkedExampleMap());
    fs::create_directories(dir / "Project1.jdbg");  // a directory stands in the way
    EXPECT_THROW(MapFileToDebugFile(map), EFileSave);
}

TEST(BinDebugGenerator, OnlyCodeClassesAreWritten) {
    // Without a class named exactly CODE or ICODE all four tables are empty.
    for (const char* cls : {"DATA", "code", "Code", "CODE2"}) {
        MapText m;
        m.classes = {std::string("0001:00000000 00001000H .text ") + cls};
        m.segments = {std::string("0001:00000000 00000100 C=") + cls + " S=.text G=(none) M=Unit1 ALIGN=4"};
        m.publics = {"0001:00000010 Unit1.Foo"};
        m.lines = {"Line numbers for Unit1(Unit1.pas) segment .text", "", "    12 0001:00000010"};
        const ByteString data = Generate(m.Text(), "dir/Mod.map");
        ASSERT_EQ(data.size(), 60u) << cls;  // header, four end markers, "Mod", padding
        const Tables t = ReadTables(data);
        EXPECT_TRUE(t.units.empty() && t.sources.empty() && t.procs.empty() && t.lines.empty());
        // The module name is added before any table is written, so it has reference 1 even when no
        // entry follows.
        EXPECT_EQ(t.moduleRef, 1u);
        EXPECT_EQ(TBinDebugScanner(data, false).StoredModuleName(), u"Mod");
    }
}

TEST(BinDebugGenerator, OtherClassesLeaveNoGapInTheDifferences) {
    // Segment 1 CODE, 2 DATA, 3 ICODE, 4 TLS; all start at 0 so addresses interleave.
    MapText m;
    m.classes = {"0001:00000000 00010000H .text CODE", "0002:00000000 00010000H .data DATA",
                 "0003:00000000 00010000H .itext ICODE", "0004:00000000 00010000H .tls TLS"};
    m.segments = {"0001:00000000 00000100 C=CODE S=.text G=(none) M=A ALIGN=4",
                  "0002:00000080 00000100 C=DATA S=.data G=DGROUP M=A ALIGN=4",
                  "0003:00000200 00000100 C=ICODE S=.itext G=(none) M=B ALIGN=4",
                  "0004:00000300 00000100 C=TLS S=.tls G=(none) M=C ALIGN=4",
                  "0001:00000400 00000100 C=CODE S=.text G=(none) M=D ALIGN=4"};
    m.publics = {"0001:00000010 A.P1", "0002:00000020 A.DataVar", "0003:00000210 B.P2",
                 "0004:00000310 C.TlsVar", "0001:00000410 D.P3"};
    m.lines = {"Line numbers for A(a.pas) segment .text",  "    10 0001:00000010",
               "Line numbers for X(x.pas) segment .data",  "    20 0002:00000030",
               "Line numbers for B(b.pas) segment .itext", "    5 0003:00000210",
               "Line numbers for D(d.pas) segment .text",  "    30 0001:00000410"};
    const ByteString data = Generate(m.Text(), "M.map");
    const Tables t = ReadTables(data);
    TBinDebugScanner reader(data, false);
    const auto name = [&](std::uint32_t ref) { return reader.NameOf(ref); };
    ASSERT_EQ(t.units.size(), 3u);
    EXPECT_EQ(t.units[0][0], 0u);
    EXPECT_EQ(name(t.units[0][1]), u"A");
    // Written as the difference from unit A at 0, the last entry written, and not from the skipped
    // DATA piece at 0x80.
    EXPECT_EQ(t.units[1][0], 0x200u);
    EXPECT_EQ(name(t.units[1][1]), u"B");
    EXPECT_EQ(t.units[2][0], 0x400u);
    EXPECT_EQ(name(t.units[2][1]), u"D");
    ASSERT_EQ(t.sources.size(), 3u);
    EXPECT_EQ(name(t.sources[1][1]), u"b.pas");
    EXPECT_EQ(t.sources[2][0], 0x410u);
    ASSERT_EQ(t.procs.size(), 3u);
    // P2 must be stored as 0x200, its distance from P1 at 0x10. Had the skipped DataVar at 0x20
    // moved the running address, the stored 0x1F0 would read back as 0x10 + 0x1F0 = 0x200 instead
    // of 0x210.
    EXPECT_EQ(t.procs[1][0], 0x210u);
    EXPECT_EQ(name(t.procs[1][2]), u"P2");
    ASSERT_EQ(t.lines.size(), 3u);
    EXPECT_EQ(t.lines[1], (std::vector<std::uint32_t>{0x210, 5}));
    EXPECT_EQ(t.lines[2], (std::vector<std::uint32_t>{0x410, 30}));
    // "DataVar", "TlsVar" and "x.pas" never reach the names section.
    const std::string all(data.begin(), data.end());
    EXPECT_EQ(all.find("x.pas"), std::string::npos);
    // Names can be stored masked, so finding no plain "x.pas" proves little by itself; the masked
    // form is searched for too.
    const ByteString masked = MaskBytes(ToBytes("x.pas"));
    EXPECT_EQ(all.find(std::string(masked.begin(), masked.end())), std::string::npos);
}

TEST(BinDebugGenerator, ProcedureNamesSplitAtTheFirstDot) {
    struct Row {
        std::string name;
        std::u16string first, second;
    };
    // Later dots stay in the second part. An empty first part drops the whole name, so ".Foo"
    // stores neither part, while "Foo." loses only its dot.
    const std::vector<Row> rows = {
        {"Foo", u"Foo", u""},
        {"TForm1.Button1Click", u"TForm1", u"Button1Click"},
        {"System.SysUtils.Format", u"System", u"SysUtils.Format"},
        {".Foo", u"", u""},
        {"Foo.", u"Foo", u""},
        {"@Halt0", u"@Halt0", u""},
        {"System.@HandleFinally", u"System", u"@HandleFinally"},
    };
    MapText m;
    m.classes = {"0001:00000000 00010000H .text CODE"};
    m.segments = {"0001:00000000 00001000 C=CODE S=.text G=(none) M=U ALIGN=4"};
    char buf[64];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row i lies at 0x10 * (i + 1), so the rows run from 0x10 to 0x70 in table order and
        // t.procs[i] belongs to rows[i].
        std::snprintf(buf, sizeof buf, "0001:%08X ", static_cast<unsigned>(0x10 * (i + 1)));
        m.publics.push_back(buf + rows[i].name);
    }
    const ByteString data = Generate(m.Text(), "P.map");
    const Tables t = ReadTables(data);
    TBinDebugScanner reader(data, false);
    ASSERT_EQ(t.procs.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(t.procs[i][0], 0x10 * (i + 1));  // the address is written even without a name
        EXPECT_EQ(reader.NameOf(t.procs[i][1]), rows[i].first);
        EXPECT_EQ(reader.NameOf(t.procs[i][2]), rows[i].second);
        // Reference 0 and an empty name must go together in both directions: a real name never
        // gets 0, and an empty one never takes up room in the names section.
        EXPECT_EQ(t.procs[i][1] == 0, rows[i].first.empty());
        EXPECT_EQ(t.procs[i][2] == 0, rows[i].second.empty());
    }
    // The escaped second part of a dotted name.
    EXPECT_EQ(data[ReadDebugHeader(data)->NamesStart + t.procs[2][2] - 1], 1);
}

TEST(BinDebugGenerator, NamesAreStoredOnceInFirstAddedOrder) {
    MapText m;
    m.classes = {"0001:00000000 00010000H .text CODE"};
    m.segments = {"0001:00000000 00000100 C=CODE S=.text G=(none) M=Foo ALIGN=4",
                  "0001:00000100 00000100 C=CODE S=.text G=(none) M=Bar ALIGN=4",
                  "0001:00000200 00000100 C=CODE S=.text G=(none) M=FOO ALIGN=4"};
    // "bar" and "FOO" differ from earlier names only in letter case, so they reuse those
    // references and add nothing.
    m.publics = {"0001:00000010 Foo.Bar", "0001:00000110 bar.Baz", "0001:00000210 FOO"};
    m.lines = {"Line numbers for Foo(Foo.pas) segment .text", "    1 0001:00000010",
               "Line numbers for Bar(foo.PAS) segment .text", "    2 0001:00000110"};
    const ByteString data = Generate(m.Text(), "Foo.map");
    const auto header = ReadDebugHeader(data);
    // Module name "Foo" first; the units add only "Bar"; sources "Foo.pas";
    // the procedures only "Baz".
    ByteString expected;
    for (const auto* n : {u"Foo", u"Bar", u"Foo.pas", u"Baz"}) AppendPackedName(n, expected);
    while ((header->NamesStart + expected.size()) % 4) expected.push_back(0);
    EXPECT_EQ(ByteString(data.begin() + header->NamesStart, data.end()), expected);
    const Tables t = ReadTables(data);
    EXPECT_EQ(t.moduleRef, 1u);
    EXPECT_EQ(t.units[0][1], 1u);
    EXPECT_EQ(t.units[2][1], 1u);
    EXPECT_EQ(t.sources[0][1], t.sources[1][1]);
    TBinDebugScanner reader(data, true);
    std::uint32_t offset;
    // The spelling in the MAP file is lost: "FOO" reads back as "Foo", the form added first, and
    // "bar.Baz" as "Bar.Baz".
    EXPECT_EQ(reader.FindProcName(0x210, offset), u"Foo");
    EXPECT_EQ(reader.FindProcName(0x110, offset), u"Bar.Baz");
    EXPECT_EQ(reader.FindUnitName(0x250), u"Foo");
}

TEST(BinDebugGenerator, ProcedureNamesAreAddedInTableOrderAtAnyCount) {
    // Procedures in segment 1 (CODE) and, every third, segment 2 (DATA),
    // whose parts recur in other letter cases: the names section holds each
    // part once, in the spelling and order of the first code procedure that
    // has it, and each entry refers to its own parts.  Counts around the
    // writer's look-ahead of a few entries.
    for (const std::size_t count : {1u, 2u, 7u, 8u, 9u, 16u, 17u, 40u}) {
        SCOPED_TRACE(count);
        MapText m;
        m.classes = {"0001:00000000 00010000H .text CODE", "0002:00000000 00010000H .data DATA"};
        m.segments = {"0001:00000000 00001000 C=CODE S=.text G=(none) M=U ALIGN=4"};
        std::vector<std::pair<std::string, std::string>> parts;  // of the code procedures
        char buf[64];
        for (std::size_t i = 0; i < count; ++i) {
            // Entries 2, 5, 8 and so on are DATA. Entry 2, "Unit2.Proc2", must add no name:
            // "Unit2" enters with code entry 6 and "Proc2" only with code entry 13, so at count 7
            // "Proc2" is absent.
            const bool code = i % 3 != 2;
            std::string first = "Unit" + std::to_string(i % 4), second = "Proc" + std::to_string(i % 11);
            if (i % 2) first = "UNIT" + std::to_string(i % 4);
            // Makes second parts recur in another case: entry 1 brings "proc1" and entry 12
            // "Proc1", so the stored spelling is "proc1".
            if (i % 5 == 1) second = "proc" + std::to_string(i % 11);
            std::snprintf(buf, sizeof buf, "000%d:%08X ", code ? 1 : 2,
                          static_cast<unsigned>(0x10 * (i + 1)));
            m.publics.push_back(buf + first + "." + second);
            if (code) parts.emplace_back(first, second);
        }
        std::vector<std::u16string> names = {u"M", u"U"};  // the module, the unit
        // A plain linear search serves as the model for the generator's own lookup. Widening char
        // by char is enough because the parts are ASCII.
        const auto add = [&](const std::string& part) {
            const std::u16string text(part.begin(), part.end());
            for (const auto& n : names)
                if (SameTextIgnoringCase(n, text)) return;
            names.push_back(text);
        };
        // The first part goes in before the second, entry by entry; any other order would shift
        // the expected bytes.
        for (const auto& [first, second] : parts) {
            add(first);
            add(second);
        }
        const ByteString data = Generate(m.Text(), "M.map");
        const auto header = ReadDebugHeader(data);
        ByteString expected;
        for (const auto& n : names) AppendPackedName(n, expected);
        while ((header->NamesStart + expected.size()) % 4) expected.push_back(0);
        EXPECT_EQ(ByteString(data.begin() + header->NamesStart, data.end()), expected);
        const Tables t = ReadTables(data);
        TBinDebugScanner reader(data, false);
        ASSERT_EQ(t.procs.size(), parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_TRUE(SameTextIgnoringCase(reader.NameOf(t.procs[i][1]), Utf8ToUnicode(parts[i].first)))
                << i;
            EXPECT_TRUE(SameTextIgnoringCase(reader.NameOf(t.procs[i][2]), Utf8ToUnicode(parts[i].second)))
                << i;
        }
    }
}

TEST(BinDebugGenerator, EmptyModuleNameAndNonAsciiNames) {
    MapText m;
    m.classes = {"0001:00000000 00010000H .text CODE"};
    // The literal is split before the "e" because a hex escape takes in every hex digit that
    // follows, so \xDF and "e" in one piece would be read as \xDFe.
    m.segments = {
        "0001:00000000 00000100 C=CODE S=.text G=(none) M=Gr\xF6\xDF"
        "e ALIGN=4"};
    m.publics = {
        "0001:00000010 Gr\xF6\xDF"
        "e.\x84uro"};
    m.lines = {
        "Line numbers for Gr\xF6\xDF"
        "e(Gr\xF6\xDF"
        "e.pas) segment .text",
        "    7 0001:00000010"};
    const ByteString data = Generate(m.Text(), "dir/.map");
    const auto header = ReadDebugHeader(data);
    // "dir/.map" has nothing before its extension, so the module name is empty and gets reference
    // 0.
    EXPECT_EQ(header->ModuleNameRef, 0u);
    ByteString stamped = data;
    StampChecksum(stamped);
    TBinDebugScanner reader(stamped, false);
    EXPECT_EQ(reader.StoredModuleName(), u"");
    // Windows-1252: F6 is ö, DF is ß, 84 is U+201E (no name character).
    EXPECT_EQ(reader.FindUnitName(0x10), u"Gr__e");
    std::uint32_t offset;
    // The first part, made of letters alone, comes back with an underscore for each of ö and ß,
    // while the second part keeps its U+201E. The source name below, which contains a dot, keeps
    // both letters.
    EXPECT_EQ(reader.FindProcName(0x10, offset), u"Gr__e.\u201Euro");
    EXPECT_EQ(reader.FindSourceName(0x10), u"Gr\u00F6\u00DFe.pas");
}

TEST(BinDebugGenerator, DataSizeIsAMultipleOfFour) {
    for (int n = 1; n <= 8; ++n) {
        MapText m;
        m.classes = {"0001:00000000 00010000H .text CODE"};
        // The unit and the module name both grow with n but use different letters, so they are
        // stored as two names and the end of the names section moves before padding.
        m.segments = {"0001:00000000 00000100 C=CODE S=.text G=(none) M=" + std::string(n, 'u') + " ALIGN=4"};
        const ByteString data = Generate(m.Text(), std::string(n, 'm') + ".map");
        EXPECT_EQ(data.size() % 4, 0u) << n;
        ByteString stamped = data;
        ASSERT_TRUE(StampChecksum(stamped));
        EXPECT_EQ(stamped.size(), data.size());
        EXPECT_TRUE(TBinDebugScanner(stamped, false).IsValid());
    }
}

}  // namespace
}  // namespace vorna
