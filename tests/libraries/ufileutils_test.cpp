/*
 * Checks the path, file, time and search helpers against real entries in temporary directories,
 * with expected values switched by kWindows where the platforms differ. Path tests work mainly on
 * plain strings; read, write and time tests prepare a file, call the helper and compare its bytes,
 * its error text or its time as days since 1899-12-30. Literal day numbers pin
 * UnixTimeToFileDateTime first, and the link and search tests then use that function to build
 * their own expectations and bounds. Search and deletion tests share a fixture that builds the
 * same tree anew for each test and strips its root from the results, so that order can be compared
 * too.
 */
#include "i-libs/Libraries/UFileUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <span>

#include "platform/Errors.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"

namespace fs = std::filesystem;
using namespace vorna;

namespace {

using vorna::testing::kWindows;
using vorna::testing::LocalCivilTime;
using vorna::testing::SetModifiedTime;
using vorna::testing::TempDir;
using vorna::testing::WriteFile;

ByteString Bytes(std::string_view text) { return ToBytes(text); }

}  // namespace

// --- Path helpers ------------------------------------------------------------

TEST(UFileUtilsPaths, ExtensionsFollowTheLastDotAfterTheLastSlash) {
    // ext is what ExtractFileExt must return, dot and letter case included; asMap is the path
    // after ChangeFileExt with ".map".
    struct Row {
        const char* path;
        const char* ext;
        const char* asMap;
    };
    // '\' and ':' end a directory part on Windows only.
    const Row posixRows[] = {
        {"x.y\\App", ".y\\App", "x.map"},
        {"c.d:e", ".d:e", "c.map"},
        {"C:\\Build\\App.EXE", ".EXE", "C:\\Build\\App.map"},
    };
    // In "x.y\\App" the backslash ends the directory here, so the dot belongs to the directory and
    // ".map" is appended. The POSIX table reads the same string as one name, whose extension
    // ".y\\App" is replaced to give "x.map".
    const Row windowsRows[] = {
        {"x.y\\App", "", "x.y\\App.map"},
        {"c.d:e", "", "c.d:e.map"},
        {"C:\\Build\\App.EXE", ".EXE", "C:\\Build\\App.map"},
        {"C:\\Build.d\\App", "", "C:\\Build.d\\App.map"},
        {"\\\\server\\share\\App.dll", ".dll", "\\\\server\\share\\App.map"},
        {"a.b:App", "", "a.b:App.map"},
    };
    // These rows hold on both platforms. A lone final dot is itself an extension, so "App."
    // becomes "App.map" and not "App..map". A leading dot also starts one, so ".profile" turns
    // into ".map". Where there is no extension, the new one is appended, even to an empty path or
    // one that ends in a slash.
    const Row rows[] = {
        {"App.EXE", ".EXE", "App.map"},
        {"dir/App.exe", ".exe", "dir/App.map"},
        {"/abs/dir/APP.Dll", ".Dll", "/abs/dir/APP.map"},
        {"a.b.c", ".c", "a.b.map"},
        {"App", "", "App.map"},
        {"App.", ".", "App.map"},
        {".profile", ".profile", ".map"},
        {"dir.d/App", "", "dir.d/App.map"},
        {"dir.d/", "", "dir.d/.map"},
        {"", "", ".map"},
        {"/", "", "/.map"},
        {"C:App.exe", ".exe", "C:App.map"},
        {"naïve dir/Modül.exe", ".exe", "naïve dir/Modül.map"},
    };
    // The tables have different lengths and so different array types; the explicit spans give both
    // arms of the conditional, and both list entries, one type.
    for (const auto table : {kWindows ? std::span<const Row>(windowsRows) : std::span<const Row>(posixRows),
                             std::span<const Row>(rows)})
        for (const auto& row : table) {
            EXPECT_EQ(ExtractFileExt(row.path), row.ext) << row.path;
            EXPECT_EQ(ChangeFileExt(row.path, ".map"), row.asMap) << row.path;
        }
    // Chained replacements as the pipeline derives its transient names.
    EXPECT_EQ(ChangeFileExt(ChangeFileExt("d/APP.EXE", ".map"), ".jdbg"), "d/APP.jdbg");
    // Each step replaces the previous extension and does not stack on it: d/APP.map becomes
    // d/APP.jdbg, then d/APP.vorna. The case of the stem is kept.
    EXPECT_EQ(ChangeFileExt(ChangeFileExt("d/APP.map", ".jdbg"), ".vorna"), "d/APP.vorna");
}

