// The temporary files of module rewrites: their names, and the removal of
// the ones that killed runs left, which spares everything else beside the
// module and every file a live run still writes.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/pe/ModuleTemporaries.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"

namespace vorna {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(ModuleTemporaries, NamesOfAModule) {
    EXPECT_EQ(ModuleTemporaryPrefix("App.exe"), ".App.exe.vorna-");
    struct Row {
        const char* entry;
        const char* module;
        bool matches;
    } rows[] = {
        {".App.exe.vorna-a1B2c3", "App.exe", true},
        {".App.exe.vorna-XXXXXX", "App.exe", true},
        {".App.exe.vorna-a1B2c", "App.exe", false},    // too short
        {".App.exe.vorna-a1B2c34", "App.exe", false},  // too long
        {".app.exe.vorna-a1B2c3", "App.exe", false},   // another module (case counts)
        {".App.exe.vorna-a1B2c3", "App.ex", false},
        {"App.exe.vorna-a1B2c3", "App.exe", false},
        {".App.exe.jdbg-a1B2c3", "App.exe", false},
        {"..App.exe.vorna-a1B2c3", ".App.exe", true},
        {".App.exe", "App.exe", false},
        {"App.exe", "App.exe", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(IsModuleTemporaryName(row.entry, row.module), row.matches)
            << row.entry << " of " << row.module;
}

TEST(ModuleTemporaries, StaleOnesGoTheRestStays) {
    TempDir dir;
    for (const char* name :
         {"App.exe", "App.map", "App.vorna", ".App.exe.vorna-stale1", ".App.exe.vorna-stale2",
          ".Lib.dll.vorna-stale3", ".App.exe.vorna-toolong", "other.txt"})
        testing::WriteFile(dir / name, name);
    fs::create_directory(dir / ".App.exe.vorna-adir01");
    testing::WriteFile(dir / "elsewhere", "keep");
    // Symbolic links, and owner-only permissions: POSIX only.
    if (!testing::kWindows) fs::create_symlink(dir / "elsewhere", dir / ".App.exe.vorna-link01");

    // One that a live run is writing.
    std::string live;
    const int fd = CreateModuleTemporary(dir / "App.exe", live);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs::path(live).parent_path(), fs::path(dir.path()));
    EXPECT_TRUE(IsModuleTemporaryName(fs::path(live).filename().string(), "App.exe")) << live;
    if (!testing::kWindows) {
        EXPECT_EQ(fs::status(live).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }

    // Named through a link: the module's own temporaries are meant.
    const std::string named = testing::kWindows ? dir / "App.exe" : dir / "Alias.exe";
    if (!testing::kWindows) fs::create_symlink(dir / "App.exe", named);
    auto expected = Listing(dir.path());
    expected.erase(".App.exe.vorna-stale1");
    expected.erase(".App.exe.vorna-stale2");
    EXPECT_EQ(RemoveStaleModuleTemporaries(named), 2u);
    EXPECT_EQ(Listing(dir.path()), expected);
    EXPECT_EQ(testing::ReadFile(dir / "elsewhere"), "keep");

    ::close(fd);  // the live run ends without renaming it: now it is stale too
    EXPECT_EQ(RemoveStaleModuleTemporaries(dir / "App.exe"), 1u);
    EXPECT_FALSE(fs::exists(live));
    EXPECT_EQ(RemoveStaleModuleTemporaries(dir / "missing.exe"), 0u);
    EXPECT_EQ(RemoveStaleModuleTemporaries(""), 0u);
}

}  // namespace
}  // namespace vorna
