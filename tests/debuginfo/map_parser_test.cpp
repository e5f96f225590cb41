// The MAP walk: which handlers are called, in which order, with which values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "debuginfo/MapParser.h"
#include "tests/support/MissingData.h"
#include "tests/support/RealMaps.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"

namespace vorna {
namespace {

std::string Word(TMapTextPos pos) { return UnicodeToUtf8(TAbstractMapParser::MapTextToString(pos, false)); }
std::string Rest(TMapTextPos pos) { return UnicodeToUtf8(TAbstractMapParser::MapTextToString(pos, true)); }
std::string Loc(TMapLocation l) {
    char text[32];
    std::snprintf(text, sizeof text, "%04X:%08X", l.SegNumber, l.SegOffset);
    return text;
}
std::string Hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// Writes every handler call as one line of text.
class Recorder : public TAbstractMapParser {
public:
    explicit Recorder(std::string_view text) : TAbstractMapParser(TMapTextBytes{text}, 0) { ReadMapText(); }
    Recorder(const std::string& path, std::uint32_t base) : TAbstractMapParser(path, base) { ReadMapText(); }
    std::vector<std::string> calls;

    // Only the calls whose text starts with the given kind.
    std::vector<std::string> Of(std::string_view kind) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(kind, 0) == 0) out.push_back(c);
        return out;
    }

protected:
    // Holds the text without walking it: for a derived recorder, which walks
    // it once its own handlers are in place.
    struct Unwalked {};
    Recorder(std::string_view text, Unwalked) : TAbstractMapParser(TMapTextBytes{text}, 0) {}

    void HandleClassEntry(TMapLocation l, std::uint32_t length, TMapTextPos section,
                          TMapTextPos cls) override {
        calls.push_back("class " + Loc(l) + " " + Hex(length) + " " + Word(section) + " " + Word(cls));
    }
    void HandleSegmentEntry(TMapLocation l, std::uint32_t length, TMapTextPos cls,
                            TMapTextPos unit) override {
        calls.push_back("seg " + Loc(l) + " " + Hex(length) + " " + Word(cls) + " " + Word(unit));
    }
    void HandlePublicByName(TMapLocation l, TMapTextPos name) override {
        calls.push_back("name " + Loc(l) + " " + Rest(name));
    }
    void HandlePublicByValue(TMapLocation l, TMapTextPos name) override {
        calls.push_back("value " + Loc(l) + " " + Rest(name));
    }
    void HandleLineUnit(TMapTextPos unit, TMapTextPos file) override {
        EXPECT_EQ(unit, CurrentUnitPos());
        EXPECT_EQ(file, CurrentFilePos());
        calls.push_back("unit " + Word(unit) + " " + (file ? "[" + Word(file) + "]" : "-"));
    }
    void HandleLineNumber(std::int32_t lineNo, TMapLocation l) override {
        calls.push_back("line " + std::to_string(lineNo) + " " + Loc(l));
    }
};

std::string DataFile(const char* name) {
    return testing::ReadFile(std::filesystem::path(VORNA_SOURCE_DIR) / "tests/debuginfo/data" / name);
}

const std::string kClassHead = " Start         Length     Name                   Class\r\n";
const std::string kSegHead = "\r\nDetailed map of segments\r\n\r\n";
const std::string kByName = "\r\n  Address             Publics by Name\r\n\r\n";
const std::string kByValue = "\r\n  Address             Publics by Value\r\n\r\n";

// A MAP text with every header, so each section can be tried alone.
std::string Map(const std::string& classes, const std::string& segments, const std::string& byName,
                const std::string& byValue, const std::string& rest = "") {
    return kClassHead + classes + kSegHead + segments + kByName + byName + kByValue + byValue + rest;
}