TEST(UFileUtilsPaths, LowerCaseTouchesOnlyAsciiLetters) {
    EXPECT_EQ(AsciiLowerCase(".EXE"), ".exe");
    EXPECT_EQ(AsciiLowerCase(".DlL"), ".dll");
    EXPECT_EQ(AsciiLowerCase("É.Ä-Z@[`"), "É.Ä-z@[`");  // bytes >= 0x80 and neighbours of A..Z unchanged
    // The name is whatever follows the last separator, so "a/" has an empty name and a path
    // without a separator is returned whole.
    EXPECT_EQ(ExtractFileName("a/b/c.exe"), "c.exe");
    EXPECT_EQ(ExtractFileName("c.exe"), "c.exe");
    EXPECT_EQ(ExtractFileName("a/"), "");
    // On POSIX the backslash and the colon are ordinary name characters, which makes the whole
    // string one file name.
    EXPECT_EQ(ExtractFileName("C:\\Build\\App.EXE"), kWindows ? "App.EXE" : "C:\\Build\\App.EXE");
    EXPECT_EQ(ExtractFileName("\\\\server\\share\\App.dll"),
              kWindows ? "App.dll" : "\\\\server\\share\\App.dll");
    EXPECT_EQ(ExtractFileName("a:b.exe"), kWindows ? "b.exe" : "a:b.exe");
}

TEST(UFileUtilsPaths, FileExistsOnlyForRegularFiles) {
    TempDir dir;
    WriteFile(dir / "file.exe", "x");
    // The folder and the pipe carry an .exe name like the real file, so a check that looked at the
    // name alone would fail here.
    fs::create_directory(dir / "folder.exe");
    if (!kWindows) {  // links and FIFOs: POSIX only
        fs::create_symlink(dir / "file.exe", dir / "link.exe");
        fs::create_symlink(dir / "nowhere", dir / "dangling.exe");
        // Asserted because a pipe that was never created would also make FileExists return false,
        // and the check below would then prove nothing.
        ASSERT_TRUE(vorna::testing::MakeFifo(dir / "pipe.exe"));
        // FileExists looks through a link at its target: a regular file counts, a missing target
        // does not.
        EXPECT_TRUE(FileExists(dir / "link.exe"));
        EXPECT_FALSE(FileExists(dir / "dangling.exe"));
        EXPECT_FALSE(FileExists(dir / "pipe.exe"));
    }

    EXPECT_TRUE(FileExists(dir / "file.exe"));
    EXPECT_FALSE(FileExists(dir / "folder.exe"));
    EXPECT_FALSE(FileExists(dir / "missing.exe"));
    EXPECT_FALSE(FileExists(""));
    EXPECT_TRUE(DirectoryExists(dir / "folder.exe"));
    EXPECT_FALSE(DirectoryExists(dir / "file.exe"));

    EXPECT_TRUE(DeleteFile(dir / "file.exe"));
    EXPECT_FALSE(FileExists(dir / "file.exe"));
    // Deleting a file that is already gone is reported by the return value, not by an exception.
    EXPECT_FALSE(DeleteFile(dir / "file.exe"));
}

