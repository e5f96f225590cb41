// The scanner's tables: placement, relative addresses, the fixed quicksort,
// the binary search and the lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "debuginfo/MapScanner.h"
#include "tests/support/MissingData.h"
#include "tests/support/PlainQuicksort.h"
#include "tests/support/RealMaps.h"
#include "tests/support/TestFiles.h"

namespace vorna {
namespace {

std::string DataFile(const char* name) {
    return testing::ReadFile(std::filesystem::path(VORNA_SOURCE_DIR) / "tests/debuginfo/data" / name);
}

std::string U8(const std::u16string& text) { return UnicodeToUtf8(text); }
std::string Word(TMapTextPos pos) { return U8(TAbstractMapParser::MapTextToString(pos, false)); }
std::string Rest(TMapTextPos pos) { return U8(TAbstractMapParser::MapTextToString(pos, true)); }

const std::string kClassHead = " Start         Length     Name                   Class\r\n";
const std::string kSegHead = "\r\nDetailed map of segments\r\n\r\n";
const std::string kByName = "\r\n  Address             Publics by Name\r\n\r\n";
const std::string kByValue = "\r\n  Address             Publics by Value\r\n\r\n";

std::string Map(const std::string& classes, const std::string& segments, const std::string& publics,
                const std::string& lines = "") {
    return kClassHead + classes + kSegHead + segments + kByName + publics + kByValue + publics + "\r\n" +
           lines;
}

// ---------------------------------------------------------------------------
// The sort against the plain quicksort (tests/support/PlainQuicksort.h).

void ReferenceSort(std::vector<TMapLineEntry>& a, int l, int r) { testing::PlainQuicksort(a, l, r); }

std::vector<std::int32_t> Order(const std::vector<TMapLineEntry>& a) {
    std::vector<std::int32_t> ids;
    for (const auto& e : a) ids.push_back(e.LineNo);
    return ids;
}

struct Rng {
    std::uint64_t s;
    std::uint32_t Next(std::uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((s >> 33) % n);
    }
};

// Tables of many shapes: random, few distinct keys, sorted with ties,
// nearly sorted with far-off keys among them, keys spread over the whole
// address space (where the comparison is no total order), wrapped addresses,
// runs in order that start anywhere (some running backwards), a large MAP
// file's two code sections, an ordered table turned round.
std::vector<TMapLineEntry> SortCase(int shape, int n, Rng& rng) {
    std::vector<TMapLineEntry> a(static_cast<std::size_t>(n));
    std::uint32_t running = 0x1000, highRunning = 0;
    int high = 0;  // shape 10: slots below this one take keys above
    for (int k = 0; k < n; ++k) {
        std::uint32_t key = 0;
        switch (shape) {
            case 0:
                key = rng.Next(1000000);
                break;
            case 1:
                key = rng.Next(4);
                break;
            case 2:
                running += rng.Next(3) == 0 ? 0 : rng.Next(50);
                key = running;
                break;
            case 3:
                running += 1 + rng.Next(20);
                key = rng.Next(40) == 0 ? 0x00800000 + rng.Next(64) * 4 : running;
                if (rng.Next(30) == 0) key = running - 1;
                break;
            case 4:
                key = rng.Next(0xFFFFFFFFu) * 2654435761u;
                break;
            case 5:
                key = rng.Next(8) == 0 ? 0xFFBFF000u + rng.Next(16) : 0x100 + rng.Next(64);
                break;
            case 6:
                key = 0x80000000u * rng.Next(2) + rng.Next(3);
                break;
            case 8:
            case 9:
                // Runs in order (a unit's lines), each starting somewhere
                // else, a few running backwards, some keys repeated: what the
                // line tables of large MAP files look like.
                if (rng.Next(60) == 0) running = 0x1000 + rng.Next(1u << 20);
                running += rng.Next(4) == 0 ? 0 : 1 + rng.Next(8);
                key = shape == 9 && (k / 50) % 3 == 0 ? 0x200000u - running : running;
                break;
            case 10:
                // A code section's lines in order, some at one address, and
                // every few hundred a unit's few lines in a second section
                // above: the partitions trade long blocks end for end.
                if (rng.Next(300) == 0) high = k + 1 + static_cast<int>(rng.Next(4));
                if (k < high) {
                    highRunning += 1 + rng.Next(16);
                    key = 0x02000000u + highRunning;
                } else {
                    running += rng.Next(5) == 0 ? 0 : 1 + rng.Next(30);
                    key = running;
                }
                break;
            case 11:
                // Two runs in order, the second below the first, with ties.
                running += rng.Next(4) == 0 ? 0 : 1 + rng.Next(8);
                key = k < n / 3 ? 0x01000000u + running : running;
                break;
            default:
                key = 7;
                break;
        }
        a[static_cast<std::size_t>(k)] = TMapLineEntry{1, key, k};
    }
    return a;
}

TEST(MapScannerSort, AgreesWithThePlainQuicksortOnEveryShape) {
    Rng rng{42};
    for (int shape = 0; shape <= 11; ++shape) {
        for (int n : {1, 2, 3, 5, 8, 17, 100, 1000, 5000, 40000}) {
            for (int round = 0; round < 6; ++round) {
                auto a = SortCase(shape, n, rng);
                auto expected = a;
                ReferenceSort(expected, 0, n - 1);
                TMapScanner::SortTable(a);
                ASSERT_EQ(Order(a), Order(expected)) << "shape " << shape << " n " << n;
            }
        }
    }
}

TEST(MapScannerSort, EqualKeysEndInTheQuicksortsArrangement) {
    // Worked by hand: three equal keys end reversed; with one smaller key in
    // front, the pivot's run is swapped end for end.
    std::vector<TMapLineEntry> three = {{1, 5, 0}, {1, 5, 1}, {1, 5, 2}};
    TMapScanner::SortTable(three);
    EXPECT_EQ(Order(three), (std::vector<std::int32_t>{2, 1, 0}));

    std::vector<TMapLineEntry> four = {{1, 1, 0}, {1, 5, 1}, {1, 5, 2}, {1, 5, 3}};
    TMapScanner::SortTable(four);
    EXPECT_EQ(Order(four), (std::vector<std::int32_t>{0, 3, 2, 1}));
}

TEST(MapScannerSort, KeysFarApartCompareByTheirSignedDifference) {
    std::vector<TMapLineEntry> a = {{1, 0x20, 0}, {1, 0xFFFFFF00u, 1}, {1, 0x10, 2}};
    TMapScanner::SortTable(a);
    // 0xFFFFFF00 - 0x10 is negative as a signed number: it sorts first.
    EXPECT_EQ(Order(a), (std::vector<std::int32_t>{1, 2, 0}));
    std::vector<TMapLineEntry> empty;
    TMapScanner::SortTable(empty);
    EXPECT_TRUE(empty.empty());
}

// Keys placed so that the middle pivot is the largest key of its part on
// every level: the quicksort then works in quadratic time.
std::vector<TMapLineEntry> AgainstTheMiddlePivot(int n) {
    std::vector<TMapLineEntry> a(static_cast<std::size_t>(n));
    std::vector<int> slot(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        a[static_cast<std::size_t>(k)] = TMapLineEntry{1, 0, k};
        slot[static_cast<std::size_t>(k)] = k;
    }
    for (int l = 0, r = n - 1, key = n; l < r; --r) {
        const int p = (l + r) / 2;
        std::swap(slot[static_cast<std::size_t>(p)], slot[static_cast<std::size_t>(r)]);
        a[static_cast<std::size_t>(slot[static_cast<std::size_t>(r)])].RelAddr =
            static_cast<std::uint32_t>(key--);
    }
    return a;
}

TEST(MapScannerSort, KeysCraftedAgainstThePivotDoNotTakeQuadraticTime) {
    // Small enough for the plain quicksort: the results agree, with and
    // without a pair of equal keys among the crafted ones.
    for (const bool withTie : {false, true}) {
        auto a = AgainstTheMiddlePivot(3000);
        if (withTie) a[10].RelAddr = a[20].RelAddr;
        auto expected = a;
        ReferenceSort(expected, 0, 2999);
        TMapScanner::SortTable(a);
        EXPECT_EQ(Order(a), Order(expected)) << withTie;
    }
    // Large: would take minutes (and, recursing, a deep stack) without the
    // shortcut for distinct keys.
    auto big = AgainstTheMiddlePivot(300000);
    TMapScanner::SortTable(big);
    for (std::size_t k = 1; k < big.size(); ++k) ASSERT_LT(big[k - 1].RelAddr, big[k].RelAddr);
}

TEST(MapScannerSearch, BinarySearchRows) {
    auto table = [](std::initializer_list<std::uint32_t> keys) {
        std::vector<TMapLineEntry> t;
        for (auto k : keys) t.push_back(TMapLineEntry{1, k, 0});
        return t;
    };
    struct Row {
        std::vector<TMapLineEntry> t;
        std::uint32_t addr;
        std::int32_t expected;
    };
    const Row rows[] = {
        {table({}), 5, -1},
        {table({10, 20, 30}), 5, -1},
        {table({10, 20, 30}), 10, 0},
        {table({10, 20, 30}), 25, 1},
        {table({10, 20, 30}), 30, 2},
        {table({10, 20, 30}), 99, 2},
        // Of several equal keys the first probed one is taken.
        {table({10, 20, 20, 20, 20, 30, 40}), 20, 3},
        {table({20, 20}), 20, 0},
        // Far-off keys compare by signed difference: 0xFFFFFF00 lies "below" 5.
        {table({0xFFFFFF00u, 10}), 5, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TMapScanner::SearchTable(row.t, row.addr), row.expected) << row.addr;
}

// ---------------------------------------------------------------------------

TEST(MapScanner, ModernLayoutTables) {
    const TMapScanner s(TMapTextBytes{DataFile("modern_layout.map")}, 0);
    ASSERT_EQ(s.ClassTable().size(), 5u);
    EXPECT_EQ(s.ClassTable()[1].BaseAddr, 0x00403000u);
    EXPECT_EQ(Word(s.ClassTable()[1].SectionPos), ".itext");
    EXPECT_EQ(Word(s.ClassTable()[1].ClassPos), "ICODE");
    EXPECT_EQ(s.ToRelAddr(0x00403000), 0x2000u);

    // Units: the TLS piece wraps below the first class and sorts first.
    std::vector<std::string> units;
    for (const auto& u : s.UnitTable())
        units.push_back(Word(u.UnitPos) + "@" + std::to_string(u.StartAddr) + "-" +
                        std::to_string(u.EndAddr));
    EXPECT_EQ(units, (std::vector<std::string>{"System@4290768896-4290768912",  // 0xFFBFF000
                                               "System@0-4096", "Tools.Strings@4096-6144", "Unit1@6144-8192",
                                               "System@8192-8256", "Unit1@8256-8288", "Unit1@12288-12800",
                                               "System@16384-16640"}));

    // Publics: the one at relative address 0 is kept; two at one address.
    std::vector<std::string> publics;
    for (const auto& p : s.PublicTable())
        publics.push_back(Rest(p.NamePos) + "@" + std::to_string(p.RelAddr));
    EXPECT_EQ(publics,
              (std::vector<std::string>{"System.ThreadVar@4290768900", "System..TObject@0",
                                        "System.MoveFast@16", "System.Move@16", "Tools.Strings.Trim@4096",
                                        "Unit1.TForm1.Button1Click@6144", "Unit1.TForm1.FormCreate@6400",
                                        "Unit1.Unit1@8256", "Unit1.Form1@12304", "System.$life@16384"}));

    // Lines: the pair at relative address 0 is not placed and counts as an
    // error; each block's source entry sits at its first placed pair.
    EXPECT_EQ(s.LineErrorCount(), 1);
    ASSERT_EQ(s.LineTable().size(), 12u);
    EXPECT_EQ(s.LineTable()[0].RelAddr, 4u);
    EXPECT_EQ(s.LineTable()[0].LineNo, 11);
    std::vector<std::string> sources;
    for (const auto& e : s.SourceTable())
        sources.push_back(Word(e.FilePos) + "@" + std::to_string(e.RelAddr) + "/" +
                          std::to_string(e.SegNumber));
    EXPECT_EQ(sources, (std::vector<std::string>{"System.pas@4/1", "Tools.Strings.pas@4096/1",
                                                 "C:\\Work\\My App\\Unit1.pas@6144/1",
                                                 "C:\\Work\\My App\\Unit1.pas@8256/2"}));
}

TEST(MapScanner, ClassicLayoutPlacement) {
    const TMapScanner s(TMapTextBytes{DataFile("classic_layout.map")}, 0);
    // A first class at 0 leaves addresses as they are.
    EXPECT_EQ(s.ToRelAddr(0x1234), 0x1234u);
    // .bss shares segment 2 with .data: offsets at or past the .data size are
    // measured against the .bss size too, so its piece and public are dropped.
    ASSERT_EQ(s.UnitTable().size(), 3u);
    ASSERT_EQ(s.PublicTable().size(), 2u);
    EXPECT_EQ(Rest(s.PublicTable()[1].NamePos), "TForm1.Button1Click");
    EXPECT_EQ(s.LineTable().size(), 5u);
    EXPECT_EQ(s.LineErrorCount(), 0);
}

TEST(MapScanner, PlacementRows) {
    // One class of segment 1 at 0x401000, size 0x100, and one of segment 2
    // at 0.  Each row is one location tried as unit piece, public and line.
    const std::string classes =
        " 0001:00401000 00000100H .text CODE\r\n 0002:00000000 00000010H .tls TLS\r\n";
    struct Row {
        const char* location;
        bool placed;
        std::uint32_t rel;
        bool linePlaced;
    };
    const Row rows[] = {
        {"0001:00000010", true, 0x10, true},        {"0001:000000FF", true, 0xFF, true},
        {"0001:00000100", false, 0, false},  // offset equal to the size
        {"0001:00000000", true, 0, false},   // relative address 0: no line
        {"0003:00000000", false, 0, false},  // no class for segment 3
        {"0002:00000004", true, 0xFFBFF004u, true},
    };
    for (const Row& row : rows) {
        const std::string loc = row.location;
        const TMapScanner s(
            TMapTextBytes{Map(classes, " " + loc + " 00000008 C=CODE M=U\r\n", " " + loc + "       U.P\r\n",
                              "Line numbers for U(U.pas) segment .text\r\n\r\n     7 " + loc + "\r\n")},
            0);
        EXPECT_EQ(s.UnitTable().size(), row.placed ? 1u : 0u) << loc;
        EXPECT_EQ(s.PublicTable().size(), row.placed ? 1u : 0u) << loc;
        EXPECT_EQ(s.LineTable().size(), row.linePlaced ? 1u : 0u) << loc;
        EXPECT_EQ(s.SourceTable().size(), row.linePlaced ? 1u : 0u) << loc;
        EXPECT_EQ(s.LineErrorCount(), row.linePlaced ? 0 : 1) << loc;
        if (row.placed) {
            EXPECT_EQ(s.UnitTable()[0].StartAddr, row.rel) << loc;
            EXPECT_EQ(s.UnitTable()[0].EndAddr, row.rel + 8) << loc;
            EXPECT_EQ(s.PublicTable()[0].RelAddr, row.rel) << loc;
        }
    }
}

TEST(MapScanner, ALaterClassOfTheSameSegmentPlacesWhatTheFirstCannot) {
    // The first class of segment 1 starts at the first class's base: its
    // offset 0 is relative address 0, so the line tries the next class.
    const std::string classes =
        " 0001:00401000 00000100H .text CODE\r\n"
        " 0001:00402000 00000100H .text2 CODE\r\n";
    const TMapScanner s(
        TMapTextBytes{
            Map(classes, "", "", "Line numbers for U(U.pas) segment .text\r\n\r\n     7 0001:00000000\r\n")},
        0);
    ASSERT_EQ(s.LineTable().size(), 1u);
    EXPECT_EQ(s.LineTable()[0].RelAddr, 0x1000u);
    EXPECT_EQ(s.LineErrorCount(), 0);
}

TEST(MapScanner, PendingSourceWaitsForTheFirstPlacedPair) {
    const std::string classes = " 0001:00401000 00000100H .text CODE\r\n";
    const TMapScanner s(TMapTextBytes{Map(classes, "", "",
                                          "Line numbers for A(A.pas) segment .text\r\n\r\n"
                                          "     1 0001:00000000     2 0009:00000004     3 0001:00000020\r\n"
                                          "Line numbers for B(B.pas) segment .text\r\n\r\n"
                                          "     4 0009:00000000\r\n"
                                          "Line numbers for C(C.pas) segment .text\r\n\r\n"
                                          "     5 0001:00000040\r\n")},
                        0);
    EXPECT_EQ(s.LineErrorCount(), 3);
    ASSERT_EQ(s.SourceTable().size(), 2u);
    EXPECT_EQ(Word(s.SourceTable()[0].FilePos), "A.pas");
    EXPECT_EQ(s.SourceTable()[0].RelAddr, 0x20u);
    // B's pairs were never placed: C's head replaced B's pending file.
    EXPECT_EQ(Word(s.SourceTable()[1].FilePos), "C.pas");
    EXPECT_EQ(s.SourceTable()[1].RelAddr, 0x40u);
}

TEST(MapScanner, WithoutClassesNothingIsPlaced) {
    const TMapScanner noHeader(TMapTextBytes{"Detailed map of segments\r\n 0001:0 10 C=CODE M=A\r\n"}, 0);
    EXPECT_TRUE(noHeader.ClassTable().empty());
    EXPECT_TRUE(noHeader.UnitTable().empty());
    EXPECT_EQ(noHeader.LineErrorCount(), 0);

    const TMapScanner noClasses(
        TMapTextBytes{Map("", " 0001:00000000 10 C=CODE M=A\r\n", " 0001:00000000 A.B\r\n",
                          "Line numbers for A(A.pas)\r\n 1 0001:0 2 0001:4\r\n")},
        0);
    EXPECT_TRUE(noClasses.UnitTable().empty());
    EXPECT_TRUE(noClasses.PublicTable().empty());
    EXPECT_TRUE(noClasses.LineTable().empty());
    EXPECT_TRUE(noClasses.SourceTable().empty());
    EXPECT_EQ(noClasses.LineErrorCount(), 2);
    EXPECT_EQ(noClasses.ToRelAddr(0x1234), 0x1234u);
}

TEST(MapScanner, NoFileGivesEmptyTables) {
    const TMapScanner s("/nonexistent/vorna/none.map", 0);
    EXPECT_FALSE(s.HasText());
    EXPECT_TRUE(s.ClassTable().empty() && s.UnitTable().empty() && s.PublicTable().empty() &&
                s.LineTable().empty() && s.SourceTable().empty());
    EXPECT_EQ(s.LineErrorCount(), 0);
}

TEST(MapScanner, Lookups) {
    const TMapScanner s(TMapTextBytes{DataFile("modern_layout.map")}, 0);
    struct Row {
        std::uint32_t addr;
        std::uint32_t unitStart;
        const char* unit;
        const char* publicName;
        std::uint32_t publicOffset;
        std::int32_t line;
        std::uint32_t lineOffset;
        const char* source;
    };
    const Row rows[] = {
        {0x0, 0x0, "System", "System..TObject", 0, 0, 0, ""},  // no line at 0
        {0x12, 0x0, "System", "System.Move", 2, 12, 2, "System.pas"},
        {0x1002, 0x1000, "Tools.Strings", "Tools.Strings.Trim", 2, 12, 2, "Tools.Strings.pas"},
        {0x1905, 0x1800, "Unit1", "Unit1.TForm1.FormCreate", 5, 35, 5, "C:\\Work\\My App\\Unit1.pas"},
        {0x2044, 0x2040, "Unit1", "Unit1.Unit1", 4, 50, 4, "C:\\Work\\My App\\Unit1.pas"},
        // The nearest entry below lies before the start of the piece: nothing.
        {0x2000, 0x2000, "System", "", 0, 0, 0, ""},
        // Outside every piece.
        {0x2100, 0xFFFFFFFFu, "", "", 0, 0, 0, ""},
        {0xFFBFF006u, 0xFFBFF000u, "System", "System.ThreadVar", 2, 0, 0, ""},
    };
    for (const Row& row : rows) {
        std::uint32_t offset = 99;
        EXPECT_EQ(s.UnitStartAt(row.addr), row.unitStart) << row.addr;
        EXPECT_EQ(U8(s.UnitNameAt(row.addr)), row.unit) << row.addr;
        EXPECT_EQ(U8(s.PublicNameAt(row.addr, offset)), row.publicName) << row.addr;
        EXPECT_EQ(offset, row.publicOffset) << row.addr;
        offset = 99;
        EXPECT_EQ(s.LineNumberAt(row.addr, offset), row.line) << row.addr;
        EXPECT_EQ(offset, row.lineOffset) << row.addr;
        EXPECT_EQ(U8(s.SourceNameAt(row.addr)), row.source) << row.addr;
    }
}

// ---------------------------------------------------------------------------

template <class Entry>
void ExpectSorted(const std::vector<Entry>& t, const std::string& what) {
    for (std::size_t k = 1; k < t.size(); ++k)
        ASSERT_LE(static_cast<std::int32_t>(MapTableKey(t[k - 1]) - MapTableKey(t[k])), 0)
            << what << " at " << k;
}

TEST(MapScannerRealFiles, TablesOfEveryRealMap) {
    const auto maps = testing::RealMapFiles();
    if (!maps) VORNA_MISSING_DATA() << "real MAP files not found under " << testing::RealMapFolder();
    for (const auto& map : *maps) {
        const std::string name = map.filename().string();
        const TMapScanner s(map.string(), 0);
        const std::string text = testing::ReadFile(map);
        const testing::LineBlockCount blocks = testing::CountLineBlocks(text);
        // Code, data and uninitialized data at least; a package or a small
        // program may have few units and publics, but never none.
        EXPECT_GE(s.ClassTable().size(), 3u) << name;
        EXPECT_FALSE(s.UnitTable().empty()) << name;
        EXPECT_FALSE(s.PublicTable().empty()) << name;
        // Every pair is either placed or counted (pairs at 0001:00000000 of a
        // class starting there are relative address 0, and counted).
        EXPECT_EQ(s.LineTable().size() + static_cast<std::size_t>(s.LineErrorCount()), blocks.pairs) << name;
        // A block gives at most one source entry (blocks may repeat a head).
        EXPECT_LE(s.SourceTable().size(), blocks.heads) << name;
        if (!s.LineTable().empty()) {
            EXPECT_FALSE(s.SourceTable().empty()) << name;
        }

        // Every entry lies inside a class of its segment.
        auto inside = [&](std::uint16_t seg, std::uint32_t rel) {
            for (const auto& c : s.ClassTable())
                if (c.SegNumber == seg && s.ToRelAddr(c.BaseAddr) <= rel &&
                    rel - s.ToRelAddr(c.BaseAddr) < c.Size)
                    return true;
            return false;
        };
        for (const auto& e : s.PublicTable()) EXPECT_TRUE(inside(e.SegNumber, e.RelAddr)) << name;
        for (const auto& e : s.LineTable()) {
            EXPECT_TRUE(inside(e.SegNumber, e.RelAddr)) << name;
            EXPECT_NE(e.RelAddr, 0u) << name;
        }
        ExpectSorted(s.UnitTable(), name + " units");
        ExpectSorted(s.PublicTable(), name + " publics");
        ExpectSorted(s.LineTable(), name + " lines");
        ExpectSorted(s.SourceTable(), name + " sources");

        // Lookups agree with the tables: every line entry finds a line at
        // its own address (the first probed of equal ones), every source
        // file name is the file of some block head.
        for (const auto& e : s.LineTable()) {
            std::uint32_t offset = 1;
            const std::int32_t line = s.LineNumberAt(e.RelAddr, offset);
            if (s.UnitStartAt(e.RelAddr) != 0xFFFFFFFFu) {
                EXPECT_NE(line, 0) << name << " at " << e.RelAddr;
                EXPECT_EQ(offset, 0u) << name;
            }
        }
        const std::set<std::string> heads = testing::LineBlockFileNames(text);
        for (const auto& e : s.SourceTable()) {
            const std::string file = Word(e.FilePos);
            EXPECT_FALSE(file.empty()) << name;
            EXPECT_TRUE(heads.contains(file)) << name << ": " << file;
        }
        std::size_t named = 0;
        for (const auto& e : s.PublicTable()) {
            std::uint32_t offset = 1;
            if (!s.PublicNameAt(e.RelAddr, offset).empty()) {
                ++named;
                EXPECT_EQ(offset, 0u) << name;
            }
        }
        EXPECT_GT(named, s.PublicTable().size() / 2) << name;
    }
    EXPECT_GT(maps->size(), 0u);
}

}  // namespace
}  // namespace vorna
