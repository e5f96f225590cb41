// The pipeline and the run, called in-process.
#include "tool/UVORNA.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/Errors.h"
#include "tests/tool/ToolTestSupport.h"
#include "i-libs/Libraries/UCompressor.h"

using namespace vorna;
using namespace vorna::testing;

namespace {

// Carries the MZ mark but is no usable module, so a test that gets as far as embedding fails there
// and can inspect the files left on disk.
const std::string kJunkModule = "MZ but nothing a resource could be added to";

// Only a vorna Exception is caught; anything else propagates and fails the test. className is
// written only when one is caught, so it otherwise keeps its old value.
std::string MessageOf(const std::function<void()>& body, std::string* className = nullptr) {
    try {
        body();
    } catch (const Exception& error) {
        if (className) *className = error.ClassName();
        return error.Message();
    }
    // A body that throws nothing yields this text, which matches no expected message, so the
    // caller's comparison fails readably.
    return "(no error)";
}

TEST(MapAge, ExactlyFiveMinutesPassesOnEveryDay) {
    // Whatever rounding the day numbers carry, the comparison is in seconds.
    for (double day = 29221; day < 75971; day += 97.0) {
        // The step of an hour plus two seconds gives 24 samples a day, each at a different
        // minute-and-second offset: 0, 3602, up to 82846.
        for (int second = 0; second < 86400; second += 3602) {
            const double module = day + (second + 300) / 86400.0;
            const double map = day + second / 86400.0;
            ASSERT_FALSE(MapFileTooOld(map, module)) << day << " " << second;
            // Two more seconds back makes the gap 302 seconds, the first step past the limit at
            // two-second resolution.
            ASSERT_TRUE(MapFileTooOld(map - 2 / 86400.0, module)) << day << " " << second;
            ASSERT_FALSE(MapFileTooOld(module + 1, module));  // newer MAP
        }
    }
    // Near day zero doubles are far finer than at day 29221, so the same 300 and 302 second cases
    // are checked there too.
    EXPECT_FALSE(MapFileTooOld(0, 300 / 86400.0));
    EXPECT_TRUE(MapFileTooOld(0, 302 / 86400.0));
    EXPECT_DOUBLE_EQ(MapAgeTolerance * 1440.0, 5.0);
}

TEST(RunVornaPack, UsageGoesToTheGivenStream) {
    TempDir dir;
    std::ostringstream out;
    EXPECT_EQ(RunVornaPack({}, out), 0);
    EXPECT_EQ(
        out.str(),
        "VORNAPack \"ExeFileName.exe\"\r\n\r\nExeFileName.map must be present in the same directory.\r\n");
    // Emptied so that the last check sees only what the second call writes: its error reaches the
    // caller as an exception and not as text in the stream.
    out.str("");
    WriteFile(dir / "A.Exe", kJunkModule);
    EXPECT_EQ(MessageOf([&] { RunVornaPack({dir / "A.Exe"}, out); }), "Map file not found");
    EXPECT_EQ(out.str(), "");
}

TEST(PackModule, NoDebugFileAfterTheConversion) {
    TempDir dir;
    WriteFile(dir / "App.exe", kJunkModule);
    // A MAP path that does not exist: no conversion can write anything.
    std::string cls;
    EXPECT_EQ(MessageOf([&] { PackModule(dir / "App.exe", dir / "App.map"); }, &cls),
              "An error occured during generation of the JDBG info!");
    EXPECT_EQ(cls, "Exception");
    EXPECT_EQ(Snapshot(dir.path()).size(), 1u);
}

// With no MAP to convert, the App.jdbg already present is what gets packed.
TEST(PackModule, LeftOverDebugFileIsPackedAndKeptPackedWhenEmbeddingFails) {
    TempDir dir;
    WriteFile(dir / "App.exe", kJunkModule);
    std::string jdbg = "JDBG";
    // The cycle runs through byte values 0 to 250, so zero, CR, LF and values above 127 must all
    // get through unchanged.
    for (int i = 0; i < 5000; ++i) jdbg += static_cast<char>(i % 251);
    WriteFile(dir / "App.jdbg", jdbg);
    WriteFile(dir / "App.vorna", "stale packed data of an earlier run");
    EXPECT_EQ(MessageOf([&] { PackModule(dir / "App.exe", dir / "App.map"); }),
              "An error occured during embedding of the VORNA.");
    EXPECT_FALSE(fs::exists(dir / "App.jdbg"));
    // Comparing the whole file also shows that nothing of the stale text remains.
    const ByteString expected = CompressString(ToBytes(jdbg), VornaScrambleBase, cfUCL);
    EXPECT_EQ(ReadFile(dir / "App.vorna"), std::string(expected.begin(), expected.end()));
    EXPECT_EQ(ReadFile(dir / "App.exe"), kJunkModule);
}

TEST(PackModule, LeftOverDebugFilesOfEverySizeArePackedAsTheirBytes) {
    // Empty (which no mapping holds) and short files stored raw, a page and
    // beyond packed: the .vorna file left by the failed embedding shows what was packed.
    for (const std::size_t size : {0u, 1u, 15u, 16u, 4095u, 4096u, 70001u}) {
        SCOPED_TRACE(size);
        // A new directory for each size keeps one round's .vorna file from satisfying the next.
        TempDir dir;
        WriteFile(dir / "App.exe", kJunkModule);
        std::string jdbg;
        // Repeats every 13 bytes (0, 7, 1, 8, 2, ...), so the larger sizes have plenty to
        // compress.
        for (std::size_t i = 0; i < size; ++i) jdbg += static_cast<char>((i * 7) % 13);
        WriteFile(dir / "App.jdbg", jdbg);
        EXPECT_EQ(MessageOf([&] { PackModule(dir / "App.exe", dir / "App.map"); }),
                  "An error occured during embedding of the VORNA.");
        const ByteString expected = CompressString(ToBytes(jdbg), VornaScrambleBase, cfUCL);
        EXPECT_EQ(ReadFile(dir / "App.vorna"), std::string(expected.begin(), expected.end()));
        EXPECT_FALSE(fs::exists(dir / "App.jdbg"));
    }
}

TEST(PackModule, UnsavablePackedFileKeepsTheDebugFile) {
    TempDir dir;
    WriteFile(dir / "APP.EXE", kJunkModule);
    WriteFile(dir / "APP.jdbg", "JDBG");
    // A directory holding the packed file's name makes the save itself fail, before any embedding.
    fs::create_directory(dir / "APP.vorna");
    std::string cls;
    const std::string message = MessageOf([&] { PackModule(dir / "APP.EXE", dir / "APP.map"); }, &cls);
    EXPECT_EQ(cls, "EFileSave");
    EXPECT_EQ(message, "Couldn't SaveBufferToFile \"" + (dir / "APP.vorna") + "\".#13#10" +
                           SysErrorMessage(kIsDirectoryError));
    // The debug file may go only once its packed copy is saved; otherwise its data would be lost.
    EXPECT_TRUE(fs::exists(dir / "APP.jdbg"));
}

}  // namespace
