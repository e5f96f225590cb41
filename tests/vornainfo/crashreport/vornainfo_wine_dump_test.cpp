// A real minidump: the crashing test program of crashdemo/ (64-bit,
// mingw-w64), packed by vornapack with its MAP file, runs under Wine, writes
// its own dump with MiniDumpWriteDump from its unhandled-exception filter and
// ends; vornainfo --dump must then name the crashing procedure with its file
// and line, and its three callers in order, unwound with the program's own
// unwind data.  The Wine prefix is a throw-away copy of the build's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/vornainfo/InfoTestSupport.h"
#include "tests/support/MissingData.h"
#include "tests/vornainfo/crashreport/WineRun.h"
#include "vornainfo/VornaInfo.h"

namespace vorna {
namespace {

using namespace vornainfo_testing;
using vorna::testing::FindWine64;
using vorna::testing::WindowsPath;

TEST(WineDump, CrashingProgramsOwnDumpNamesTheCrashAndItsCallers) {
    const std::string wine = FindWine64();
    if (wine.empty())
        VORNA_MISSING_DATA()
            << "wine64 not found (Debian package wine64; scripts/install-deps.sh installs it)";
    const std::string wineserver = (fs::path(wine).parent_path() / "wineserver").string();
    if (!fs::exists(wineserver)) VORNA_MISSING_DATA() << "wineserver not found beside " << wine;

    TempDir dir;
    const std::string crashDir = std::string(VORNA_SOURCE_DIR) + "/tests/vornainfo/crashreport/crashdemo";
    const std::string exe = CopyModule(dir, crashDir + "/crash.exe", crashDir + "/crash.map", "crash");
    RunResult packed = RunProgram(BinDir() + "/vornapack", {exe}, "", dir);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;

    // Every Wine process of the test shares one throw-away prefix.
    const fs::path dump = dir / "crash.dmp";
    RunResult crashed;
    RunResult boot;
    {
        vorna::testing::WineSession session(wine);
        boot = session.Boot();
        crashed = session.Run(exe, {WindowsPath(dump)});
    }
    ASSERT_TRUE(fs::exists(dump)) << "the program wrote no dump; wineboot " << boot.status << ": " << boot.err
                                  << "\nprogram " << crashed.status << ": " << crashed.err;
    EXPECT_NE(crashed.status, 0);

    std::istringstream in;
    std::ostringstream out, err;
    ASSERT_EQ(RunVornaInfo({"--dump", dump.string(), exe}, in, out, err), kInfoOk) << err.str();
    const std::string text = out.str();
    std::cout << text;
    EXPECT_NE(text.find("exception  0xC0000005 access violation"), std::string::npos) << text;
    EXPECT_NE(text.find("           writing to 0x0000000000000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("module     crash.exe: used, loaded at 0x0000000140000000\n"), std::string::npos)
        << text;
    // The crash and its three callers, innermost first, each on the line of
    // the statement that was running: "*target = value;" and the calls.
    const std::regex frames(
        "  #0 0x00000001400016[0-9A-F]{2} crash\\.exe crash StoreValue\\+0x[0-9A-F]+ "
        "crash\\.c:31\\+0x[0-9A-F]+\n"
        "  #1 0x0000000140001644 crash\\.exe crash Compute\\+0x17 crash\\.c:37\\+0xC\n"
        "  #2 0x000000014000166D crash\\.exe crash Start\\+0x18 crash\\.c:43\\+0xD\n"
        "  #3 0x00000001400016C4 crash\\.exe crash main\\+0x46 crash\\.c:52\\+0xA\n");
    EXPECT_TRUE(std::regex_search(text, frames)) << text;

    // With the demo's source: each of those frames followed by its line,
    // marked, between two lines before and after; nothing else changed.
    std::ostringstream sourced, sourcedErr;
    ASSERT_EQ(
        RunVornaInfo({"--source-path", crashDir, "--dump", dump.string(), exe}, in, sourced, sourcedErr),
        kInfoOk)
        << sourcedErr.str();
    std::cout << sourced.str();
    const std::regex sourceFrames(
        "  #0 [^\n]* crash\\.c:31\\+0x[0-9A-F]+\n"
        "        29 \\| \\{\n        30 \\|     depth = value;\n      > 31 \\|     \\*target = value;\n"
        "        32 \\|     depth = 0;\n        33 \\| \\}\n"
        "  #1 [^\n]*\n(        3[5-9] \\| [^\n]*\n){2}      > 37 \\|     StoreValue\\(value \\* 2\\);\n");
    EXPECT_TRUE(std::regex_search(sourced.str(), sourceFrames)) << sourced.str();
    std::istringstream sourcedLines(sourced.str());
    std::string line, rest;
    while (std::getline(sourcedLines, line))
        if (line.find(" | ") == std::string::npos) rest += line + "\n";
    EXPECT_EQ(rest, text);
    std::ostringstream json, jsonErr;
    ASSERT_EQ(
        RunVornaInfo({"--json", "--source-path", crashDir, "--dump", dump.string(), exe}, in, json, jsonErr),
        kInfoOk);
    EXPECT_TRUE(std::regex_search(json.str(),
                                  std::regex("\"text\": \"    \\*target = value;\",\\s*\"current\": true")))
        << json.str();
}

}  // namespace
}  // namespace vorna