TEST(UFileUtilsPaths, MaskMatching) {
    // The whole name must match, with case respected. A '?' takes exactly one character, so
    // "a?.log" rejects "a.log". A final ".*" may match nothing at all, which is why "README" fits
    // "*.*" and "abc" fits "abc.*", while "abcd" does not. An empty mask is no wildcard: it does
    // not match "app.exe".
    struct Row {
        const char* name;
        const char* mask;
        bool match;
    } rows[] = {
        {"a.txt", "*.txt", true},
        {"a.txt.bak", "*.txt", false},
        {"a.TXT", "*.txt", false},
        {"README", "*.*", true},
        {".hidden", "*.*", true},
        {"a.b.c", "*.*", true},
        {"abc", "abc.*", true},
        {"abc.d", "abc.*", true},
        {"abcd", "abc.*", false},
        {"a1.log", "a?.log", true},
        {"a.log", "a?.log", false},
        {"x", "*", true},
        {"", "*", true},
        {"aaaa", "*a*a*a*a", true},
        {"aaa", "*a*a*a*a", false},
        {"app.exe", "app.exe", true},
        {"app.exe", "", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(MatchesMask(row.name, row.mask), row.match) << row.name << " ~ " << row.mask;
}

// --- Reading ---------------------------------------------------------------

TEST(UFileUtilsRead, RangesOfATwelveByteFile) {
    TempDir dir;
    const std::string file = dir / "twelve.bin";
    // The explicit length is needed because the data holds a zero byte at index 10; built from the
    // bare literal, the view would end there with 10 bytes.
    WriteFile(file, std::string_view("0123456789\0B", 12));
    struct Row {
        // The count is cut to what the file still holds: offset 10 with count 4 gives the two
        // bytes at 10 and 11, and any offset from 12 on gives none. The rows with 2147483647 in
        // both fields would overflow a 32-bit sum of offset and count. With offset -5 and count 3
        // the result is the full "012", so the count is not reduced by the distance before the
        // start.
        std::int32_t offset, maxCount;
        std::string_view expected;
    } rows[] = {
        {0, 2147483647, std::string_view("0123456789\0B", 12)},
        {10, 4, std::string_view("\0B", 2)},
        {3, 4, "3456"},
        {11, 1, "B"},
        {12, 4, ""},
        {100, 4, ""},
        {2147483647, 2147483647, ""},
        {0, 0, ""},
        {5, -1, ""},
        {-5, 3, "012"},  // a negative offset reads from the start
        {-2147483647 - 1, 2147483647, std::string_view("0123456789\0B", 12)},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LoadFileRange(file, row.offset, row.maxCount), Bytes(row.expected))
            << row.offset << "," << row.maxCount;
    EXPECT_EQ(LoadFileToBytes(file), Bytes(std::string_view("0123456789\0B", 12)));
}

TEST(UFileUtilsRead, UnreadableSourcesGiveEmptyData) {
    TempDir dir;
    WriteFile(dir / "empty.bin", "");
    fs::create_directory(dir / "folder");
    // Opening a pipe for reading normally waits for a writer, so a loader that simply opened this
    // path would hang the test instead of failing it.
    vorna::testing::MakeFifo(dir / "pipe");  // must not block (POSIX only)
    // A named object, so that it lives until the end of the test and still covers the load in the
    // loop below.
    const vorna::testing::UnopenableFile held(dir / "unopenable.bin");
    // None of these paths may throw. It also means that a caller cannot tell a missing or
    // unreadable file from an empty one by the result alone.
    for (const std::string& path : {dir / "missing.bin", dir / "empty.bin", dir / "folder", dir / "pipe",
                                    dir / "unopenable.bin", dir / "no/such/dir/f.bin", std::string()})
        EXPECT_TRUE(LoadFileToBytes(path).empty()) << path;
    if (!kWindows && !vorna::testing::RunningAsRoot()) {  // root reads everything
        WriteFile(dir / "locked.bin", "secret");
        fs::permissions(dir / "locked.bin", fs::perms::none);
        EXPECT_TRUE(LoadFileToBytes(dir / "locked.bin").empty());
    }
}

// --- Writing -----------------------------------------------------------------

TEST(UFileUtilsWrite, SavedBytesReadBackExactly) {
    TempDir dir;
    ByteString data;
    // The cast keeps the low eight bits of i * 7. As 7 is odd, the bytes run through all 256
    // values before they repeat, so shifted or lost data shows up. The length passes 65536, which
    // lets the range read below start beyond 64 KiB.
    for (int i = 0; i < 70000; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
    SaveBytesToFile(dir / "out.bin", data);
    EXPECT_EQ(LoadFileToBytes(dir / "out.bin"), data);
    EXPECT_EQ(LoadFileRange(dir / "out.bin", 65536, 10),
              ByteString(data.begin() + 65536, data.begin() + 65546));

    // Replacing truncates; an empty byte string leaves an empty file.
    SaveBytesToFile(dir / "out.bin", Bytes("abc"));
    EXPECT_EQ(LoadFileToBytes(dir / "out.bin"), Bytes("abc"));
    SaveBytesToFile(dir / "out.bin", {});
    // Existence and size are asked separately because LoadFileToBytes returns empty data for a
    // missing file as well.
    EXPECT_TRUE(FileExists(dir / "out.bin"));
    EXPECT_EQ(fs::file_size(dir / "out.bin"), 0u);

    // Only the first `count` bytes; a count of 0 or less gives an empty file.
    const char buffer[] = "0123456789";
    SaveBufferToFile(dir / "part.bin", buffer, 4);
    EXPECT_EQ(LoadFileToBytes(dir / "part.bin"), Bytes("0123"));
    // The file still holds four bytes from the save above, so a size of 0 shows that a negative
    // count truncates and is not simply ignored.
    SaveBufferToFile(dir / "part.bin", buffer, -1);
    EXPECT_EQ(fs::file_size(dir / "part.bin"), 0u);
}

TEST(UFileUtilsWrite, UncreatableFileRaisesFileSaveWithSystemText) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    // Three ways for creation to fail: the parent directory is missing, a directory already has
    // the name, or the name is too long (300 letters plus ".vorna" make 306, where common file
    // systems stop at 255).
    struct Row {
        std::string path;
        int code;
    } rows[] = {
        {dir / "missing/dir/out.vorna", vorna::testing::kMissingDirectoryError},
        {dir / "folder", vorna::testing::kIsDirectoryError},
        {std::string(dir / std::string(300, 'n')) + ".vorna", vorna::testing::NameTooLongError()},
    };
    for (const auto& row : rows) {
        try {
            SaveBytesToFile(row.path, Bytes("data"));
            // ADD_FAILURE records the failure without leaving the function, so the remaining rows
            // still run.
            ADD_FAILURE() << "no error for " << row.path;
        } catch (const EFileSave& error) {
            EXPECT_STREQ(error.ClassName(), "EFileSave");
            // The "#13#10" stands in the message as six plain characters, not as a line break; the
            // check for '\n' below holds the message to a single line.
            const std::string expected =
                "Couldn't SaveBufferToFile \"" + row.path + "\".#13#10" + SysErrorMessage(row.code);
            EXPECT_EQ(error.Message(), expected);
            // The system text ends the message, so it must come without a closing full stop.
            EXPECT_NE(error.Message().back(), '.');
            EXPECT_EQ(error.Message().find('\n'), std::string::npos);
        }
    }
    // A failed save must not leave parent directories behind that it made on the way.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(UFileUtilsWrite, FailedWriteIsReportedNotSilentlyShort) {
    // On Linux this device can be opened for writing, but every write to it fails with ENOSPC.
    // That reaches the failure after creation, which the rows of the previous test cannot.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available here";
    try {
        SaveBytesToFile("/dev/full", Bytes("will not fit"));
        ADD_FAILURE() << "a write to a full device passed";
    } catch (const EFileSave& error) {
        // A failed write raises the same exception and wording as a failed creation; only the
        // system text differs.
        EXPECT_EQ(error.Message(),
                  "Couldn't SaveBufferToFile \"/dev/full\".#13#10" + SysErrorMessage(ENOSPC));
    }
}

// --- Times -------------------------------------------------------------------

TEST(UFileUtilsTimes, LocalTimeAtTwoSecondResolution) {
    TempDir dir;
    WriteFile(dir / "f.map", "x");
    // 1970-01-01 is day 25569 and 2024-06-15 comes 19889 days later, which gives 45458.
    const double dayOf20240615 = 45458;  // days from 1899-12-30
    // expectedSeconds counts from local midnight. For 23:59:59 it is 86398, still on the same day;
    // rounding up instead of cutting would move the time to the next day and fail the floor check.
    struct Row {
        int hour, minute, second, expectedSeconds;
    } rows[] = {
        {12, 34, 56, 12 * 3600 + 34 * 60 + 56},
        {12, 34, 57, 12 * 3600 + 34 * 60 + 56},  // odd seconds are cut to the even one below
        {0, 0, 1, 0},
        {23, 59, 59, 23 * 3600 + 59 * 60 + 58},
    };
    for (const auto& row : rows) {
        SetModifiedTime(dir / "f.map", LocalCivilTime(2024, 6, 15, row.hour, row.minute, row.second));
        const double t = FileModifiedTime(dir / "f.map");
        EXPECT_EQ(std::floor(t), dayOf20240615);
        // The time of day is a binary fraction and seldom exact, so it is rounded to whole seconds
        // before comparing: 12:34:56 is 45296 / 86400 of a day.
        EXPECT_EQ(std::llround((t - dayOf20240615) * 86400.0), row.expectedSeconds)
            << row.hour << ":" << row.minute << ":" << row.second;
    }
    // Midnight has no fraction, so an exact comparison works: 25569 plus the 3652 days from 1970
    // to 1980 is 29221.
    EXPECT_EQ(UnixTimeToFileDateTime(LocalCivilTime(1980, 1, 1, 0, 0, 0)), 29221.0);
    // Day zero of the scale. Before it the day number is negative but the fraction still counts
    // forward from midnight, so on POSIX 18:00 on 1899-12-29 is day -1 with .75 of a day, written
    // -1.75 and not -0.25.
    EXPECT_EQ(UnixTimeToFileDateTime(LocalCivilTime(1899, 12, 30, 0, 0, 0)), 0.0);
    // Windows converts through a DOS date and time, which begin in 1980.
    EXPECT_EQ(UnixTimeToFileDateTime(LocalCivilTime(1899, 12, 29, 18, 0, 0)), kWindows ? 0.0 : -1.75);
}

// Paris time's offset from UTC at a moment, in hours: 2 from the last Sunday
// of March to the last Sunday of October (both at 01:00 UTC), else 1.
static int ParisOffsetHoursAt(std::time_t utc) {
    using namespace std::chrono;
    const sys_seconds at{seconds{utc}};
    // The UTC year is enough: around New Year, when Paris may already be in the next year, the
    // offset is 1 either way.
    const year y = year_month_day{floor<days>(at)}.year();
    const sys_seconds summerFrom = sys_days{y / March / Sunday[last]} + hours{1};
    const sys_seconds summerUntil = sys_days{y / October / Sunday[last]} + hours{1};
    // The start belongs to summer and the end does not: in 2024 the offset is 2 from March 31,
    // 01:00:00 UTC, and 1 again from October 27, 01:00:00 UTC.
    return at >= summerFrom && at < summerUntil ? 2 : 1;
}

TEST(UFileUtilsTimes, DaylightSavingTimeInParis) {
    // Kept as a named object for the whole test, since the file times and the direct conversions
    // below both depend on the Paris zone.
    const vorna::testing::ParisTime paris;
    if (!paris.active()) GTEST_SKIP() << paris.kInactiveReason;
    TempDir dir;
    WriteFile(dir / "f.map", "x");
    // POSIX takes each time's own offset; Windows (FileTimeToLocalFileTime)
    // takes the offset in force now for every time, summer or winter.
    const int nowOffset = ParisOffsetHoursAt(std::time(nullptr));
    // The rows come in pairs on either side of a change. On POSIX the March pair is one second
    // apart in UTC but 3602 seconds apart in the result: 01:59:58 local time is followed by
    // 03:00:00.
    struct Row {
        const char* name;
        std::time_t utc;
        int ownOffsetHours;
    } rows[] = {
        {"2024-07-01 10:00:01 UTC, summer", 1719828001, 2},
        {"2024-01-15 10:00:01 UTC, winter", 1705312801, 1},
        {"2024-03-31 00:59:59 UTC, the last winter second", 1711846799, 1},
        {"2024-03-31 01:00:00 UTC, the first summer second", 1711846800, 2},
        {"2024-10-27 00:59:59 UTC, the last summer second", 1729990799, 2},
        {"2024-10-27 01:00:00 UTC, winter again", 1729990800, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // For the first row on POSIX, 1719828001 + 7200 = 1719835201, which is cut to 1719835200,
        // or 12:00:00 in Paris. Whole-hour offsets are even numbers of seconds, so cutting before
        // or after the shift gives the same value.
        const std::int64_t local = row.utc + 3600 * (kWindows ? nowOffset : row.ownOffsetHours);
        const std::int64_t expected = local - local % 2;  // two-second resolution
        SetModifiedTime(dir / "f.map", row.utc);
        // Seconds of local time since 1970, from days since 1899-12-30.
        auto seconds = [](double t) { return std::llround((t - 25569.0) * 86400.0); };
        // The same moment is checked through the file and by direct conversion; if only the first
        // fails, the fault lies in storing or reading the file's time.
        EXPECT_EQ(seconds(FileModifiedTime(dir / "f.map")), expected);
        EXPECT_EQ(seconds(UnixTimeToFileDateTime(row.utc)), expected);
    }
}

TEST(UFileUtilsTimes, MissingEntriesDirectoriesAndWildcards) {
    TempDir dir;
    // 0.0 is the answer for "no such entry", whether a plain name is missing, a mask matches
    // nothing or the path is empty.
    EXPECT_EQ(FileModifiedTime(dir / "missing.map"), 0.0);
    EXPECT_EQ(FileModifiedTime(dir / "*.nothing"), 0.0);
    EXPECT_EQ(FileModifiedTime(""), 0.0);

    fs::create_directory(dir / "sub");
    SetModifiedTime(dir / "sub", LocalCivilTime(2020, 1, 2, 3, 4, 6));
    EXPECT_EQ(FileModifiedTime(dir / "sub"), UnixTimeToFileDateTime(LocalCivilTime(2020, 1, 2, 3, 4, 6)));

    // b.map is created first and is later given the newer time, so choosing by creation order or
    // by latest time would return 2022 and fail the "*.map" check.
    WriteFile(dir / "b.map", "b");
    WriteFile(dir / "a.map", "a");
    SetModifiedTime(dir / "a.map", LocalCivilTime(2021, 5, 5, 5, 5, 4));
    SetModifiedTime(dir / "b.map", LocalCivilTime(2022, 5, 5, 5, 5, 4));
    // The first match in name order.
    EXPECT_EQ(FileModifiedTime(dir / "*.map"), UnixTimeToFileDateTime(LocalCivilTime(2021, 5, 5, 5, 5, 4)));
    // The '?' stands for the dot here, so the mask finds b.map.
    EXPECT_EQ(FileModifiedTime(dir / "b?map"), UnixTimeToFileDateTime(LocalCivilTime(2022, 5, 5, 5, 5, 4)));

    // A dangling link still has a time of its own (links: POSIX only).
    if (!kWindows) {
        fs::create_symlink(dir / "nowhere", dir / "dangling.map");
        EXPECT_NE(FileModifiedTime(dir / "dangling.map"), 0.0);
    }
}

using Paths = std::vector<std::string>;

TEST(UFileUtilsTimes, ALinkHasItsTargetsTimeHoweverItIsFound) {
    if (kWindows) GTEST_SKIP() << "symbolic links: POSIX only";
    TempDir dir;
    // The two times lie more than two years apart, so taking the wrong one cannot pass as a
    // rounding difference.
    const std::time_t targetTime = LocalCivilTime(2021, 3, 4, 10, 0, 0),
                      linkTime = LocalCivilTime(2023, 7, 8, 12, 0, 0);
    const TDateTime target = UnixTimeToFileDateTime(targetTime), own = UnixTimeToFileDateTime(linkTime);
    WriteFile(dir / "target.bin", "t");
    SetModifiedTime(dir / "target.bin", targetTime);
    fs::create_symlink(dir / "target.bin", dir / "link.bin");
    fs::create_symlink(dir / "nowhere", dir / "dead.bin");
    SetModifiedTime(dir / "link.bin", linkTime);  // the links' own times
    SetModifiedTime(dir / "dead.bin", linkTime);

    // A live link answers with its target's 2021 time whether it is found by exact name or by
    // mask. The dead link has no target to ask, so it falls back to its own 2023 time.
    for (const char* name : {"link.bin", "lin?.bin", "l*"})
        EXPECT_EQ(FileModifiedTime(dir / name), target) << name;
    for (const char* name : {"dead.bin", "dea?.bin"}) EXPECT_EQ(FileModifiedTime(dir / name), own) << name;

    // CollectFiles' bounds see the same times.
    const double second = 1.0 / 86400.0;
    Paths list;
    // The bounds are exclusive and file times move in steps of two seconds, so a window of two
    // seconds either way admits exactly the target's time.
    CollectFiles(dir.path(), "l*", list, false, target - 2 * second, target + 2 * second);
    EXPECT_EQ(list, Paths{dir / "link.bin"});
    list.clear();
    // link.bin matches "l*" and its own time lies inside this window, yet it must be absent: the
    // filter uses the target's time. Only dead.bin, judged by its own time, remains.
    CollectFiles(dir.path(), "l*;d*", list, false, own - 2 * second, own + 2 * second);
    EXPECT_EQ(list, Paths{dir / "dead.bin"});
}

// --- Searches ------------------------------------------------------------------

class UFileUtilsTree : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a.txt", "b.log", "c.txt", "noext", ".dot.txt", "sub/d.txt", "sub/e.log",
                                 "sub/deeper/g.log", "sub2/h.txt", ".hidden/f.txt", ".hidden/i.log"}) {
            // Makes the whole chain of parents, as for sub/deeper/g.log, and does nothing when the
            // directory is already there.
            fs::create_directories(fs::path(dir / name).parent_path());
            WriteFile(dir / name, name);
        }
        // No file path leads to this directory, so it has to be created by itself.
        fs::create_directory(dir / "empty");
    }
    // Cuts the root and its slash off each path, so the searches must return the root exactly as
    // given, joined by '/'. A path that starts differently is recorded as a failure; ASSERT could
    // not be used, as it needs a function that returns void.
    std::vector<std::string> Rel(const std::vector<std::string>& list) const {
        std::vector<std::string> result;
        for (const auto& p : list) {
            EXPECT_EQ(p.compare(0, dir.path().size() + 1, dir.path() + "/"), 0) << p;
            result.push_back(p.substr(dir.path().size() + 1));
        }
        return result;
    }
    TempDir dir;
};

