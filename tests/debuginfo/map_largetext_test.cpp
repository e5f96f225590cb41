// The generated MAP text is deterministic, near its target size, and reads
// back into exactly the entries the generator says it wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/CodePage.h"
#include "tests/support/LargeMapText.h"
#include "debuginfo/BinDebugGenerator.h"
#include "debuginfo/MapScanner.h"

namespace vorna {
namespace {

// The text depends on seed and size alone, so other tests can generate it again instead of keeping
// a copy. The statistics pointer may be left out.
TEST(LargeMapText, SameSeedSameText) {
    LargeMapTextStats a, b;
    const std::string first = GenerateLargeMapText(3, 300000, &a);
    EXPECT_EQ(GenerateLargeMapText(3, 300000, &b), first);
    EXPECT_EQ(a.Bytes, first.size());
    EXPECT_NE(GenerateLargeMapText(4, 300000), first);
}

// The size may miss the target by less than a tenth either way: for 200000 it must lie between
// 180000 and 220000.
TEST(LargeMapText, ComesCloseToTheTargetSize) {
    for (const std::size_t target : {std::size_t(200000), std::size_t(1) << 20, std::size_t(4) << 20}) {
        const std::string text = GenerateLargeMapText(11, target);
        EXPECT_GT(text.size(), target * 9 / 10) << target;
        EXPECT_LT(text.size(), target * 11 / 10) << target;
    }
}

TEST(LargeMapText, ScannerReadsBackEveryGeneratedEntry) {
    LargeMapTextStats stats;
    const std::string text = GenerateLargeMapText(5, 2 << 20, &stats);
    const TMapScanner s(TMapTextBytes{text}, 0);

    // A set, because many segments share a class; what counts is which classes occur.
    std::set<std::string> classes;
    for (const auto& c : s.ClassTable())
        classes.insert(UnicodeToUtf8(TAbstractMapParser::MapTextToString(c.ClassPos, false)));
    EXPECT_EQ(classes, (std::set<std::string>{"BSS", "CODE", "DATA", "ICODE", "TLS"}));
    EXPECT_EQ(s.UnitTable().size(), stats.Segments);
    EXPECT_EQ(s.PublicTable().size(), stats.Publics);
    EXPECT_EQ(s.LineTable().size(), stats.LinePairs);
    EXPECT_EQ(s.LineErrorCount(), 0);
    EXPECT_EQ(s.SourceTable().size(), stats.LineBlocks);
    // Equal counts would also hold for an empty text, so this asks for a real amount of lines.
    EXPECT_GT(stats.LinePairs, 50000u);

    // The forms the text is meant to carry.
    bool dotted = false, generic = false, formMethod = false, typeInfo = false;
    // The flags gather over the whole table, so one public symbol of each form is enough and a
    // symbol may serve several.
    for (const auto& p : s.PublicTable()) {
        const auto name = TAbstractMapParser::MapTextSpan(p.NamePos, true);
        dotted |= std::count(name.begin(), name.end(), '.') >= 3;
        generic |= name.find("{System.Generics.Collections}TList<") != std::string_view::npos;
        // Searching backwards from position 0 can match at the start only, which makes this a
        // prefix test.
        formMethod |= name.rfind("TForm", 0) == 0;
        typeInfo |= name.find("..T") != std::string_view::npos;
    }
    EXPECT_TRUE(dotted && generic && formMethod && typeInfo);
}

TEST(LargeMapText, LinesSortedBesideGiveTheSameData) {
    // The line table sorted on a second thread while the other tables are
    // written: the same bytes as in turn, at sizes where the threads overlap.
    for (const std::size_t bytes : {std::size_t(300000), std::size_t(6) << 20}) {
        const std::string text = GenerateLargeMapText(9, bytes);
        const TBinDebugGenerator inTurn(TMapTextBytes{text}, "App.map", 0, TLineSort::InTurn);
        const TBinDebugGenerator beside(TMapTextBytes{text}, "App.map", 0, TLineSort::Beside);
        // Makes sure that there is enough to sort: more than 7500 lines for the smaller text.
        ASSERT_GT(inTurn.LineTable().size(), bytes / 40);
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of output data.
        EXPECT_TRUE(beside.OutputData() == inTurn.OutputData()) << bytes;
        // The sizes are compared first: std::equal with three iterators takes the second range to
        // be at least as long as the first, and && stops before it otherwise.
        EXPECT_TRUE(beside.LineTable().size() == inTurn.LineTable().size() &&
                    std::equal(beside.LineTable().begin(), beside.LineTable().end(),
                               inTurn.LineTable().begin(),
                               [](const TMapLineEntry& a, const TMapLineEntry& b) {
                                   return a.RelAddr == b.RelAddr && a.LineNo == b.LineNo;
                               }))
            << bytes;
    }
}

TEST(LargeMapText, WrittenFileHoldsTheSameText) {
    // The process number keeps test processes that run at the same time from writing the same
    // file.
    const auto path =
        std::filesystem::temp_directory_path() / ("vorna-largemap-" + std::to_string(::getpid()) + ".map");
    const auto stats = WriteLargeMapFile(path.string(), 9, 500000);
    // Binary mode keeps line ends as written, which the byte comparison and the size below rely
    // on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    in.close();  // an open file cannot be removed on Windows
    std::filesystem::remove(path);
    // Seed and size must be the same as in the write above. The content was read into memory
    // before the file was removed.
    EXPECT_EQ(s.str(), GenerateLargeMapText(9, 500000));
    EXPECT_EQ(stats.Bytes, s.str().size());
}

}  // namespace
}  // namespace vorna
