// vornainfo on modules: the sample program with debug data embedded the way
// the tool embeds them, in every container form; the chain of checks on
// damaged modules; and the program's output for summaries, address lists and
// piped logs.
#include <gtest/gtest.h>

#include <sstream>

#include "vornainfo/AddressText.h"
#include "debuginfo/BinDebugFormat.h"
#include "vornainfo/CommandLine.h"
#include "vornainfo/InfoReport.h"
#include "tests/vornainfo/InfoTestSupport.h"
#include "tests/support/MissingData.h"
#include "vornainfo/ModuleInfo.h"
#include "platform/pe/ResourceUpdate.h"
#include "vornainfo/VornaInfo.h"

namespace vorna {
namespace {

using namespace vornainfo_testing;

// The image base the summary test expects of sample.exe. Adding an RVA to it gives the virtual
// address a lookup takes by default: 0x400000 + 0x16B9 = 0x4016B9.
constexpr std::uint32_t kSampleImageBase = 0x400000;

// Gives each test its own copy of the sample in a temporary directory, with the debug data built
// from its MAP file. Tests embed those data, whole or damaged, through the two helpers and read
// the module back with ModuleInfo or RunVornaInfo. The copy starts without a "VORNA" resource,
// which the no-resource and language tests rely on.
class SampleModule : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = CopyModule(dir_, SampleDir() + "/sample.exe", SampleDir() + "/sample.map", "sample");
        // The MAP beside the copied module serves twice: the debug data are made from it, and the
        // lookup tests read it again through MapOracle as the independent answer.
        map_ = dir_ / "sample.map";
        debugData_ = DebugDataOfMap(map_);
        // A fatal failure here keeps the test body from running, so no test goes on to index or
        // slice data that hold no more than a header.
        ASSERT_GT(debugData_.size(), kDebugHeaderSize);
    }

    // The sample with the debug data packed in the given form and embedded.
    std::string Embed(TCompressionFormat format, const std::string& name = "sample.exe") {
        // With the default name the resource goes into exe_ itself, so later copies taken from
        // exe_ carry it too. A test that needs the bare module must take its copy before such a
        // call.
        std::string exe = dir_ / name;
        // Copying a file onto itself is an error, hence the test. It compares the path texts, so a
        // name differing only in letter case counts as another file here even where the file
        // system sees the same one.
        if (exe != exe_) fs::copy_file(exe_, exe, fs::copy_options::overwrite_existing);
        EmbedContainer(exe, CompressString(debugData_, VornaScrambleBase, format));
        return exe;
    }
    // The sample with these exact resource bytes.
    std::string EmbedBytes(const ByteString& container, const std::string& name) {
        // The name must differ from the sample's own: the copy is made unconditionally and would
        // fail with source and target the same file. overwrite_existing lets a test reuse a name.
        std::string exe = dir_ / name;
        fs::copy_file(exe_, exe, fs::copy_options::overwrite_existing);
        EmbedContainer(exe, container);
        return exe;
    }
    // Debug data changed after stamping, packed raw.
    ByteString Raw(const ByteString& data) { return CompressString(data, VornaScrambleBase, cfRaw); }

    // Declared before the paths because they point into it; it has to last as long as any test
    // reads or writes the modules.
    TempDir dir_;
    std::string exe_;
    std::string map_;
    // The debug data before packing. Tests that damage them work on a copy, so this member stays
    // the reference for sizes and contents.
    ByteString debugData_;
};

// Packs the same debug data in each format and expects the same summary every time; only the
// container tag may differ. The expected table sizes come from the MAP scanner, not from the code
// that wrote the data.
TEST_F(SampleModule, SummaryOfEveryContainerForm) {
    MapOracle oracle(map_);
    std::size_t codeUnits = 0, codePublics = 0, codeLines = 0, codeSources = 0;
    // IsCode yields a bool, so each sum counts the entries whose segment is code. Entries of data
    // segments are left out because the debug data are expected to hold code entries only.
    for (const auto& u : oracle.Scanner().UnitTable()) codeUnits += oracle.IsCode(u.SegNumber);
    for (const auto& p : oracle.Scanner().PublicTable()) codePublics += oracle.IsCode(p.SegNumber);
    for (const auto& l : oracle.Scanner().LineTable()) codeLines += oracle.IsCode(l.SegNumber);
    for (const auto& s : oracle.Scanner().SourceTable()) codeSources += oracle.IsCode(s.SegNumber);

    struct Row {
        TCompressionFormat format;
        const char* tag;
    };
    // Both UCL variants are expected to carry the one tag "UCL". Every round embeds into the same
    // file, so the resource count of 1 below also shows that embedding replaces the earlier entry
    // instead of adding another.
    for (Row row : {Row{cfRaw, "RAW"}, Row{cfLZRW1, "RW1"}, Row{cfUCL, "UCL"}, Row{cfUCLHigh, "UCL"}}) {
        SCOPED_TRACE(row.tag);
        std::string exe = Embed(row.format);
        auto inspector = ModuleInfo::FromFile(exe);
        const ModuleSummary& s = inspector->Summary();
        // Fatal, because after a failed inspection the fields checked below would only add noise
        // to the one message that matters.
        ASSERT_EQ(s.failure, InspectFailure::None) << s.failureMessage;
        EXPECT_TRUE(s.isPe);
        EXPECT_EQ(s.imageBase, kSampleImageBase);
        EXPECT_TRUE(s.resourcePresent);
        EXPECT_EQ(s.resourceLanguage, 0);
        EXPECT_EQ(s.resourceCount, 1u);
        EXPECT_EQ(s.containerTag, row.tag);
        EXPECT_TRUE(s.containerOk);
        EXPECT_EQ(s.unpackedSize, debugData_.size());
        // The form of std::equal with both ends compares the lengths as well, so a shorter or
        // longer unpacked result fails without reading past either buffer.
        EXPECT_TRUE(std::equal(debugData_.begin(), debugData_.end(), inspector->DebugData().begin(),
                               inspector->DebugData().end()));
        EXPECT_TRUE(s.debugData.Valid());
        EXPECT_TRUE(s.debugData.checksumStamped);
        EXPECT_EQ(s.storedModuleName, "sample");
        EXPECT_TRUE(s.moduleNameMatches);
        EXPECT_EQ(s.debugData.units.entries, codeUnits);
        EXPECT_EQ(s.debugData.procedures.entries, codePublics);
        EXPECT_EQ(s.debugData.lines.entries, codeLines);
        EXPECT_EQ(s.debugData.sources.entries, codeSources);
        EXPECT_TRUE(s.debugData.TablesComplete());
        EXPECT_TRUE(inspector->CanLookUp());
    }
}