TEST_F(UFileUtilsTree, MasksAreServedLastToFirstEachWithItsWholeRecursion) {
    Paths list;
    // The last mask, "*.log", is served first. Within one mask the names are sorted, and '.' sorts
    // before letters, which puts .dot.txt ahead of a.txt.
    CollectFiles(dir.path(), "*.txt;*.log", list, false, 0, 0);
    EXPECT_EQ(Rel(list), (Paths{"b.log", ".dot.txt", "a.txt", "c.txt"}));

    list.clear();
    // For each mask a directory's own files come first, then its subdirectories in name order. The
    // files in .hidden match the masks but are absent, because dot-directories are not entered.
    CollectFiles(dir.path(), "*.txt;*.log", list, true, 0, 0);
    EXPECT_EQ(Rel(list), (Paths{"b.log", "sub/e.log", "sub/deeper/g.log", ".dot.txt", "a.txt", "c.txt",
                                "sub/d.txt", "sub2/h.txt"}));

    // Blanks and control characters around masks are trimmed; an empty mask is "*.*".
    list.clear();
    // This splits into "*.log" and a blank mask. The blank one comes last, so it is served first
    // and lists all five files; b.log then appears a second time because duplicates are not
    // removed.
    CollectFiles(dir.path(), " \t*.log ; ", list, false, 0, 0);
    EXPECT_EQ(Rel(list), (Paths{".dot.txt", "a.txt", "b.log", "c.txt", "noext", "b.log"}));

    // A trailing separator is not doubled; the list is appended to.
    list = {"kept"};
    CollectFiles(dir.path() + "/", "*.log", list, true, 0, 0);
    EXPECT_EQ(list, (Paths{"kept", dir / "b.log", dir / "sub/e.log", dir / "sub/deeper/g.log"}));
}

