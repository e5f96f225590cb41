// Running Windows programs under wine64 from a Linux test: finding Wine and
// one throw-away prefix for every Wine process of a test.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "TestSystem.h"
#include "tests/support/TestFiles.h"

namespace vorna::testing {

inline std::string FindWine64() {
    if (std::filesystem::exists("/usr/lib/wine/wine64")) return "/usr/lib/wine/wine64";
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "wine64"))
                return (std::filesystem::path(dir) / "wine64").string();
    }
    return "";
}

// What every Wine process of a test runs with: the prefix, no debug
// channels, no Mono or Gecko installer, no display.
inline void UseWinePrefix(const std::filesystem::path& prefix) {
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

// A prefix takes 700 MB, nearly all of it Wine's own DLLs copied into
// system32, and tests that each set one up at once can fill a disk. So a
// build sets up one prefix, once, under its binary folder, and each session's
// prefix, in a folder beside it, is a copy made of hard links. Wine only
// reads those files. The registry files and the update stamp are copied
// whole: a session's server writes its registry anew, and the copies cost
// 2 MB.
//
// The first test process to get the lock sets the template up; the others
// wait for it. A template of another Wine version is set up again, so that
// no session's wineboot updates files that other prefixes share.
inline std::filesystem::path WinePrefixRoot() {
    const auto root = std::filesystem::path(VORNA_BINARY_DIR) / "wine-prefixes";
    std::filesystem::create_directories(root);
    return root;
}

inline std::filesystem::path WinePrefixTemplate(const std::string& wine64) {
    namespace fs = std::filesystem;
    const fs::path root = WinePrefixRoot();
    const fs::path prefix = root / "template", stamp = root / "template-ready";
    const int lock = ::open((root / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock the Wine prefix template in " + root.string());
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    const std::string version = RunProgram(wine64, {"--version"}, root.string()).out;
    if (fs::exists(stamp) && ReadFile(stamp.string()) == version && fs::exists(prefix / "system.reg"))
        return prefix;
    fs::remove(stamp);
    fs::remove_all(prefix);
    const std::string wineserver = (fs::path(wine64).parent_path() / "wineserver").string();
    UseWinePrefix(prefix);
    const RunResult boot = RunProgram(wine64, {"wineboot"}, root.string());
    // The server writes the registry out when it ends, a few seconds after
    // its last process.
    RunProgram(wineserver, {"-w"}, root.string());
    if (!fs::exists(prefix / "system.reg"))
        throw std::runtime_error("wineboot did not set up the prefix " + prefix.string() + " (status " +
                                 std::to_string(boot.status) + "): " + boot.err);
    WriteFile(stamp.string(), version);
    return prefix;
}

inline void CopyWinePrefix(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    fs::copy(
        from, to,
        fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
    for (const auto& entry : fs::directory_iterator(from)) {
        if (!entry.is_regular_file()) continue;
        const fs::path name = entry.path().filename();
        if (name.extension() != ".reg" && name != ".update-timestamp") continue;
        fs::remove(to / name);
        fs::copy_file(entry.path(), to / name);
    }
}

// A Wine prefix in a fresh folder, copied from the build's template, its
// server started and its helper processes booted on construction, the server
// stopped and the folder removed when the object goes.
class WineSession {
public:
    explicit WineSession(const std::string& wine64) : wine_(wine64), dir_("session", WinePrefixRoot()) {
        wineserver_ = (std::filesystem::path(wine64).parent_path() / "wineserver").string();
        const std::filesystem::path prefix = std::filesystem::path(dir_.path()) / "prefix";
        CopyWinePrefix(WinePrefixTemplate(wine64), prefix);
        UseWinePrefix(prefix);
        RunProgram(wineserver_, {"-p"}, scratch_.path());
        boot_ = RunProgram(wine_, {"wineboot"}, scratch_.path());
    }
    ~WineSession() { RunProgram(wineserver_, {"-k"}, scratch_.path()); }
    WineSession(const WineSession&) = delete;
    WineSession& operator=(const WineSession&) = delete;

    bool HasServer() const { return std::filesystem::exists(wineserver_); }
    const RunResult& Boot() const { return boot_; }
    RunResult Run(const std::string& program, std::vector<std::string> args) const {
        args.insert(args.begin(), program);
        return RunProgram(wine_, args, scratch_.path());
    }

private:
    std::string wine_, wineserver_;
    TempDir dir_, scratch_;
    RunResult boot_;
};

}  // namespace vorna::testing
