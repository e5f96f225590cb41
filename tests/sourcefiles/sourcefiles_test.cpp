// SourceFinder's rules on a made-up tree (earlier folder, then shallower,
// then by path; letter case; paths; folders of a file's name), bad trees
// (missing folders, links back up the tree, trees deeper than the search
// goes), the path rewrites, the checksum and the reading of source text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "sourcefiles/FileDigest.h"
#include "sourcefiles/SourceFileSystem.h"
#include "sourcefiles/SourceFinder.h"
#include "sourcefiles/SourceMap.h"
#include "sourcefiles/SourcePaths.h"
#include "sourcefiles/SourceText.h"
#include "tests/support/TestFiles.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

// The finder's form of a path made up in the test (absolute, the system's
// separators).
std::string Normal(const std::string& path) { return Utf8OfPath(AbsolutePath(PathFromUtf8(path))); }

// Makes the parent folders first, so a test can name a file at any depth in one call.
void Put(const TempDir& dir, const std::string& name, const std::string& text = "x") {
    fs::create_directories(PathFromUtf8(dir / name).parent_path());
    WriteFile(dir / name, text);
}

// Two search folders, one and two, and a folder outside that no finder is given. Unit1.pas lies in
// both at several depths; the other entries stand for further rules. SetUp builds the tree anew
// for each test, which then makes its own finder over it.
class FinderTree : public ::testing::Test {
protected:
    void SetUp() override {
        Put(dir, "one/Unit1.pas");
        Put(dir, "one/sub/deeper/Unit1.pas");
        Put(dir, "one/sub/Unit2.PAS");
        // b is made before a, so an answer of a/Dup.pas cannot come from the order of creation.
        Put(dir, "one/b/Dup.pas");
        Put(dir, "one/a/Dup.pas");
        Put(dir, "one/rel/Inc.inc");
        Put(dir, "one/\xC3\xBCnit\xC3\xA9.pas");  // "ünité.pas"
        // A folder named like a source file, in the earlier search folder: a search that took it
        // for a match would not give two/x/Folder.pas.
        fs::create_directories(PathFromUtf8(dir / "one/Folder.pas"));
        Put(dir, "two/Unit1.pas");
        Put(dir, "two/OnlyHere.pas");
        Put(dir, "two/x/Folder.pas");
        Put(dir, "outside/Abs.pas");
    }
    TempDir dir{"sourcefinder"};
};

TEST_F(FinderTree, NamesResolveByFolderThenDepthThenPath) {
    const SourceFinder finder({dir / "one", dir / "two"});
    struct Case {
        std::string name, want;
        std::vector<std::string> passedOver;
    };
    const std::string abs = Normal(dir / "outside/Abs.pas");
    const Case cases[] = {
        // The earlier folder wins over a shallower file of a later one; within
        // a folder the shallower file wins.
        {"Unit1.pas", "one/Unit1.pas", {"one/sub/deeper/Unit1.pas", "two/Unit1.pas"}},
        {"UNIT1.PAS", "one/Unit1.pas", {"one/sub/deeper/Unit1.pas", "two/Unit1.pas"}},
        {"unit2.pas", "one/sub/Unit2.PAS", {}},
        {"\xC3\x9CNIT\xC3\x89.PAS", "one/\xC3\xBCnit\xC3\xA9.pas", {}},  // letters beyond ASCII
        {"Dup.pas", "one/a/Dup.pas", {"one/b/Dup.pas"}},                 // same depth: by path
        {"OnlyHere.pas", "two/OnlyHere.pas", {}},
        {"Folder.pas", "two/x/Folder.pas", {}},                     // a folder of the name is no match
        {"rel\\Inc.inc", "one/rel/Inc.inc", {}},                    // a relative path, under a folder
        {"C:\\build\\gone\\OnlyHere.pas", "two/OnlyHere.pas", {}},  // a path not here: by its name
        {abs, "outside/Abs.pas", {}},                               // an absolute path that exists
        {"Missing.pas", "", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceFound found = finder.Find(c.name);
        // An empty want stands for "not found" and is compared as it is; joined to dir it would
        // turn into a path.
        EXPECT_EQ(found.path, c.want.empty() ? "" : Normal(dir / c.want));
        std::vector<std::string> others;
        for (const std::string& o : c.passedOver) others.push_back(Normal(dir / o));
        // The order counts as well: for Unit1.pas the deeper copy under one comes before the
        // shallower copy under two, as the folder ranks before the depth.
        EXPECT_EQ(found.passedOver, others);
    }
    EXPECT_TRUE(finder.Notes().empty());
}

TEST_F(FinderTree, OnlyTheNamesAskedForAreKept) {
    // The list holds a whole Windows path in lower case, yet Find is asked for Unit1.pas: a name
    // is kept by its last part, whatever its letter case. OnlyHere.pas lies in two but is not
    // listed, so it is not found.
    const std::vector<std::string_view> names = {"c:\\src\\unit1.pas", "Dup.pas"};
    const SourceFinder finder({dir / "one", dir / "two"}, &names);
    EXPECT_EQ(finder.Find("Unit1.pas").path, Normal(dir / "one/Unit1.pas"));
    EXPECT_EQ(finder.Find("Dup.pas").path, Normal(dir / "one/a/Dup.pas"));
    EXPECT_EQ(finder.Find("OnlyHere.pas").path, "");
}

TEST_F(FinderTree, FoldersThatAreNotThereAreRefusedByName) {
    // One path that does not exist and one that is a file. The good folder comes first in the
    // finder's list, so the message has to pick out the bad one.
    for (const std::string& bad : {dir / "absent", dir / "one/Unit1.pas"}) {
        try {
            SourceFinder finder({dir / "one", bad});
            ADD_FAILURE() << bad << " was taken";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find(bad), std::string::npos) << e.Message();
        }
    }
}