TEST_F(UFileUtilsTree, TimeBoundsAreExclusive) {
    SetModifiedTime(dir / "a.txt", LocalCivilTime(2020, 1, 1, 10, 0, 0));
    SetModifiedTime(dir / "c.txt", LocalCivilTime(2020, 1, 1, 11, 0, 0));
    SetModifiedTime(dir / ".dot.txt", LocalCivilTime(2020, 1, 1, 12, 0, 0));
    // The limits equal the times of a.txt and .dot.txt exactly, since both sides pass through the
    // same conversion. Strict comparison on both ends therefore leaves only c.txt.
    const double lo = UnixTimeToFileDateTime(LocalCivilTime(2020, 1, 1, 10, 0, 0));
    const double hi = UnixTimeToFileDateTime(LocalCivilTime(2020, 1, 1, 12, 0, 0));
    Paths list;
    CollectFiles(dir.path(), "*.txt", list, false, lo, hi);
    EXPECT_EQ(Rel(list), (Paths{"c.txt"}));
    list.clear();
    CollectFiles(dir.path(), "*.txt", list, false, lo, 0);  // 0: no upper bound
    EXPECT_EQ(Rel(list), (Paths{".dot.txt", "c.txt"}));
    list.clear();
    CollectFiles(dir.path(), "*.txt", list, false, 0, hi);  // 0: no lower bound
    EXPECT_EQ(Rel(list), (Paths{"a.txt", "c.txt"}));
}