TEST(MapParser, WalksEverySectionOfAModernMapInOrder) {
    Recorder r(DataFile("modern_layout.map"));
    const std::vector<std::string> expected = {
        "class 0001:00401000 2000 .text CODE",
        "class 0002:00403000 100 .itext ICODE",
        "class 0003:00404000 200 .data DATA",
        "class 0004:00405000 100 .bss BSS",
        "class 0005:00000000 10 .tls TLS",
        "seg 0001:00000000 1000 CODE System",
        "seg 0001:00001000 800 CODE Tools.Strings",
        "seg 0001:00001800 800 CODE Unit1",
        "seg 0002:00000000 40 ICODE System",
        "seg 0002:00000040 20 ICODE Unit1",
        "seg 0003:00000000 200 DATA Unit1",
        "seg 0004:00000000 100 BSS System",
        "seg 0005:00000000 10 TLS System",
        "name 0001:00000000 System..TObject",
        "name 0001:00000010 System.Move",
        "name 0001:00000010 System.MoveFast",
        "name 0005:00000004 System.ThreadVar",
        "name 0004:00000000 System.$life",
        "name 0001:00001000 Tools.Strings.Trim",
        "name 0001:00001800 Unit1.TForm1.Button1Click",
        "name 0001:00001900 Unit1.TForm1.FormCreate",
        "name 0003:00000010 Unit1.Form1",
        "name 0002:00000040 Unit1.Unit1",
        "value 0001:00000000 System..TObject",
        "value 0001:00000010 System.Move",
        "value 0001:00000010 System.MoveFast",
        "value 0001:00001000 Tools.Strings.Trim",
        "value 0001:00001800 Unit1.TForm1.Button1Click",
        "value 0001:00001900 Unit1.TForm1.FormCreate",
        "value 0002:00000040 Unit1.Unit1",
        "value 0003:00000010 Unit1.Form1",
        "value 0004:00000000 System.$life",
        "value 0005:00000004 System.ThreadVar",
        "unit System [System.pas]",
        "line 10 0001:00000000",
        "line 11 0001:00000004",
        "line 12 0001:00000010",
        "unit Tools.Strings [Tools.Strings.pas]",
        "line 12 0001:00001000",
        "line 13 0001:00001004",
        "line 14 0001:00001010",
        "unit Unit1 [C:\\Work\\My App\\Unit1.pas]",
        "line 30 0001:00001800",
        "line 31 0001:00001808",
        "line 35 0001:00001900",
        "line 36 0001:00001910",
        "line 37 0001:00001920",
        "unit Unit1 [C:\\Work\\My App\\Unit1.pas]",
        "line 50 0002:00000040",
        "line 51 0002:00000048",
    };
    EXPECT_EQ(r.calls, expected);
}

TEST(MapParser, ClassicLayoutWithLfLineEnds) {
    Recorder r(DataFile("classic_layout.map"));
    EXPECT_EQ(r.Of("class").size(), 3u);
    EXPECT_EQ(r.Of("seg").size(), 4u);
    EXPECT_EQ(r.Of("value"), (std::vector<std::string>{"value 0001:00000000 System.@HandleFinally",
                                                       "value 0001:00000800 TForm1.Button1Click",
                                                       "value 0002:00000120 Unit1.Form1"}));
    EXPECT_EQ(r.Of("unit"), (std::vector<std::string>{"unit Unit1 [Unit1.pas]",
                                                      "unit Project1 [C:\\Projects\\Project1.dpr]"}));
    EXPECT_EQ(r.Of("line").size(), 5u);
}

// A header is a line holding the four words, each first occurring after the
// previous one's first occurrence; case matters, words may sit inside others.
TEST(MapParser, HeaderRecognition) {
    struct Row {
        const char* header;
        bool isHeader;
    };
    const Row rows[] = {
        {" Start         Length     Name                   Class", true},
        {"StartLengthNameClass", true},
        {"xx Start of Length, Name and Class yy", true},
        {"Class Start Length Name", false},
        {" Start Length Class Name", false},
        {" Start Length Name", false},
        {" start length name class", false},
        // First occurrences decide: "Name" first occurs before "Length" here.
        {" Start Name Length Name Class", false},
        {"ReStart Lengths Names Classes", true},
    };
    for (const Row& row : rows) {
        Recorder r(std::string(row.header) + "\r\n 0001:00401000 00000010H .text CODE\r\n");
        EXPECT_EQ(r.Of("class").size(), row.isHeader ? 1u : 0u) << row.header;
    }
}