TEST(SourceFinderTest, LinksBackUpTheTreeAreFollowedOnce) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#endif
    TempDir dir("sourceloops");
    Put(dir, "root/a/b/Deep.pas");
    Put(dir, "elsewhere/Linked.pas");
    // A relative target counts from the folder that holds the link, so a/up leads to root; b/top
    // leads there by its full path. Without a check for folders already searched, Deep.pas would
    // turn up again through either.
    fs::create_directory_symlink("..", PathFromUtf8(dir / "root/a/up"));
    fs::create_directory_symlink(PathFromUtf8(dir / "root"), PathFromUtf8(dir / "root/a/b/top"));
    // This link leads out of the tree and is to be followed; the file is then reported under the
    // link's path, root/linked, not under elsewhere.
    fs::create_directory_symlink(PathFromUtf8(dir / "elsewhere"), PathFromUtf8(dir / "root/linked"));
    fs::create_directory_symlink("self", PathFromUtf8(dir / "root/self"));  // a link to itself
    fs::create_symlink("nowhere.pas", PathFromUtf8(dir / "root/Dangling.pas"));
    const SourceFinder finder({dir / "root"});
    const SourceFound deep = finder.Find("Deep.pas");
    EXPECT_EQ(deep.path, Normal(dir / "root/a/b/Deep.pas"));
    EXPECT_TRUE(deep.passedOver.empty());  // each folder searched once
    EXPECT_EQ(finder.Find("Linked.pas").path, Normal(dir / "root/linked/Linked.pas"));
    EXPECT_EQ(finder.Find("Dangling.pas").path, "");
}

TEST(SourceFinderTest, TreesDeeperThanTheSearchAreCutWithANote) {
    TempDir dir("sourcedeep");
    std::string path = "root";
    // Put makes the folders in between, so three files build the whole chain: one near the top,
    // one exactly at the limit, which must still be found, and one ten levels past it.
    for (std::size_t level = 1; level <= SourceFinder::kMaxDepth + 20; ++level) {
        path += "/d";
        if (level == 10) Put(dir, path + "/Near.pas");
        if (level == SourceFinder::kMaxDepth) Put(dir, path + "/Last.pas");
        if (level == SourceFinder::kMaxDepth + 10) Put(dir, path + "/Far.pas");
    }
    const SourceFinder finder({dir / "root"});
    EXPECT_NE(finder.Find("Near.pas").path, "");
    EXPECT_NE(finder.Find("Last.pas").path, "");
    EXPECT_EQ(finder.Find("Far.pas").path, "");
    ASSERT_EQ(finder.Notes().size(), 1u);
    EXPECT_NE(finder.Notes()[0].find(std::to_string(SourceFinder::kMaxDepth) + " levels"), std::string::npos)
        << finder.Notes()[0];
}