TEST_F(UFileUtilsTree, DirectoriesDepthFirstWithoutDotDirectories) {
    Paths list;
    // Each directory stands before its children, hence sub, sub/deeper, sub2.
    CollectDirs(dir.path(), list, true);
    EXPECT_EQ(Rel(list), (Paths{"empty", "sub", "sub/deeper", "sub2"}));
    list.clear();
    CollectDirs(dir.path(), list, false);
    EXPECT_EQ(Rel(list), (Paths{"empty", "sub", "sub2"}));
    list.clear();
    // Both searches add to the same list, so one check at the end shows that neither found
    // anything under a missing root.
    CollectDirs(dir / "missing", list, true);
    CollectFiles(dir / "missing", "*.*", list, true, 0, 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(UFileUtilsTree, LinksAreEntriesNeverFollowedAndSpecialFilesAreLeftOut) {
    if (kWindows) GTEST_SKIP() << "symbolic links and FIFOs: POSIX only";
    TempDir outside;
    WriteFile(outside / "precious.txt", "keep me");
    fs::create_directory_symlink(outside.path(), dir / "sub/linkdir");
    fs::create_symlink(dir / "a.txt", dir / "sub/link.txt");
    ASSERT_TRUE(vorna::testing::MakeFifo(dir / "sub/pipe.txt"));

    Paths list;
    // linkdir is listed like a file although it points at a directory, and precious.txt does not
    // appear because the search never goes through the link. The pipe matches the mask but is left
    // out.
    CollectFiles(dir / "sub", "*.*", list, true, 0, 0);
    EXPECT_EQ(list, (Paths{dir / "sub/d.txt", dir / "sub/e.log", dir / "sub/link.txt", dir / "sub/linkdir",
                           dir / "sub/deeper/g.log"}));
    list.clear();
    CollectDirs(dir / "sub", list, true);
    EXPECT_EQ(list, (Paths{dir / "sub/deeper"}));

    // Deleting the tree removes the links, not what they point at; the FIFO
    // (a system entry) stays, and so does its directory.
    DeleteDirTree(dir / "sub");
    EXPECT_TRUE(fs::exists(outside / "precious.txt"));
    // symlink_status examines the link itself. A plain exists would follow it, and a link left
    // dangling would look as if it had been removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "sub/linkdir")));
    EXPECT_FALSE(fs::exists(dir / "sub/d.txt"));
    EXPECT_FALSE(fs::exists(dir / "sub/deeper"));
    // The pipe keeps sub from becoming empty, so sub stays, while sub/deeper could be emptied and
    // removed.
    EXPECT_TRUE(fs::exists(dir / "sub/pipe.txt"));
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
}

TEST_F(UFileUtilsTree, HiddenAndSystemAttributes) {
    // The first call also serves as the probe: where attributes are not supported it returns false
    // and the test is skipped.
    if (!vorna::testing::SetHiddenAndSystem(dir / "sub", true, false))
        GTEST_SKIP() << "no hidden or system attributes on this system (Windows only)";
    ASSERT_TRUE(vorna::testing::SetHiddenAndSystem(dir / "c.txt", false, true));
    ASSERT_TRUE(vorna::testing::SetHiddenAndSystem(dir / "a.txt", true, false));
    // Files: hidden ones are listed, system ones are not; a hidden
    // directory is searched but not listed by CollectDirs.
    Paths list;
    CollectFiles(dir.path(), "*.txt", list, true, 0, 0);
    EXPECT_EQ(Rel(list), (Paths{".dot.txt", "a.txt", "sub/d.txt", "sub2/h.txt"}));
    list.clear();
    CollectDirs(dir.path(), list, true);
    // sub/deeper is not hidden itself but is missing too, so CollectDirs does not descend into a
    // hidden directory, whereas CollectFiles above found sub/d.txt there.
    EXPECT_EQ(Rel(list), (Paths{"empty", "sub2"}));
    // FileModifiedTime admits every kind of entry.
    EXPECT_NE(FileModifiedTime(dir / "c.txt"), 0.0);
    EXPECT_NE(FileModifiedTime(dir / "sub"), 0.0);
}

TEST_F(UFileUtilsTree, DeleteDirTreeKeepsWhatTheSearchesLeaveOut) {
    DeleteDirTree(dir / "sub2");
    EXPECT_FALSE(fs::exists(dir / "sub2"));

    // The dot-directory is never listed, so it and the root stay; all else goes.
    DeleteDirTree(dir.path());
    Paths left;
    // Constructing this iterator throws if the root is gone, so the loop also shows that the root
    // was kept. Its order is unspecified, hence the sort before comparing.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        left.push_back(e.path().generic_string());
    std::sort(left.begin(), left.end());
    const fs::path root(dir.path());
    EXPECT_EQ(left, (Paths{(root / ".hidden").generic_string(), (root / ".hidden/f.txt").generic_string(),
                           (root / ".hidden/i.log").generic_string()}));

    DeleteDirTree(dir / "missing");  // nothing to do, nothing reported
}

TEST_F(UFileUtilsTree, ExitTimeListsRemoveFilesThenTrees) {
    DeleteFilesAndDirsListedForExit();  // both lists absent: nothing happens
    EXPECT_TRUE(fs::exists(dir / "a.txt"));

    // The list mixes a real file, a missing path and an empty directory; the last two must neither
    // stop the run nor be reported.
    FilesToDeleteAtExit = std::make_unique<Paths>(Paths{dir / "a.txt", dir / "missing", dir / "empty"});
    DirsToDeleteAtExit = std::make_unique<Paths>(Paths{dir / "sub"});
    DeleteFilesAndDirsListedForExit();
    // The lists are global and still set after the call; without the resets a later call in this
    // process would work through this test's paths again.
    FilesToDeleteAtExit.reset();
    DirsToDeleteAtExit.reset();
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_TRUE(fs::exists(dir / "empty"));  // a directory in the file list is no file
    EXPECT_FALSE(fs::exists(dir / "sub"));
    EXPECT_TRUE(fs::exists(dir / "c.txt"));
}
