// The lock that serialises runs on one module: exclusive between holders
// (also within one process, and through other names of the same file), held
// across a rename of the file, released with its holder, bounded waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/Errors.h"
#include "platform/ModuleLock.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"

namespace vorna {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
namespace fs = std::filesystem;

// Whether a lock on `path` can be had within a short wait.
bool Free(const std::string& path) {
    try {
        ModuleLock probe(path, 20ms);
        return probe.Held();
    } catch (const Exception&) {
        return false;
    }
}

TEST(ModuleLock, OneHolderAtATimeUntilItGoes) {
    TempDir dir;
    testing::WriteFile(dir / "App.map", "map text");
    // Symbolic links: POSIX only.
    if (!testing::kWindows) fs::create_symlink(dir / "App.map", dir / "Link.map");
    {
        ModuleLock held(dir / "App.map", 1s);
        ASSERT_TRUE(held.Held());
        EXPECT_FALSE(Free(dir / "App.map"));
        if (!testing::kWindows) {
            EXPECT_FALSE(Free(dir / "Link.map")) << "another name of the same file";
        }
        // The lock belongs to the file, not to its name.
        fs::rename(dir / "App.map", dir / "Moved.map");
        EXPECT_FALSE(Free(dir / "Moved.map"));
        fs::rename(dir / "Moved.map", dir / "App.map");
        // Another MAP file is another module.
        testing::WriteFile(dir / "Other.map", "x");
        EXPECT_TRUE(Free(dir / "Other.map"));
    }
    EXPECT_TRUE(Free(dir / "App.map"));
    EXPECT_EQ(testing::ReadFile(dir / "App.map"), "map text") << "the lock never writes the file";
}

TEST(ModuleLock, WaitingEndsWhenTheHolderGoesOrWithAReport) {
    TempDir dir;
    testing::WriteFile(dir / "App.map", "");
    auto holder = std::make_unique<ModuleLock>(dir / "App.map", 1s);

    try {
        ModuleLock late(dir / "App.map", 150ms);
        ADD_FAILURE() << "the lock was taken twice";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_NE(e.Message().find("Another run on this module still holds \"" + dir / "App.map" + "\""),
                  std::string::npos)
            << e.Message();
    }

    auto waiter = std::async(std::launch::async, [&] { return ModuleLock(dir / "App.map", 60s).Held(); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "the waiter did not wait";
    holder.reset();
    EXPECT_TRUE(waiter.get());
}

TEST(ModuleLock, NothingToLockMeansNoWait) {
    TempDir dir;
    ModuleLock missing(dir / "missing.map", 1s);
    EXPECT_FALSE(missing.Held());
    EXPECT_FALSE(fs::exists(dir / "missing.map")) << "no file is created";
}

}  // namespace
}  // namespace vorna