TEST(MapParser, NumberForms) {
    struct Row {
        const char* entry;
        const char* expected;
    };
    const Row rows[] = {
        {" 0001:00401000 000084C1CH .text CODE", "class 0001:00401000 84C1C .text CODE"},
        {" 0001:00401000 000084C1C .text CODE", "class 0001:00401000 84C1C .text CODE"},
        {" 0001:00401000 000084c1ch .text CODE", "class 0001:00401000 84C1C .text CODE"},
        // Without a colon the offset is 0.
        {" 0001 10 .text CODE", "class 0001:00000000 10 .text CODE"},
        // The segment keeps its low 16 bits; values wrap at 32 bits.
        {" 12345:1FFFFFFFF 123456789 .text CODE", "class 2345:FFFFFFFF 23456789 .text CODE"},
        // A missing length reads as 0 and the next word becomes the section.
        {" 0001:00000010 .text CODE", "class 0001:00000010 0 .text CODE"},
        // Missing words are empty tokens.
        {" 0001:00000010 20", "class 0001:00000010 20  "},
    };
    for (const Row& row : rows) {
        Recorder r(kClassHead + row.entry + "\r\n");
        EXPECT_EQ(r.calls, std::vector<std::string>{row.expected}) << row.entry;
    }
}

TEST(MapParser, ALineNotStartingWithADigitEndsTheSection) {
    Recorder r(kClassHead + " 0001:00401000 10H .text CODE\r\n" + " x0002:00000000 10H .data DATA\r\n" +
               " 0003:00000000 10H .bss BSS\r\n" + kSegHead + " 0001:00000000 00000010 C=CODE M=System\r\n");
    EXPECT_EQ(r.Of("class").size(), 1u);
    // The next header is searched from the line that ended the section.
    EXPECT_EQ(r.Of("seg"), std::vector<std::string>{"seg 0001:00000000 10 CODE System"});
}

TEST(MapParser, AnEmptySectionLeavesTheNextHeaderFindable) {
    Recorder r(kClassHead + kSegHead + " 0001:00000000 00000010 C=CODE M=System\r\n");
    EXPECT_TRUE(r.Of("class").empty());
    EXPECT_EQ(r.Of("seg").size(), 1u);
}

TEST(MapParser, AMissingHeaderConsumesTheRestOfTheText) {
    // Without the detailed-map header, nothing after the class list is read.
    Recorder r(kClassHead + " 0001:00401000 10H .text CODE\r\n" + kByName + " 0001:00000000 System.Foo\r\n" +
               kByValue + " 0001:00000000 System.Foo\r\n" +
               "Line numbers for A(A.pas)\r\n 1 0001:00000004\r\n");
    EXPECT_EQ(r.calls, std::vector<std::string>{"class 0001:00401000 10 .text CODE"});
}

TEST(MapParser, SegmentParametersAreReadInOrderAcrossLines) {
    Recorder r(kClassHead + kSegHead +
               " 0001:00000000 00000010 S=.text M=Early C=CODE G=(none) M=System ACBP=A9\r\n" +
               " 0001:00000010 00000020 C=CODE S=.text\r\n" +  // no M=: the search goes on
               " 0001:00000030 00000030 C=CODE M=Later\r\n" +
               " 0001:00000040 00000040 c=code m=lower C=ICODE M=Upper\r\n");
    EXPECT_EQ(r.Of("seg"),
              (std::vector<std::string>{"seg 0001:00000000 10 CODE System", "seg 0001:00000010 20 CODE Later",
                                        "seg 0001:00000040 40 ICODE Upper"}));
}

TEST(MapParser, SegmentParameterSearchStopsAtTheEnd) {
    for (const char* tail : {" 0001:00000000 00000010 C=CODE S=.text", " 0001:00000000 10 C",
                             " 0001:00000000 10 C=", " 0001:00000000 10 C=CODE M", " 0001:0"}) {
        Recorder r(kClassHead + kSegHead + tail);
        ASSERT_EQ(r.calls.size(), 1u) << tail;
        EXPECT_EQ(r.calls[0].substr(0, 8), "seg 0001") << tail;
    }
}