// Every public and every line of the MAP, looked up by virtual address, by
// RVA and with and without the table cache, gives the MAP's own answer.
TEST_F(SampleModule, LookupsAgreeWithTheMapFile) {
    std::string exe = Embed(cfUCL);
    MapOracle oracle(map_);
    // Addresses relative to the start of the code, as the MAP gives them. An address may occur
    // more than once, for instance when a public and a line start together; that only repeats a
    // check.
    std::vector<std::uint32_t> addresses;
    for (const auto& [rel, names] : oracle.PublicsByAddress()) addresses.push_back(rel);
    for (const auto& [rel, lines] : oracle.LinesByAddress()) {
        addresses.push_back(rel);
        addresses.push_back(rel + 1);  // inside the line, offset 1
    }
    // Guards against a MAP that was read as nearly empty, which would leave the loop below with
    // little to compare.
    ASSERT_GT(addresses.size(), 100u);

    // The cached and the uncached lookup are separate ways to the same answer, so both go through
    // the full address list.
    for (bool cache : {true, false}) {
        auto inspector = ModuleInfo::FromFile(exe, cache);
        ASSERT_TRUE(inspector->CanLookUp());
        std::size_t compared = 0;
        for (std::uint32_t rel : addresses) {
            MapAnswer expected = oracle.At(rel);
            if (!expected.inUnit)
                continue;  // the data have no unit ends: a gap belongs to the unit before it
            ++compared;
            // The sample's .text starts at RVA 0x1000 and relative addresses count from there.
            // Relative 0x6B9, the start of Report, becomes RVA 0x16B9 and virtual address
            // 0x4016B9.
            const std::uint32_t rva = rel + 0x1000;
            AddressAnswer byVa = inspector->LookUp(kSampleImageBase + rva, false);
            AddressAnswer byRva = inspector->LookUp(rva, true);
            SCOPED_TRACE(FormatAnswerText(byVa));
            EXPECT_TRUE(byVa.inCode);
            EXPECT_EQ(byVa.relative, rel);
            // The first 11 characters are "0x", eight digits and a space. They show the address as
            // it was asked for and so differ between the two forms; everything after them must be
            // the same.
            EXPECT_EQ(FormatAnswerText(byVa).substr(11), FormatAnswerText(byRva).substr(11));
            // Names are compared folded because the stored letter case can differ from the MAP's:
            // the unit Sample reads back as "sample".
            EXPECT_EQ(Fold(byVa.unit), expected.unit);
            // Several publics can share an address, so any of their names is accepted. The check
            // also runs for an empty name, which passes only if the oracle holds the empty name as
            // an answer there.
            EXPECT_TRUE(expected.procedures.contains(Fold(byVa.procedure))) << byVa.procedure;
            if (!byVa.procedure.empty()) {
                EXPECT_EQ(byVa.procedureOffset, expected.procedureOffset);
            }
            EXPECT_TRUE(expected.lines.contains(byVa.line)) << byVa.line;
            if (byVa.line != 0) {
                EXPECT_EQ(byVa.lineOffset, expected.lineOffset);
            }
            EXPECT_EQ(Fold(byVa.sourceFile), expected.sourceFile);
            EXPECT_TRUE(byVa.error.empty());
        }
        // Keeps the skip above from hollowing out the test: more than nine tenths of the addresses
        // must really be compared. With 200 addresses the bound is 180, so at least 181 must get
        // through.
        EXPECT_GT(compared, addresses.size() * 9 / 10);
    }
}

