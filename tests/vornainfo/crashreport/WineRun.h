// Running Windows programs under wine64 from a Linux test: finding Wine and
// one throw-away prefix for every Wine process of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// A Wine prefix in a fresh folder, its server started and its helper
// processes booted on construction, the server stopped when the object goes.
class WineSession {
public:
    explicit WineSession(const std::string& wine64) : wine_(wine64) {
        wineserver_ = (std::filesystem::path(wine64).parent_path() / "wineserver").string();
        setenv("WINEPREFIX", (std::filesystem::path(dir_.path()) / "prefix").c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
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