TEST(MapParser, LineBlocks) {
    // Several pairs per line, blank lines between them, and a head without
    // pairs that still reports one pair read from the bytes after it.
    Recorder r(Map("", "", "", " 0001:00000000 System.Foo\r\n\r\n") +
               "Line numbers for A.B(A.B.pas) segment .text\r\n\r\n" +
               "    1 0001:00000004     2 0001:00000008\r\n\r\n    3 0001:0000000C\r\n" +
               "Line numbers for C(C.pas) segment .text\r\n" +
               "Line numbers for D(D.pas) segment .text\r\n\r\n  4294967297 0002\r\n");
    EXPECT_EQ(r.Of("unit"),
              (std::vector<std::string>{"unit A.B [A.B.pas]", "unit C [C.pas]", "unit D [D.pas]"}));
    EXPECT_EQ(r.Of("line"), (std::vector<std::string>{"line 1 0001:00000004", "line 2 0001:00000008",
                                                      "line 3 0001:0000000C",
                                                      // "Line" is read as hexadecimal: no digit, segment 0
                                                      "line 0 0000:00000000", "line 1 0002:00000000"}));
}

// The Recorder, with the line pairs taken in runs: each run is written as
// "run N" before its pairs.
class RunRecorder : public Recorder {
public:
    explicit RunRecorder(std::string_view text) : Recorder(text, Unwalked{}) { ReadMapText(); }

protected:
    void HandleLineNumbers(std::span<const TMapLinePair> pairs) override {
        calls.push_back("run " + std::to_string(pairs.size()));
        Recorder::HandleLineNumbers(pairs);
    }
};

TEST(MapParser, LinePairsComeInRunsOfTheirBlockInTextOrder) {
    // 600 pairs in the linker's columns, then a block of 2: every pair once,
    // in order, and each block's runs before the next head.
    std::string text = Map("", "", "", " 0001:00000000 System.Foo\r\n\r\n") +
                       "Line numbers for A(A.pas) segment .text\r\n\r\n";
    std::vector<std::string> expected = {"unit A [A.pas]"};
    for (int i = 0; i < 600; ++i) {
        char pair[32];
        std::snprintf(pair, sizeof pair, "%6d 0001:%08X", i + 1, 4 * (i + 1));
        text += (i % 4 == 0 ? "" : " ") + std::string(pair) + (i % 4 == 3 ? "\r\n" : "");
        if (i % 256 == 0) expected.push_back("run " + std::to_string(std::min(256, 600 - i)));
        expected.push_back("line " + std::to_string(i + 1) + " " + Loc(TMapLocation{1, 4u * (i + 1)}));
    }
    text +=
        "\r\n\r\nLine numbers for B(B.pas) segment .text\r\n\r\n     7 0001:00000010     8 0001:00000014\r\n";
    for (const char* call : {"unit B [B.pas]", "run 2", "line 7 0001:00000010", "line 8 0001:00000014"})
        expected.push_back(call);
    const RunRecorder r(text);
    std::vector<std::string> lines;
    for (const auto& c : r.calls)
        if (c.rfind("unit", 0) == 0 || c.rfind("run", 0) == 0 || c.rfind("line", 0) == 0) lines.push_back(c);
    EXPECT_EQ(lines, expected);
}

TEST(MapParser, PublicLocationForms) {
    // A public's address in the linker's form and its near misses, each
    // before more publics and as the last line of the text.
    struct Row {
        const char* line;
        const char* expected;
    };
    const Row rows[] = {
        {" 0001:00B86C28       App.Foo", "value 0001:00B86C28 App.Foo"},
        {" 0001:00b86c28       App.Foo", "value 0001:00B86C28 App.Foo"},
        {" 0001:00B86C28H      App.Foo", "value 0001:00B86C28 App.Foo"},
        {" 0001:00B86C281      App.Foo", "value 0001:0B86C281 App.Foo"},
        {" 0001:0B86C28 App.Foo", "value 0001:00B86C28 App.Foo"},
        {" 001:00B86C28 App.Foo", "value 0001:00B86C28 App.Foo"},
        {" 0001 00B86C28 App.Foo", "value 0001:00000000 00B86C28 App.Foo"},
        {" 0001:00B86C28App.Foo", "value 0001:0B86C28A pp.Foo"},  // "A" is a ninth digit
        {" 0002:00000010\tApp.Foo", "value 0002:00000010 App.Foo"},
    };
    const std::string more = " 0003:00000020       App.Bar\r\n";
    for (const Row& row : rows) {
        EXPECT_EQ(Recorder(Map("", "", "", std::string(row.line))).Of("value"),
                  std::vector<std::string>{row.expected})
            << row.line;
        EXPECT_EQ(Recorder(Map("", "", "", row.line + std::string("\r\n") + more)).Of("value"),
                  (std::vector<std::string>{row.expected, "value 0003:00000020 App.Bar"}))
            << row.line;
    }
}

