// vornainfo's text layer: addresses as written, words of a log that are
// addresses, the command line, and JSON strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornainfo/AddressText.h"
#include "vornainfo/CommandLine.h"
#include "vornainfo/JsonText.h"

namespace vorna {
namespace {

// Checks the text side of vornainfo against tables of inputs and expected results: hexadecimal
// addresses are parsed and printed, address words are picked out of log lines, argument lists
// become options or an error, and strings and values become JSON. The address and command line
// parsers report failure in an ok flag with an error text, and the tests look for a piece of that
// text, so the wording around it may change. The tests share no state; each calls the functions on
// input of its own.
struct AddressRow {
    const char* text;
    bool ok;
    std::uint64_t value;
    const char* errorPart;  // a piece of the error message when !ok
};

// The limit is on the value, not the number of digits: 21 digits that are mostly leading zeros
// give 1, while 10000000000000000 is 2^64, one more than 64 bits hold. A prefix and the h suffix
// exclude each other. Blanks are not trimmed, and the error names the offending character, or its
// byte value when it is a control or non-ASCII byte.
TEST(InfoAddress, ParsesTheUsualFormsAndRefusesTheRest) {
    const AddressRow rows[] = {
        {"0048D7E4", true, 0x0048D7E4, ""},
        {"48d7e4", true, 0x0048D7E4, ""},
        {"0x0048D7E4", true, 0x0048D7E4, ""},
        {"0X48d7E4", true, 0x0048D7E4, ""},
        {"$0048D7E4", true, 0x0048D7E4, ""},
        {"0048D7E4h", true, 0x0048D7E4, ""},
        {"48D7E4H", true, 0x0048D7E4, ""},
        {"0", true, 0, ""},
        {"FFFFFFFF", true, 0xFFFFFFFF, ""},
        {"0x00000000FFFFFFFF", true, 0xFFFFFFFF, ""},  // leading zeros do not count
        {"0BEh", true, 0xBE, ""},
        {"", false, 0, "empty"},
        {"0x", false, 0, "no hexadecimal digits after 0x"},
        {"$", false, 0, "no hexadecimal digits after $"},
        {"h", false, 0, "no hexadecimal digits after h"},
        {"0x12h", false, 0, "both"},
        {"$12h", false, 0, "both"},
        {"100000000", true, 0x100000000, ""},  // wider than 32 bits: PE32+ modules take it
        {"0x0000000140001634", true, 0x140001634, ""},
        {"FFFFFFFFFFFFFFFF", true, 0xFFFFFFFFFFFFFFFF, ""},
        {"0x000000000000000000001", true, 1, ""},
        {"10000000000000000", false, 0, "64 bits"},
        {"0x1FFFFFFFFFFFFFFFF", false, 0, "64 bits"},
        {"12G4", false, 0, "'G'"},
        {"-1234", false, 0, "'-'"},
        {" 1234", false, 0, "' '"},
        {"1234 ", false, 0, "' '"},
        {"0x0x12", false, 0, "'x'"},
        {"$$12", false, 0, "'$'"},
        {"12\x01", false, 0, "byte 0x01"},
        {"12\xC3\xA9", false, 0, "byte 0xC3"},
    };
    for (const AddressRow& row : rows) {
        SCOPED_TRACE(row.text);
        AddressParse parsed = ParseAddress(row.text);
        EXPECT_EQ(parsed.ok, row.ok);
        // The 0 in the value column of a refused row is filler and is not compared.
        if (row.ok) {
            EXPECT_EQ(parsed.value, row.value);
        } else {
            EXPECT_NE(parsed.error.find(row.errorPart), std::string::npos) << parsed.error;
        }
    }
}

// Addresses are padded to 8 digits, or to 16 when the second argument asks for it or the value
// needs more than 32 bits: 0x140001634 has nine digits and widens unasked. Offsets get no padding.
TEST(InfoAddress, FormatsFixedWidthAddressesAndShortOffsets) {
    EXPECT_EQ(FormatAddress(0x48D7E4), "0x0048D7E4");
    EXPECT_EQ(FormatAddress(0xFFFFFFFF), "0xFFFFFFFF");
    EXPECT_EQ(FormatAddress(0x48D7E4, true), "0x000000000048D7E4");
    EXPECT_EQ(FormatAddress(0x140001634), "0x0000000140001634");
    EXPECT_EQ(FormatOffset(0), "0x0");
    EXPECT_EQ(FormatOffset(0x1A), "0x1A");
    // Printed addresses read back as themselves.
    for (std::uint32_t v : {0u, 1u, 0x401000u, 0xFFFFFFFFu}) {
        // Ties the two directions together: a change to the prefix or padding that ParseAddress
        // does not accept fails here.
        EXPECT_EQ(ParseAddress(FormatAddress(v)).value, v);
        EXPECT_EQ(ParseAddress(FormatOffset(v)).value, v);
    }
}

// A byte outside ASCII ends a word just as blanks and punctuation do, which is why "caf" is found
// before the two bytes of the accented letter. A word too large for 64 bits is passed over without
// an error.
TEST(InfoAddress, FindsAddressWordsInALogLine) {
    struct Row {
        const char* line;
        std::vector<std::pair<std::string, std::uint64_t>> expected;
    };
    const Row rows[] = {
        {"Access violation at address 0048D7F0 in module 'Project1.exe'. Read of address 00000000",
         {{"0048D7F0", 0x48D7F0}, {"00000000", 0}}},
        {"[0x00401234] $0040ABCD,0040FFFFh;",
         {{"0x00401234", 0x401234}, {"$0040ABCD", 0x40ABCD}, {"0040FFFFh", 0x40FFFF}}},
        {"", {}},
        {"  ..  ::  ", {}},
        {"Exception EAccessViolation", {}},
        {"caf\xC3\xA9 beef\r", {{"caf", 0xCAF}, {"beef", 0xBEEF}}},
        {"123456789 0x1FFFFFFFF", {{"123456789", 0x123456789}, {"0x1FFFFFFFF", 0x1FFFFFFFF}}},
        {"0x10000000000000000 12345678901234567", {}},  // too large for 64 bits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<AddressToken> tokens = FindAddressTokens(row.line);
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const AddressToken& t : tokens) {
            got.emplace_back(std::string(t.text), t.value);
            // The offset counts bytes, not characters, so that the word can be cut from the line
            // again: "beef" after the accented word starts at byte 6, because the accented letter
            // takes two.
            EXPECT_EQ(std::string_view(row.line).substr(t.offset, t.text.size()), t.text);
        }
        // Compares the number of words, their order, their text as written and their values; a row
        // with an empty list demands that nothing is found.
        EXPECT_EQ(got, row.expected);
    }
}

TEST(InfoAddress, RefusesTheWordAddressButNotTheHexWordAdd) {
    // "address" has letters beyond F, so it is not taken; "add" is valid hex.
    std::vector<AddressToken> tokens = FindAddressTokens("add address");
    // Stops the test on a wrong count, since tokens[0] must not be read from an empty vector.
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].text, "add");
}