TEST_F(SampleModule, AddressesOutsideTheCodeGetNoAnswer) {
    auto inspector = ModuleInfo::FromFile(Embed(cfUCL));
    // inModule and inCode are separate answers. The rows expect any virtual address from the image
    // base upward to be in the module, even 0xFFFFFFFF, as no upper end is applied; inCode demands
    // a code section that really covers the address.
    struct Row {
        std::uint32_t address;
        bool rva;
        bool inModule;
        bool inCode;
    };
    // The rows sit on both sides of each boundary. .text begins at RVA 0x1000 and is 0x7264 bytes
    // long, so its last byte is at 0x1000 + 0x7264 - 1 = 0x8263 and 0x8264 is already outside.
    const Row rows[] = {
        {0x00001000, false, false, false},       // below the image base
        {kSampleImageBase, false, true, false},  // the headers
        {kSampleImageBase + 0xFFF, false, true, false},
        {kSampleImageBase + 0x1000, false, true, true},   // first byte of .text
        {kSampleImageBase + 0x8263, false, true, true},   // last byte of .text (size 0x7264)
        {kSampleImageBase + 0x8264, false, true, false},  // just behind it
        {kSampleImageBase + 0x9000, false, true, false},  // .data
        {0xFFFFFFFF, false, true, false},
        {0x0FFF, true, true, false},
        {0x1000, true, true, true},
        {0x8264, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(FormatAddress(row.address) + (row.rva ? " rva" : " va"));
        AddressAnswer a = inspector->LookUp(row.address, row.rva);
        EXPECT_EQ(a.inModule, row.inModule);
        EXPECT_EQ(a.inCode, row.inCode);
        // Outside the code a lookup must not fall back to the nearest unit below, although one
        // exists for the addresses behind .text; the text has to say why there is no name.
        if (!row.inCode) {
            EXPECT_FALSE(a.Found());
            EXPECT_NE(FormatAnswerText(a).find("(not in the module's code)"), std::string::npos);
        }
    }
    // Below the image base there is no RVA, so the conversion returns nothing: 0x3FFFFF lies under
    // 0x400000, while 0x401000 gives 0x1000.
    EXPECT_EQ(RvaOfVirtualAddress(0x401000, 0x400000), 0x1000u);
    EXPECT_EQ(RvaOfVirtualAddress(0x3FFFFF, 0x400000), std::nullopt);
    EXPECT_EQ(RelativeOfRva(0x1000), 0u);
    // The subtraction of 0x1000 wraps in 32 bits, so 0x0FFF becomes 0xFFFFFFFF and not an error.
    // Callers have to decide separately whether an address is code.
    EXPECT_EQ(RelativeOfRva(0x0FFF), 0xFFFFFFFFu);
}

// The summary says when the data can answer no address of the module's code:
// a lookup names the unit at or below an address, so some address is
// answered exactly when a unit starts at or before the last byte of a code
// section (the sample's .text ends at relative address 0x7263).
TEST_F(SampleModule, LookupsPossibleOnlyWhenAUnitStartsInTheCode) {
    // Builds a small MAP with one unit at the given eight-digit offset, or with none for a null
    // pointer. It declares .text as 0x100000 bytes, far more than the module's real 0x7264, so a
    // unit at 0x7264 is valid in the MAP and yet starts past the code of the executable.
    auto mapWithUnitAt = [](const char* offset) {
        std::string map =
            " Start         Length     Name                   Class\r\n"
            " 0001:00000000 00100000H .text                   CODE\r\n"
            " 0002:00000000 00000100H .data                   DATA\r\n"
            "\r\n\r\nDetailed map of segments\r\n\r\n";
        if (offset)
            map += std::string(" 0001:") + offset +
                   " 00000010 C=CODE     S=.text    G=(none)   M=Late     ACBP=A9\r\n";
        return map + "\r\n\r\nProgram entry point at 0001:00000000\r\n";
    };
    struct Row {
        const char* unitAt;       // nothing: no unit at all
        const char* lookupsLine;  // nothing: no such line
    };
    // 0x7263 is the last byte of code and 0x7264 the first byte after it, so the first and third
    // rows are one byte apart on either side of the limit. The null row separates "no unit" from
    // "units too late", which have different wording.
    const Row rows[] = {
        {"00007263", nullptr},
        {"00000000", nullptr},
        {"00007264", "none possible: every unit starts past the module's code"},
        {nullptr, "none possible: the debug data hold no unit"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.unitAt ? row.unitAt : "no unit");
        const std::string name = "late" + std::to_string(++n);
        // The MAP has to be on disk before the next statement, which reads it back by name. The
        // counter gives every row its own MAP and module.
        vorna::testing::WriteFile(dir_ / (name + ".map"), mapWithUnitAt(row.unitAt));
        const std::string exe = EmbedBytes(
            CompressString(DebugDataOfMap(dir_ / (name + ".map")), VornaScrambleBase, cfUCL), name + ".exe");
        auto inspector = ModuleInfo::FromFile(exe);
        const ModuleSummary& s = inspector->Summary();
        // Debug data without a usable unit are still valid: the module passes inspection, and only
        // lookupsPossible and the summary line tell the difference.
        ASSERT_EQ(s.failure, InspectFailure::None) << s.failureMessage;
        EXPECT_EQ(s.lookupsPossible, row.lookupsLine == nullptr);
        const std::string summary = FormatSummaryText(s);
        if (row.lookupsLine)
            EXPECT_NE(summary.find(std::string("lookups         ") + row.lookupsLine + "\n"),
                      std::string::npos)
                << summary;
        else
            EXPECT_EQ(summary.find("lookups"), std::string::npos) << summary;
        // RVA 0x8263 is relative 0x7263, the highest code address. A lookup takes the unit at or
        // below the address, so if this one finds nothing, no lower code address can either; one
        // lookup thus confirms the flag.
        EXPECT_EQ(inspector->LookUp(0x8263, true).Found(), row.lookupsLine == nullptr);
    }
    // Bare debug data count every address as code.
    EXPECT_TRUE(ModuleInfo::FromDebugData(debugData_)->Summary().lookupsPossible);
}

TEST_F(SampleModule, ModuleNameCheckFollowsTheFileName) {
    // The stored name "sample" has no extension. It must match whatever the extension or letter
    // case of the file name, and fail only when the base name differs.
    for (auto [name, matches] : {std::pair{"SAMPLE.EXE", true}, {"sample.dll", true}, {"other.exe", false}}) {
        // Names that differ only in case are one file on Windows.
        if (vorna::testing::kWindows && std::string(name) == "SAMPLE.EXE") continue;
        // Each pass embeds under the name to be checked, since the comparison is against the name
        // of the file on disk; the stored name stays "sample" throughout.
        auto inspector = ModuleInfo::FromFile(Embed(cfUCL, name));
        EXPECT_EQ(inspector->Summary().failure, InspectFailure::None);
        EXPECT_EQ(inspector->Summary().storedModuleName, "sample");
        EXPECT_EQ(inspector->Summary().moduleNameMatches, matches) << name;
        EXPECT_NE(FormatSummaryText(inspector->Summary())
                      .find(matches ? "(matches the module's file name)"
                                    : "(does not match the module's file name)"),
                  std::string::npos);
    }
}

// Each link of the chain that can break, and what the user is told.
TEST_F(SampleModule, DamagedModulesAreReportedAtTheLinkThatBreaks) {
    // Takes the data by value, so the caller's copy keeps its old checksum.
    auto restamp = [](ByteString data) {
        StampChecksum(data);
        return data;
    };
    // Changes one byte in a copy. With stamp set the checksum is made right again, so only the
    // test of the changed field can fail; without it the old checksum stays and no longer fits the
    // data.
    auto withByte = [&](std::size_t at, std::uint8_t value, bool stamp) {
        ByteString data = debugData_;
        data[at] = value;
        return stamp ? restamp(data) : data;
    };
    // Packed with scramble base 0 while the reader expects VornaScrambleBase, so the tag comes out
    // as one it does not know.
    ByteString unscrambledUcl = CompressString(debugData_, 0, cfUCL);
    ByteString cutUcl = CompressString(debugData_, VornaScrambleBase, cfUCL);
    // Half the container keeps its beginning, and with it the tag. The reader therefore recognises
    // UCL and fails only on unpacking the payload.
    cutUcl.resize(cutUcl.size() / 2);
    // The first 34 bytes still hold the right signature, so the expected failure shows that the
    // size is judged before the rest is looked at.
    ByteString shortData(debugData_.begin(), debugData_.begin() + 34);
    ByteString oddData = debugData_;
    // One byte too many must also fail the size test, although every original byte is unchanged.
    oddData.push_back(0);

    // One damaged module with what must be reported for it. messagePart is looked for as a
    // substring, both in the summary's message and in the program's error output.
    struct Row {
        const char* name;
        ByteString module;  // empty: the sample with `container` embedded
        ByteString container;
        InspectFailure failure;
        const char* messagePart;
        DebugDataCheck check;
    };
    // The rows follow the chain: PE file, resource, container, debug data. The check stays None
    // until a container has been unpacked, because only then are there data to test. The checksum
    // row flips a bit with XOR, so the byte changes whatever its value was.
    const Row rows[] = {
        {"not-pe",
         ToBytes("MZ but nothing else"),
         {},
         InspectFailure::NotPe,
         "not a PE module",
         DebugDataCheck::None},
        {"text", ToBytes("hello"), {}, InspectFailure::NotPe, "not a PE module", DebugDataCheck::None},
        {"empty-file", ByteString{}, {}, InspectFailure::NotPe, "not a PE module", DebugDataCheck::None},
        {"no-resource",
         ReadBytes(exe_),
         {},
         InspectFailure::NoResource,
         "no \"VORNA\" resource",
         DebugDataCheck::None},
        {"empty-resource", {}, ByteString{}, InspectFailure::BadContainer, "empty", DebugDataCheck::None},
        {"two-bytes", {}, ByteString{0x01, 0x02}, InspectFailure::BadContainer, "tag", DebugDataCheck::None},
        {"wrong-scramble",
         {},
         unscrambledUcl,
         InspectFailure::BadContainer,
         "unknown tag",
         DebugDataCheck::None},
        {"cut-ucl", {}, cutUcl, InspectFailure::BadContainer, "UCL payload", DebugDataCheck::None},
        {"short-data",
         {},
         Raw(shortData),
         InspectFailure::InvalidDebugData,
         "size test",
         DebugDataCheck::Size},
        {"odd-size", {}, Raw(oddData), InspectFailure::InvalidDebugData, "size test", DebugDataCheck::Size},
        {"signature",
         {},
         Raw(withByte(0, 'X', true)),
         InspectFailure::InvalidDebugData,
         "signature test",
         DebugDataCheck::Signature},
        {"version",
         {},
         Raw(withByte(4, 2, true)),
         InspectFailure::InvalidDebugData,
         "version test",
         DebugDataCheck::Version},
        {"checksum",
         {},
         Raw(withByte(40, debugData_[40] ^ 0x10, false)),
         InspectFailure::InvalidDebugData,
         "checksum test",
         DebugDataCheck::Checksum},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path;
        // The failure kind decides which field is used, not whether module is empty: the
        // "empty-file" row needs a file of zero bytes, and "empty-resource" a resource of zero
        // bytes.
        if (row.failure == InspectFailure::NotPe || row.failure == InspectFailure::NoResource) {
            path = dir_ / (std::string(row.name) + ".exe");
            WriteBytes(path, row.module);
        } else {
            path = EmbedBytes(row.container, std::string(row.name) + ".exe");
        }
        auto inspector = ModuleInfo::FromFile(path);
        const ModuleSummary& s = inspector->Summary();
        EXPECT_EQ(s.failure, row.failure);
        EXPECT_NE(s.failureMessage.find(row.messagePart), std::string::npos) << s.failureMessage;
        EXPECT_FALSE(inspector->CanLookUp());
        EXPECT_EQ(s.debugData.failedCheck, row.check);
        // RVA 0x15F0 lies inside .text, so the missing answer is due to the failed inspection and
        // not to the address. LookUp must remain callable in this state.
        EXPECT_FALSE(inspector->LookUp(kSampleImageBase + 0x15F0, false).Found());
        // Whether vornapack could embed does not depend on the resource's content.
        ASSERT_TRUE(s.resourceUpdateRefusal.has_value());
        // The optional holds the reason against an update, and an empty text means there is none.
        // A bad or absent resource therefore still gives an empty text; only the three tiny non-PE
        // files are refused.
        EXPECT_EQ(*s.resourceUpdateRefusal, row.failure == InspectFailure::NotPe
                                                ? "The file is too short to be a Windows module."
                                                : "");

        std::ostringstream out, err;
        std::istringstream in;
        // The same damage through the program: the message goes to the error stream and the status
        // tells a bad module apart from a bad command line.
        EXPECT_EQ(RunVornaInfo({path}, in, out, err), kInfoModuleError);
        EXPECT_NE(err.str().find(row.messagePart), std::string::npos) << err.str();
        std::ostringstream jsonOut, jsonErr;
        // In JSON the failure is part of the report on the output stream, even though the status
        // is still the module error.
        EXPECT_EQ(RunVornaInfo({"--json", path, "401000"}, in, jsonOut, jsonErr), kInfoModuleError);
        EXPECT_NE(jsonOut.str().find(std::string("\"kind\": \"") + InspectFailureName(row.failure) + "\""),
                  std::string::npos)
            << jsonOut.str();
        // Only rows that got as far as the debug data have a failed test to name.
        if (row.check != DebugDataCheck::None) {
            EXPECT_NE(
                jsonOut.str().find(std::string("\"failedTest\": \"") + DebugDataCheckName(row.check) + "\""),
                std::string::npos);
        }
    }

    auto missing = ModuleInfo::FromFile(dir_ / "missing.exe");
    EXPECT_EQ(missing->Summary().failure, InspectFailure::CannotRead);
    EXPECT_NE(missing->Summary().failureMessage.find("cannot open"), std::string::npos);
    // A directory must fail, but the kind is left open, since systems differ on whether opening a
    // directory already fails or only reading it does.
    auto directory = ModuleInfo::FromFile(dir_.path());
    EXPECT_NE(directory->Summary().failure, InspectFailure::None);
}

TEST_F(SampleModule, UnstampedDataAreAcceptedWhateverTheChecksumField) {
    ByteString data = debugData_;
    // Clearing the flag declares that no checksum was stamped. The sum is then changed with XOR,
    // which guarantees a wrong value, and the data must still be accepted because the flag is
    // looked at first.
    data[kDebugDataSumSetOffset] = 0;
    data[kDebugDataSumOffset] ^= 0x55;
    auto inspector = ModuleInfo::FromFile(EmbedBytes(Raw(data), "unstamped.exe"));
    ASSERT_EQ(inspector->Summary().failure, InspectFailure::None) << inspector->Summary().failureMessage;
    EXPECT_FALSE(inspector->Summary().debugData.checksumStamped);
    EXPECT_NE(FormatSummaryText(inspector->Summary()).find("no checksum stamped"), std::string::npos);
}

// A name whose stored bytes are not UTF-8 is reported where it is used; the
// rest of the summary and of each answer stays.
TEST_F(SampleModule, UndecodableNamesAreReportedNotFatal) {
    // The module name is the first name of the names section, and the unit
    // Sample shares it; make it an escaped form (marker 1) holding the byte
    // 0xFF (masked: 0x55), which no UTF-8 text contains.
    ByteString data = debugData_;
    // The header gives the offset of the names section, so the three bytes written below land on
    // its first name wherever the section happens to start.
    const std::uint32_t names = ReadDebugHeader(data)->NamesStart;
    data[names] = 0x01;
    data[names + 1] = 0x55;
    data[names + 2] = 0x00;
    // Without a new checksum the module would already fail the checksum test, and the bad name
    // would never be decoded.
    StampChecksum(data);
    std::string exe = EmbedBytes(Raw(data), "badname.exe");
    for (bool cache : {true, false}) {
        auto inspector = ModuleInfo::FromFile(exe, cache);
        const ModuleSummary& s = inspector->Summary();
        ASSERT_EQ(s.failure, InspectFailure::None) << s.failureMessage;
        EXPECT_EQ(s.storedModuleNameError, "Unexpected end of sequence");
        // A name that cannot be decoded counts as no match, never as an unknown that passes.
        EXPECT_FALSE(s.moduleNameMatches);
        EXPECT_NE(FormatSummaryText(s).find("module name     cannot be decoded (Unexpected end of sequence)"),
                  std::string::npos);
        AddressAnswer a = inspector->LookUp(kSampleImageBase + 0x16B9, false);
        EXPECT_EQ(a.unit, "");
        EXPECT_EQ(a.procedure, "Report");
        EXPECT_EQ(a.line, 42);
        EXPECT_EQ(a.error, "Unexpected end of sequence");
        EXPECT_EQ(FormatAnswerText(a),
                  "0x004016B9 ?? Report+0x0 sample.c:42+0x0 (a name cannot be decoded: Unexpected end of "
                  "sequence)");
    }
}

// Another language's "VORNA" entry is used when language 0 has none; with
// both present, language 0 wins.
TEST_F(SampleModule, PrefersLanguageZero) {
    // Adds one "VORNA" entry in the given language. The false passed to BeginUpdateResource keeps
    // the resources already present, so repeated calls add up, and the one passed to
    // EndUpdateResource writes the changes instead of discarding them. A failed ASSERT leaves only
    // this lambda; the test itself goes on.
    auto addVorna = [](const std::string& exe, std::uint16_t language, const ByteString& data) {
        ResourceUpdateHandle update = BeginUpdateResource(exe, false);
        ASSERT_NE(update, nullptr);
        ASSERT_TRUE(UpdateResource(update, ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"),
                                   language, data));
        ASSERT_TRUE(EndUpdateResource(update, false));
    };
    ByteString good = CompressString(debugData_, VornaScrambleBase, cfUCL);
    // Not a container, so picking the wrong language shows up as a failed inspection and not just
    // as another language number.
    ByteString junk = ToBytes("not a container");

    std::string onlyOther = dir_ / "other-language.exe";
    fs::copy_file(exe_, onlyOther);
    addVorna(onlyOther, 1033, good);
    auto inspector = ModuleInfo::FromFile(onlyOther);
    EXPECT_EQ(inspector->Summary().failure, InspectFailure::None) << inspector->Summary().failureMessage;
    EXPECT_EQ(inspector->Summary().resourceLanguage, 1033);

    std::string both = dir_ / "both-languages.exe";
    // Copied from exe_, which this test never embeds into, so the three entries added next are the
    // only ones.
    fs::copy_file(exe_, both);
    addVorna(both, 1033, junk);
    // Language 0 is added between the other two, so neither taking the first entry added nor
    // taking the last would give the expected result.
    addVorna(both, 0, good);
    addVorna(both, 1036, junk);
    inspector = ModuleInfo::FromFile(both);
    EXPECT_EQ(inspector->Summary().failure, InspectFailure::None) << inspector->Summary().failureMessage;
    EXPECT_EQ(inspector->Summary().resourceLanguage, 0);
    EXPECT_EQ(inspector->Summary().resourceCount, 3u);
    EXPECT_NE(FormatSummaryText(inspector->Summary()).find("3 languages present, language 0 used"),
              std::string::npos);
}

// The program's text output, on the MAP's own addresses.
TEST_F(SampleModule, ProgramPrintsSummaryAnswersAndAnnotatedLogs) {
    std::string exe = Embed(cfUCL);
    std::istringstream noInput;
    {
        std::ostringstream out, err;
        ASSERT_EQ(RunVornaInfo({exe}, noInput, out, err), kInfoOk) << err.str();
        EXPECT_EQ(err.str(), "");
        std::string text = out.str();
        auto inspector = ModuleInfo::FromFile(exe);
        // The sizes are taken from the inspector and from the data packed above, so this line
        // stays right if the compressor's output changes length.
        EXPECT_NE(text.find("container       tag UCL, " + std::to_string(inspector->Summary().resourceSize) +
                            " bytes, unpacked to " + std::to_string(debugData_.size()) + " bytes\n"),
                  std::string::npos)
            << text;
        for (const char* part :
             {"module          sample.exe", "image base 0x00400000", "\nresource update possible\n",
              "resource        \"VORNA\" (raw data), language 0", "container       tag UCL, ",
              "debug data      valid JDBG, version 1, checksum correct",
              "module name     sample (matches the module's file name)", "units ", "source files    1",
              "procedures ", "lines "})
            EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // The unit Sample reads back as "sample": names that differ only in
    // letter case are stored once, as first met, and the module name comes
    // first.  Report at 0001:000006B9 (line 42), Checksum at 0001:0000060C (line 16),
    // and 0x10 bytes into main (0001:000006F9, line 47 at +0x9, 49 at +0xE).
    {
        std::ostringstream out, err;
        // The four arguments cover the accepted spellings: 0x prefix, $ prefix, h suffix and bare
        // digits, all hexadecimal. "10" is therefore 0x10, below the image base; an address
        // without an answer is printed as such and does not change the exit status.
        ASSERT_EQ(RunVornaInfo({exe, "0x4016B9", "$0040160C", "401709h", "10"}, noInput, out, err), kInfoOk);
        EXPECT_EQ(out.str(),
                  "0x004016B9 sample Report+0x0 sample.c:42+0x0\n"
                  "0x0040160C sample Checksum+0x0 sample.c:16+0x0\n"
                  "0x00401709 sample main+0x10 sample.c:49+0x2\n"
                  "0x00000010 ?? ?? ??:0 (not in the module's code)\n");
    }
    {
        std::ostringstream out, err;
        // With --rva the same place is asked for without the image base, and the answer repeats
        // the address in the form it was given.
        ASSERT_EQ(RunVornaInfo({"--rva", exe, "16B9"}, noInput, out, err), kInfoOk);
        EXPECT_EQ(out.str(), "0x000016B9 sample Report+0x0 sample.c:42+0x0\n");
    }
    {
        // The log mixes what a real one may hold: one address on two lines, numbers that are not
        // code addresses, an empty line, bracketed and $-prefixed addresses, and a line ending in
        // CR LF.
        std::istringstream log(
            "Exception EAccessViolation in module sample.exe at 004016C0.\n"
            "Access violation at address 004016C0 in module 'sample.exe'. Read of address 00000000.\n"
            "\n"
            "Call stack: [0040160C] [$00401709] 7C812AFB\r\n");
        std::ostringstream out, err;
        ASSERT_EQ(RunVornaInfo({exe, "-"}, log, out, err), kInfoOk);
        // Every log line passes through unchanged, including the CR, and its answers follow it in
        // the order of the addresses. 00000000 and 7C812AFB are not in the module's code and get
        // no line, unlike addresses given as arguments. The repeated address is answered under
        // each line that has it: 0x4016C0 - 0x4016B9 = 7 bytes into Report.
        EXPECT_EQ(out.str(),
                  "Exception EAccessViolation in module sample.exe at 004016C0.\n"
                  "    => 0x004016C0 sample Report+0x7 sample.c:43+0x0\n"
                  "Access violation at address 004016C0 in module 'sample.exe'. Read of address 00000000.\n"
                  "    => 0x004016C0 sample Report+0x7 sample.c:43+0x0\n"
                  "\n"
                  "Call stack: [0040160C] [$00401709] 7C812AFB\r\n"
                  "    => 0x0040160C sample Checksum+0x0 sample.c:16+0x0\n"
                  "    => 0x00401709 sample main+0x10 sample.c:49+0x2\n");
    }
}

TEST_F(SampleModule, ProgramJsonCarriesTheSameFacts) {
    std::string exe = Embed(cfUCL);
    std::istringstream noInput;
    std::ostringstream out, err;
    ASSERT_EQ(RunVornaInfo({"--json", exe, "4016BA", "10"}, noInput, out, err), kInfoOk) << err.str();
    std::string json = out.str();
    // Numbers are decimal in JSON: 0x4016BA is 4200122, its RVA 0x16BA is 5818 and its relative
    // address 0x6BA is 1722, one byte into Report. Only the input field keeps the address as
    // typed. The parts are looked for one by one, so their order is not checked.
    for (const char* part : {"\"fileName\": \"sample.exe\"",
                             "\"imageBase\": 4194304",
                             "\"resourceUpdate\": {\n    \"possible\": true\n  }",
                             "\"tag\": \"UCL\"",
                             "\"valid\": true",
                             "\"failedTest\": null",
                             "\"storedModuleName\": \"sample\"",
                             "\"moduleNameMatches\": true",
                             "\"sourceFiles\": 1",
                             "\"error\": null",
                             "\"addressesAre\": \"va\"",
                             "\"input\": \"4016BA\"",
                             "\"address\": 4200122",
                             "\"rva\": 5818",
                             "\"relative\": 1722",
                             "\"unit\": \"sample\"",
                             "\"procedure\": \"Report\"",
                             "\"procedureOffset\": 1",
                             "\"sourceFile\": \"sample.c\"",
                             "\"line\": 42",
                             "\"lineOffset\": 1",
                             "\"input\": \"10\"",
                             "\"inModule\": false",
                             "\"found\": false"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;

    // Lines and columns count from 1. In the third line "then " takes five characters, so the
    // first address is at column 6; six digits and " and " later the second is at column 17. The
    // line without an address has no entry but still counts.
    std::istringstream log("first 0040160C\nnone here\nthen 4016B9 and 4016BA\n");
    std::ostringstream logOut, logErr;
    ASSERT_EQ(RunVornaInfo({"--json", exe, "-"}, log, logOut, logErr), kInfoOk);
    json = logOut.str();
    for (const char* part : {"\"inputLine\": 1", "\"inputColumn\": 7", "\"inputLine\": 3",
                             "\"inputColumn\": 6", "\"inputColumn\": 17", "\"procedure\": \"Checksum\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    EXPECT_EQ(json.find("\"inputLine\": 2"), std::string::npos);
}

TEST(InfoProgram, CommandLineErrorsAndHelp) {
    std::istringstream in;
    std::ostringstream out, err;
    // An empty command line reports the cause and the usage on the error stream and leaves the
    // output stream empty, so a pipe receives nothing to misread.
    EXPECT_EQ(RunVornaInfo({}, in, out, err), kInfoUsageError);
    EXPECT_NE(err.str().find("no module given"), std::string::npos);
    EXPECT_NE(err.str().find("usage: vornainfo"), std::string::npos);
    EXPECT_EQ(out.str(), "");

    std::ostringstream out2, err2;
    // No m.exe is created here, yet the expected result is the usage error: a malformed address is
    // a wrong command line, whatever the state of the module.
    EXPECT_EQ(RunVornaInfo({"m.exe", "0x40G000"}, in, out2, err2), kInfoUsageError);
    EXPECT_NE(err2.str().find("'0x40G000' is not a hexadecimal address: not a hexadecimal digit: 'G'"),
              std::string::npos)
        << err2.str();

    std::ostringstream out3, err3;
    // Help that was asked for is a success, so it goes to the output stream and the error stream
    // stays empty.
    EXPECT_EQ(RunVornaInfo({"--help"}, in, out3, err3), kInfoOk);
    EXPECT_EQ(out3.str(), InfoUsageText());
    EXPECT_EQ(err3.str(), "");
}

}  // namespace
}  // namespace vorna

namespace vorna {
namespace {

using namespace vornainfo_testing;

// The built programs end to end: vornapack packs the sample, vornainfo reads
// it back, with the exit statuses the manual page lists.
TEST(InfoProgramBinary, PacksWithVornapackAndReadsBackWithVornainfo) {
    // VORNA_EXE_SUFFIX must be a string literal, as it is joined to the program name by literal
    // concatenation.
    const std::string vornapack = BinDir() + "/vornapack" VORNA_EXE_SUFFIX,
                      vornainfo = BinDir() + "/vornainfo" VORNA_EXE_SUFFIX;
    if (!fs::exists(vornapack) || !fs::exists(vornainfo))
        VORNA_MISSING_DATA() << "programs not built in " << BinDir();
    TempDir dir;
    std::string exe = CopyModule(dir, SampleDir() + "/sample.exe", SampleDir() + "/sample.map", "sample");

    RunResult before = RunProgram(vornainfo, {exe}, "", dir);
    // The statuses are written as numbers here, not as the constants of the tests above, so that a
    // renumbering of those constants would be noticed: 1 for a module without usable data, 2 for a
    // wrong command line, 0 for success.
    EXPECT_EQ(before.status, 1);
    EXPECT_NE(before.err.find("no \"VORNA\" resource"), std::string::npos) << before.err;

    // Fatal, since everything below reads what this step has put into the module.
    RunResult pack = RunProgram(vornapack, {exe}, "", dir);
    ASSERT_EQ(pack.status, 0) << pack.err;

    RunResult summary = RunProgram(vornainfo, {exe}, "", dir);
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("debug data      valid JDBG"), std::string::npos) << summary.out;

    RunResult piped = RunProgram(vornainfo, {exe, "-"}, "crash at 004016C0\n", dir);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "crash at 004016C0\n    => 0x004016C0 sample Report+0x7 sample.c:43+0x0\n");

    // The module is good by now, so the status and the empty output are due to the malformed
    // address alone.
    RunResult bad = RunProgram(vornainfo, {exe, "0x40zz"}, "", dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    RunResult help = RunProgram(vornainfo, {"--help"}, "", dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("SYNOPSIS"), std::string::npos);
}

// --source-path: the source line under each answer that has one, with two
// lines of context and the answer's own marked, in lookups and in piped
// logs; as an array in JSON.  Answers whose file is not found, and every
// answer when no file is, read as without the option, byte for byte; a
// folder that is not there is a wrong command line.
TEST_F(SampleModule, SourceLinesUnderTheAnswers) {
    const std::string exe = Embed(cfUCL);
    // Runs the program in-process with the given arguments and input and returns its output. A
    // status other than success is recorded as a failure, but the text is still returned for
    // comparison.
    auto run = [&](std::vector<std::string> args, const std::string& input = "") {
        std::istringstream in(input);
        std::ostringstream out, err;
        const int status = RunVornaInfo(args, in, out, err);
        EXPECT_EQ(status, kInfoOk) << err.str();
        return out.str();
    };
    const std::string log = "crash at 0040160C, then 0x0040167E\n";
    // The folder has to exist: it stands for sources that are not found, while a folder that is
    // absent is the usage error checked at the end.
    fs::create_directories(dir_ / "empty");
    for (const std::vector<std::string>& tail :
         {std::vector<std::string>{exe, "0040160C", "0x0040167E", "00401000"}, {exe, "-"}}) {
        std::vector<std::string> with = {"--source-path", SampleDir()},
                                 none = {"--source-path", dir_ / "empty"};
        // The options go in front and the same tail follows, so the three runs differ in nothing
        // but --source-path.
        with.insert(with.end(), tail.begin(), tail.end());
        none.insert(none.end(), tail.begin(), tail.end());
        const std::string plain = run(tail, log), shown = run(with, log);
        EXPECT_EQ(run(none, log), plain);
        // The source lines are the only additions.
        std::istringstream lines(shown);
        std::string line, rest;
        // Drops the source lines, recognised by the " | " between number and text, and expects the
        // remainder to equal the plain output. This works because neither the log nor the answers
        // contain that separator.
        while (std::getline(lines, line))
            if (line.find(" | ") == std::string::npos) rest += line + "\n";
        EXPECT_EQ(rest, plain);
        // In a log an answer follows "    => ", which is 7 characters, and source lines are
        // indented 2 further, hence 9. Answers to arguments start at the left edge, which leaves
        // 2.
        const std::string indent(tail.back() == "-" ? 9 : 2, ' ');  // under "    => " in a log
        EXPECT_NE(shown.find("sample.c:16+0x0\n" + indent + "  14 | \n" + indent +
                             "  15 | unsigned Checksum(const char *text)\n" + indent + "> 16 | {\n" + indent +
                             "  17 |     unsigned sum = 0x9D;\n" + indent + "  18 |     size_t i;\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find(indent + "> 31 |         if (*text == ' ' || *text == '\\t') {\n"),
                  std::string::npos)
            << shown;
    }
    const std::string json = run({"--json", "--source-path", SampleDir(), exe, "0040160C", "00401000"});
    // The path in JSON is absolute, normalised and uses the system's own separators, so the
    // expected value is built in the same way; JsonString adds the quotes and escapes any
    // backslashes.
    EXPECT_NE(json.find("\"sourcePath\": " + JsonString(fs::absolute(fs::path(SampleDir()) / "sample.c")
                                                            .lexically_normal()
                                                            .make_preferred()
                                                            .string())),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"sourceLines\": [\n        {\n          \"line\": 14,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"line\": 16,\n          \"text\": \"{\",\n          \"current\": true"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("sourceLines"), json.rfind("sourceLines"));  // crt2 has no line: none there

    std::istringstream in;
    std::ostringstream out, err;
    // Module and address are both good, so only the absent folder can cause the error, and the
    // message has to name it.
    EXPECT_EQ(RunVornaInfo({"--source-path", dir_ / "absent", exe, "0040160C"}, in, out, err),
              kInfoUsageError);
    EXPECT_NE(err.str().find(dir_ / "absent"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace vorna