TEST(MapParser, LinePairForms) {
    // Each pair alone in a block: as the last bytes of the text, and followed
    // by another pair and another block (where pairs are read a word at a
    // time when they have the linker's shape).  The next pair's segment
    // differs, so a segment kept from one pair never passes to the next.
    struct Row {
        std::string pair;
        std::vector<std::string> expected;
        bool endsTheBlocks;  // the walk stops in the pair
    };
    const Row rows[] = {
        {"   209 0001:00002B80", {"line 209 0001:00002B80"}, false},
        {"   209 0001:00002b80", {"line 209 0001:00002B80"}, false},
        {"   209 000a:0000ABCD", {"line 209 000A:0000ABCD"}, false},
        {"   209 0001:00002B80H", {"line 209 0001:00002B80"}, false},
        {"   209 0001:00002B80h", {"line 209 0001:00002B80"}, false},
        {"   209 0001:00002B801", {"line 209 0001:0002B801"}, false},  // a ninth digit shifts in
        {"   209 0001:0002B80", {"line 209 0001:00002B80"}, false},
        {"   209 001:00002B80", {"line 209 0001:00002B80"}, false},
        {"   209 00001:00002B80", {"line 209 0001:00002B80"}, false},
        {"   209  0001:00002B80", {"line 209 0001:00002B80"}, false},
        {"   209\t0001:00002B80", {"line 209 0001:00002B80"}, false},
        {"   209 0001:", {"line 209 0001:00000000"}, false},
        // Without the colon the offset is a pair of its own: 2, segment B80.
        {"   209 0001 00002B80", {"line 209 0001:00000000", "line 2 0B80:00000000"}, false},
        // "G80" begins no pair and no block.
        {"   209 0001:00002G80", {"line 209 0001:00000002"}, true},
        {"1234567 0001:00000010", {"line 1234567 0001:00000010"}, false},
        {"12345678 0001:00000010", {"line 12345678 0001:00000010"}, false},
        {"4294967297 0001:00000010", {"line 1 0001:00000010"}, false},  // wraps at 32 bits
        {"0000209 0001:00000010", {"line 209 0001:00000010"}, false},
        // The byte after the offset ends the block when it is no blank.
        {"   209 0001:00002B80;", {"line 209 0001:00002B80"}, true},
        // Pairs on one line, in the linker's columns or not.
        {"   209 0001:00002B80    210 0001:00002B84",
         {"line 209 0001:00002B80", "line 210 0001:00002B84"},
         false},
        {"   209 0001:00002B80 1234567 0001:00002B84",
         {"line 209 0001:00002B80", "line 1234567 0001:00002B84"},
         false},
        {"   209 0001:00002B80\t   210 0001:00002B84",
         {"line 209 0001:00002B80", "line 210 0001:00002B84"},
         false},
        {"   209 0001:00002B80    210 0002:00002B84",
         {"line 209 0001:00002B80", "line 210 0002:00002B84"},
         false},
        // Zero bytes are no digits, wherever they stand.
        {std::string("   209 \0\0\0\0:00000010", 20), {"line 209 0000:00000000"}, true},
    };
    const std::string head = Map("", "", "", "") + "Line numbers for A(A.pas) segment .text\r\n\r\n";
    const std::string more =
        "     7 0003:00000020\r\n\r\nLine numbers for B(B.pas) segment .text\r\n\r\n     8 0004:00000030\r\n";
    for (const Row& row : rows) {
        EXPECT_EQ(Recorder(head + row.pair).Of("line"), row.expected) << row.pair;
        std::vector<std::string> expected = row.expected;
        if (!row.endsTheBlocks) {
            expected.push_back("line 7 0003:00000020");
            expected.push_back("line 8 0004:00000030");
        }
        EXPECT_EQ(Recorder(head + row.pair + "\r\n" + more).Of("line"), expected) << row.pair;
    }
}