// Takes the list by value so that tests can pass braces directly. The list holds no program name;
// its first element is already an option or the module.
CommandLineParse Parse(std::vector<std::string> args) { return ParseInfoCommandLine(args); }

// Outside dump mode the first word that is not an option is the module and the later ones are
// addresses, wherever the options stand.
TEST(InfoCommandLine, ReadsModuleAddressesAndOptionsInAnyOrder) {
    CommandLineParse p = Parse({"--json", "m.exe", "0x401000", "--rva", "$10h"});
    // "$10h" has both markers and is refused; the rest is fine without it.
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("'$10h' is not a hexadecimal address"), std::string::npos) << p.error;

    p = Parse({"--json", "m.exe", "0x401000", "--rva", "10h"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.json);
    EXPECT_TRUE(p.options.rva);
    EXPECT_FALSE(p.options.fromStdin);
    EXPECT_EQ(p.options.modulePath, "m.exe");
    ASSERT_EQ(p.options.addresses.size(), 2u);
    EXPECT_EQ(p.options.addresses[0].value, 0x401000u);
    // The address keeps its spelling, suffix included, beside the parsed value.
    EXPECT_EQ(p.options.addresses[1].text, "10h");
    EXPECT_EQ(p.options.addresses[1].value, 0x10u);

    p = Parse({"m.exe"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.options.addresses.empty());
    EXPECT_FALSE(p.options.json || p.options.rva || p.options.fromStdin || p.options.noCache);

    p = Parse({"m.exe", "-"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.options.fromStdin);

    // The "--" ends the options, which lets a module name start with a dash.
    p = Parse({"--", "-odd-name.exe", "0x10"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.modulePath, "-odd-name.exe");
    ASSERT_EQ(p.options.addresses.size(), 1u);

    // After "--" an option is an address like any other word, and not a valid one.
    p = Parse({"--", "m.exe", "--rva"});
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("'--rva' is not a hexadecimal address"), std::string::npos) << p.error;
}

// An empty module name gets a different message from a missing one. A second "-" counts as mixing,
// just like "-" beside an address.
TEST(InfoCommandLine, RefusesWhatItCannotDo) {
    struct Row {
        std::vector<std::string> args;
        const char* errorPart;
    };
    const Row rows[] = {
        {{}, "no module"},
        {{"--json"}, "no module"},
        {{""}, "empty"},
        {{"m.exe", "--verbose"}, "unknown option '--verbose'"},
        {{"m.exe", "-", "0x401000"}, "cannot be mixed"},
        {{"m.exe", "-", "-"}, "cannot be mixed"},
        {{"m.exe", "0x401000", "zz"}, "'zz' is not a hexadecimal address"},
        {{"m.exe", "--base"}, "--base needs the module's load address"},
        {{"m.exe", "--base", "zz"}, "'zz' is not a hexadecimal load address"},
        {{"m.exe", "--base", "1", "--base", "2"}, "--base given twice"},
        {{"--rva", "--base", "10000000", "m.exe"}, "cannot be used together"},
        {{"m.exe", "--all-threads"}, "--all-threads needs --dump"},
        {{"--dump"}, "--dump needs the dump file"},
        {{"--dump", "a.dmp", "--dump", "b.dmp"}, "--dump given twice"},
        {{"--dump", "a.dmp", "--rva", "m.exe"}, "--rva cannot be used with --dump"},
        {{"--dump", "a.dmp", "--base", "400000", "m.exe"}, "--base cannot be used with --dump"},
        {{"--dump", "a.dmp", "m.exe", "-"}, "cannot be used with --dump"},
    };
    for (const Row& row : rows) {
        CommandLineParse p = Parse(row.args);
        EXPECT_FALSE(p.ok);
        EXPECT_NE(p.error.find(row.errorPart), std::string::npos) << p.error;
    }
}

// With --dump the bare words are all modules, kept in the order given, and none is read as an
// address. Here --all-threads comes before the --dump it depends on, so that need cannot be judged
// while the words are still being read.
TEST(InfoCommandLine, ReadsTheDumpModeAndTheLoadBase) {
    CommandLineParse p = Parse({"--all-threads", "--dump", "crash.dmp", "App.exe", "--json", "Lib.DLL"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.options.dump && p.options.allThreads && p.options.json);
    EXPECT_EQ(p.options.dumpPath, "crash.dmp");
    EXPECT_EQ(p.options.dumpModules, (std::vector<std::string>{"App.exe", "Lib.DLL"}));

    p = Parse({"m.dll", "--base", "0x7FF612340000", "7FF612341000"});
    ASSERT_TRUE(p.ok) << p.error;
    // The base is optional and must be present before it is dereferenced below. Base and address
    // both stay as typed; the parser does not subtract one from the other.
    ASSERT_TRUE(p.options.base.has_value());
    EXPECT_EQ(p.options.base->value, 0x7FF612340000u);
    ASSERT_EQ(p.options.addresses.size(), 1u);
    EXPECT_EQ(p.options.addresses[0].value, 0x7FF612341000u);
}

// The word "zz" comes before --help and would be refused without it, so a bad address must not end
// the parse before a later --help is seen.
TEST(InfoCommandLine, HelpNeedsNoModuleAndIgnoresBadAddresses) {
    // The first element spells out its type because bare brace lists give the loop nothing to
    // deduce one from.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"m.exe", "zz", "--help"}}) {
        CommandLineParse p = Parse(args);
        EXPECT_TRUE(p.ok) << p.error;
        EXPECT_TRUE(p.options.help);
    }
    std::string usage = InfoUsageText();
    for (const char* part : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "--json", "--rva",
                             "0x1000", "--dump", "--all-threads", "--base", "Fault offset"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
}

TEST(InfoJson, EscapesStringsSoThatAnyNameStaysValidJson) {
    // The input is a std::string, not a char pointer, because one row contains a zero byte; that
    // row passes its length explicitly, or the string would end before its first character.
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"", "\"\""},
        {"Unit1.TForm1.Button1Click", "\"Unit1.TForm1.Button1Click\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"C:\\src\\Unit1.pas", "\"C:\\\\src\\\\Unit1.pas\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xC3", "\"\\ufffd\""},                                   // cut off
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},                        // overlong
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate in UTF-8
        {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // beyond U+10FFFF
        {"a\xFF"
         "b",
         "\"a\\ufffdb\""},
    };
    for (const Row& row : rows) EXPECT_EQ(JsonString(row.in), row.out) << row.in;
}

TEST(InfoJson, PrintableTextKeepsUtf8AndHidesControls) {
    EXPECT_EQ(PrintableText("Unit1.pas"), "Unit1.pas");
    EXPECT_EQ(PrintableText("caf\xC3\xA9"), "caf\xC3\xA9");
    // Newline, escape and the stray byte become one '?' each; the "[31m" after the escape is
    // ordinary text and stays.
    EXPECT_EQ(PrintableText("a\nb\x1b[31m\xFF"), "a?b?[31m?");
}

// The caller never writes a comma: the writer puts one before a member or element that follows
// another, and none after a key or an opening bracket.
TEST(InfoJson, WriterPlacesCommasAndNesting) {
    JsonWriter json(false);
    json.BeginObject();
    json.Key("a").Number(1);
    json.Key("b").BeginArray().String("x").Null().Bool(true).Integer(-5).EndArray();
    // Empty containers must close at once, with no comma or blank inside.
    json.Key("c").BeginObject().EndObject();
    json.Key("d").BeginArray().EndArray();
    json.EndObject();
    EXPECT_EQ(json.Text(), R"({"a":1,"b":["x",null,true,-5],"c":{},"d":[]})");

    // Without the argument the writer indents by two spaces per level and puts a space after the
    // colon; the text does not end in a newline.
    JsonWriter pretty;
    pretty.BeginObject()
        .Key("a")
        .BeginArray()
        .Number(1)
        .Number(2)
        .EndArray()
        .Key("b")
        .String("q")
        .EndObject();
    EXPECT_EQ(pretty.Text(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": \"q\"\n}");
}

}  // namespace
}  // namespace vorna