TEST(SourceFinderTest, SearchPathsSplitAtTheSystemsSeparator) {
    const std::string s(1, SearchPathSeparator());
    // The doubled separator and the one at the end leave empty parts, which are dropped, so five
    // parts become three.
    EXPECT_EQ(SplitSearchPath("a" + s + "b" + s + s + "c" + s), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(SplitSearchPath(s).empty());
    EXPECT_EQ(SplitSearchPath("one folder"), (std::vector<std::string>{"one folder"}));
}

TEST(SourceMapTest, PrefixesAreRewrittenAtFolderBoundaries) {
    // /srv/build stands ahead of the shorter /srv, and /srv/buildings fits only the latter. The
    // second mapping ends in a separator on its left side alone, yet D:\b\lib\x.pas must give
    // /mnt/b/lib/x.pas, with the separators of the new side.
    const std::vector<SourceMapping> maps = {*ParseSourceMapping("/srv/build=C:\\work"),
                                             *ParseSourceMapping("D:\\b\\=/mnt/b"),
                                             *ParseSourceMapping("/srv=\\\\server\\share")};
    const std::pair<std::string, std::string> cases[] = {
        {"/srv/build/src/Unit1.pas", "C:\\work\\src\\Unit1.pas"},
        {"/srv/build", "C:\\work"},
        {"/srv/buildings/x.pas", "\\\\server\\share\\buildings\\x.pas"},  // not the first: no boundary
        {"D:\\b\\lib\\x.pas", "/mnt/b/lib/x.pas"},
        {"D:/b/x.pas", "/mnt/b/x.pas"},    // '/' and '\' are one separator
        {"d:\\b\\x.pas", "d:\\b\\x.pas"},  // letters as they are
        {"Unit1.pas", "Unit1.pas"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MapSourcePath(in, maps), out) << in;
    // A mapping needs an equals sign and something before it. The split is at the first sign, so
    // a=b=c maps a to b=c.
    EXPECT_FALSE(ParseSourceMapping("nothing"));
    EXPECT_FALSE(ParseSourceMapping("=C:\\x"));
    EXPECT_EQ(ParseSourceMapping("a=b=c")->to, "b=c");
}

TEST(FileDigestTest, Sha256OfFilesAndFilesThatCannotBeRead) {
    TempDir dir("digest");
    const std::string file = dir.Write("abc.txt", "abc");
    Sha256Digest digest{};
    std::string error;
    ASSERT_TRUE(Sha256OfFile(file, digest, error)) << error;
    // The standard's own example ("abc").
    EXPECT_EQ(DigestText(digest), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    std::string big(200000, 'q');
    // The comma operator runs from left to right: the file is written, then hashed into digest,
    // then digest is turned into text.
    EXPECT_EQ(
        DigestText(Sha256OfBytes(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()))),
        (dir.Write("big", big), Sha256OfFile(dir / "big", digest, error), DigestText(digest)));
    EXPECT_FALSE(Sha256OfFile(dir / "absent", digest, error));
    EXPECT_FALSE(error.empty());
#ifdef __linux__
    // A regular file whose read fails (even for root): the process's memory at 0.
    EXPECT_FALSE(Sha256OfFile("/proc/self/mem", digest, error));
#endif
}

TEST(SourceTextTest, EncodingsAndLineEnds) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // The UTF-16 row gives its length, 10 (a mark of two bytes and four units of two), because the
    // text holds zero bytes. Its literal is split after \xFE, as the a that follows is a hex digit
    // and would join the escape. A line end at the very end adds no empty line, so the first row
    // has two lines.
    const Case cases[] = {
        {"UTF-8, CR LF", "a\r\nb\r\n", {"a", "b"}},
        {"UTF-8 with BOM, no last end", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\nx", {"\xC3\xA9t\xC3\xA9", "x"}},
        {"ANSI", "caf\xE9\n\x80", {"caf\xC3\xA9", "\xE2\x82\xAC"}},
        {"UTF-16 LE",
         std::string("\xFF\xFE"
                     "a\0\r\0\n\0\xE9\0",
                     10),
         {"a", "\xC3\xA9"}},
        {"empty lines kept", "\n\nz", {"", "", "z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SourceText text = SourceText::FromBytes(c.bytes);
        ASSERT_EQ(text.LineCount(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(text.Line(i + 1), c.lines[i]);
    }
}

TEST(SourceTextTest, ContextStopsAtTheEnds) {
    const SourceText text = SourceText::FromBytes("1\n2\n3\n4\n5\n6\n");
    auto numbers = [&](std::uint32_t line) {
        std::vector<std::uint32_t> out;
        for (const auto& l : ContextLines(text, line, 2))
            out.push_back(l.current ? l.number * 100 : l.number);
        return out;
    };
    EXPECT_EQ(numbers(1), (std::vector<std::uint32_t>{100, 2, 3}));
    EXPECT_EQ(numbers(4), (std::vector<std::uint32_t>{2, 3, 400, 5, 6}));
    EXPECT_EQ(numbers(6), (std::vector<std::uint32_t>{4, 5, 600}));
    EXPECT_TRUE(numbers(7).empty());  // the file is not the one built
    EXPECT_TRUE(numbers(0).empty());
}

TEST(SourceLinesTest, EachFileIsFoundAndReadOnce) {
    TempDir dir("sourcelines");
    Put(dir, "src/Unit1.pas", "one\ntwo\nthree\n");
    SourceLines sources({dir / "src"});
    const auto shown = sources.For("UNIT1.PAS", 2);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->path, Normal(dir / "src/Unit1.pas"));
    ASSERT_EQ(shown->lines.size(), 3u);
    EXPECT_TRUE(shown->lines[1].current);
    fs::remove(PathFromUtf8(dir / "src/Unit1.pas"));  // read once: still shown
    // Another line than in the first call, so it is the file's text that is kept, not just the
    // earlier answer.
    EXPECT_TRUE(sources.For("UNIT1.PAS", 3));
    EXPECT_FALSE(sources.For("Other.pas", 1));
    EXPECT_FALSE(sources.For("UNIT1.PAS", 9));
}

}  // namespace
}  // namespace vorna::testing