TEST(MapParser, LineBlocksMustFollowWithoutOtherText) {
    Recorder r(Map("", "", "", " 0001:00000000 System.Foo\r\n\r\nBound resource files\r\n") +
               "Line numbers for A(A.pas) segment .text\r\n 1 0001:00000004\r\n");
    EXPECT_TRUE(r.Of("unit").empty());
    // A walk ended by other text does not resume at a later block either.
    Recorder s(Map("", "", "", "") +
               "Line numbers for A(A.pas)\r\n 1 0001:4\r\nline numbers for B(B.pas)\r\n" +
               "Line numbers for C(C.pas)\r\n 2 0001:8\r\n");
    EXPECT_EQ(s.Of("unit"), std::vector<std::string>{"unit A [A.pas]"});
}

TEST(MapParser, LineHeadFilePositionSearchIsNotBoundByTheLine) {
    Recorder r(Map("", "", "", "") + "Line numbers for A segment .text\r\n 1 0001:4 (x\r\n");
    EXPECT_EQ(r.Of("unit"), std::vector<std::string>{"unit A [x]"});
    // Without any '(' up to the end there is no file position.
    Recorder s(Map("", "", "", "") + "Line numbers for A segment .text\r\n 1 0001:4\r\n" +
               "Line numbers for B\r\n 2 0001:8");
    EXPECT_EQ(s.Of("unit"), (std::vector<std::string>{"unit A -", "unit B -"}));
    EXPECT_EQ(s.Of("line").size(), 2u);
}

TEST(MapParser, MapTextToStringForms) {
    const std::string text =
        "(System.pas) segment .text\r\n"
        "Name  with spaces(x) tail\r\n"
        "(unclosed\r\n"
        "(C:\\Program Files (x86)\\P.dpr) segment\r\n"
        "(a (b\r\n"
        "word\tnext\nword2";
    Recorder r(text);  // holds a copy; positions point into it
    const char* base = r.TextStart();
    auto at = [&](std::string_view what) { return TMapTextPos{base + text.find(what)}; };
    struct Row {
        TMapTextPos pos;
        bool toLineEnd;
        const char* expected;
    };
    const Row rows[] = {
        {at("(System"), false, "System.pas"},
        {at("(System"), true, "System.pas"},
        {at("System"), false, "System.pas)"},  // not at '(': ')' is no stop
        {at("segment"), false, "segment"},
        {at("segment"), true, "segment .text"},
        {at("Name"), false, "Name"},
        {at("Name"), true, "Name  with spaces"},
        {at("(unclosed"), false, "unclosed"},
        // Parentheses inside a file name: the name ends at the ')' that
        // closes the opening one, or at the line end.
        {at("(C:"), false, "C:\\Program Files (x86)\\P.dpr"},
        {at("(a (b"), false, "a (b"},
        {at("word\t"), false, "word"},
        {at("word\t"), true, "word\tnext"},
        {at("word2"), false, "word2"},  // ended by the end of the text
        {at("word2"), true, "word2"},
        {TMapTextPos{base + text.size()}, false, ""},
        {TMapTextPos{}, true, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(UnicodeToUtf8(TAbstractMapParser::MapTextToString(row.pos, row.toLineEnd)), row.expected);
}

TEST(MapParser, NamesAreDecodedFromWindows1252) {
    Recorder r(Map("", "", "", " 0001:00000010 Unit\xE9.Caf\x80\r\n"));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], "value 0001:00000010 Unit\xC3\xA9.Caf\xE2\x82\xAC");
}

TEST(MapParser, ZeroBytesAndLoneCarriageReturns) {
    // CR alone ends a line.
    Recorder r(std::string(" Start Length Name Class\r 0001:00401000 10H .text CODE\r") +
               " 0002:00402000 10H .data DATA\r");
    EXPECT_EQ(r.Of("class").size(), 2u);
    // A zero byte ends the line a header is looked for in, but is neither a
    // line end nor white space: the section then starts on it and is empty.
    Recorder z(std::string(" Start Length Name Class") + '\0' + "\r\n 0001:00401000 10H .text CODE\r\n" +
               kSegHead + " 0001:00000000 10 C=CODE M=System\r\n");
    EXPECT_TRUE(z.Of("class").empty());
    EXPECT_EQ(z.Of("seg").size(), 1u);
}

// Every reader stops at the end of the text: cutting a complete MAP text at
// any byte never reads past the cut (the sanitizer builds check this), and a
// cut that only drops the final line break changes nothing.
TEST(MapParser, EveryPrefixOfAMapIsWalkedSafely) {
    for (const char* file : {"modern_layout.map", "classic_layout.map"}) {
        const std::string text = DataFile(file);
        ASSERT_FALSE(text.empty());
        const Recorder whole(text);
        std::size_t previous = 0;
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            Recorder part(std::string_view(text).substr(0, cut));
            EXPECT_GE(part.calls.size() + 1, previous) << file << " cut at " << cut;
            previous = part.calls.size();
        }
        std::string trimmed = text;
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
        EXPECT_EQ(Recorder(trimmed).calls, whole.calls) << file;
    }
}

TEST(MapParser, GarbageIsWalkedWithoutFailing) {
    std::uint64_t state = 12345;
    const std::string alphabet = "0123456789ABCDEFHh:=( )\r\n\tCMLine numbersfor.StartLengthNameClass";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const std::size_t length = round * 7 % 400;
        for (std::size_t i = 0; i < length; ++i) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            text += alphabet[(state >> 33) % alphabet.size()];
        }
        // Put the headers in front so the garbage reaches every section.
        Recorder r(kClassHead + text + kSegHead + text + kByName + text + kByValue + text +
                   "Line numbers for " + text);
        SUCCEED();
    }
}

class MapParserFiles : public ::testing::Test {
protected:
    testing::TempDir dir_{"vorna-map-parser"};
};

TEST_F(MapParserFiles, AFileIsWalkedLikeTheSameBytesInMemory) {
    const std::string text = DataFile("modern_layout.map");
    Recorder fromFile(dir_.Write("a.map", text), 0);
    EXPECT_TRUE(fromFile.HasText());
    EXPECT_EQ(fromFile.TextLength(), text.size());
    EXPECT_EQ(fromFile.calls, Recorder(text).calls);
}

TEST_F(MapParserFiles, NoFileOrADirectoryHoldsNoText) {
    for (const std::string& path : {dir_ / "missing.map", dir_.path(), std::string()}) {
        Recorder r(path, 0x400000);
        EXPECT_FALSE(r.HasText()) << path;
        EXPECT_TRUE(r.calls.empty()) << path;
        EXPECT_EQ(r.ModuleBase(), 0x400000u);
    }
}

TEST_F(MapParserFiles, AnEmptyFileCannotBeMapped) {
    const std::string path = dir_.Write("empty.map", "");
    try {
        Recorder r(path, 0);
        FAIL() << "an empty MAP file was held";
    } catch (const EFileMappingError& e) {
        EXPECT_STREQ(e.ClassName(), "EFileMappingError");
        EXPECT_EQ(e.Message(), "Failed to create FileMapping");
    }
}

TEST_F(MapParserFiles, AFileThatCannotBeOpenedRaisesTheSystemError) {
    const std::string path = dir_ / "unopenable.map";
    const testing::UnopenableFile held(path);
    try {
        Recorder r(path, 0);
        ADD_FAILURE() << "an unopenable file was held as MAP text";
    } catch (const EOSError& e) {
        EXPECT_STREQ(e.ClassName(), "EOSError");
        const std::string code = std::to_string(testing::UnopenableFile::kOpenError);
        EXPECT_NE(e.Message().find("Code : " + code + "."), std::string::npos) << e.Message();
    }
}

TEST(MapParserRealFiles, EveryRealMapWalksToItsLastLineBlock) {
    const auto maps = testing::RealMapFiles();
    if (!maps) VORNA_MISSING_DATA() << "real MAP files not found under " << testing::RealMapFolder();
    for (const auto& map : *maps) {
        Recorder r(map.string(), 0);
        // Counted independently: heads, and pairs as "digits seg:offset" tokens.
        const auto blocks = testing::CountLineBlocks(testing::ReadFile(map));
        EXPECT_GT(r.Of("class").size(), 2u) << map;
        EXPECT_GT(r.Of("seg").size(), 50u) << map;
        EXPECT_EQ(r.Of("name").size(), r.Of("value").size()) << map;
        EXPECT_EQ(r.Of("unit").size(), blocks.heads) << map;
        EXPECT_EQ(r.Of("line").size(), blocks.pairs) << map;
        for (const auto& unit : r.Of("unit")) EXPECT_EQ(unit.find(" -"), std::string::npos) << unit;
    }
    EXPECT_GT(maps->size(), 0u);
}

}  // namespace
}  // namespace vorna
