// Shared pieces of the tool tests: running a built program with captured
// output (to its end, or started now and waited for later), and snapshots of
// a directory's files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestFiles.h"

extern char** environ;

namespace vorna::testing {

namespace fs = std::filesystem;

inline void SetModifiedTime(const std::string& path, std::time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

// Name -> content of every entry directly in a directory (directories as "<dir>").
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::directory_iterator(dir))
        result[entry.path().filename().string()] =
            entry.is_directory() ? std::string("<dir>") : ReadFile(entry.path().string());
    return result;
}

inline std::string BinDir() {
    // Absolute, since the programs run in other working directories.
    if (const char* dir = std::getenv("VORNA_BIN_DIR"); dir && *dir) return fs::absolute(dir).string();
    return std::string(VORNA_BINARY_DIR) + "/bin";
}

struct RunResult {
    int status = -1;     // exit status, or -1 when the program did not exit normally
    int signal = 0;      // the signal that ended it, if any
    std::string out, err;
};

// A program started with captured output, not yet waited for.
struct RunningProgram {
    pid_t pid = -1;
    std::shared_ptr<TempDir> capture;  // holds its stdout and stderr files
};

// Starts `program` with `args` in `workDir`, stdin from /dev/null, capturing
// stdout and stderr byte for byte.  A fileSizeLimit (bytes) is the child's
// RLIMIT_FSIZE: set here around the start, so the child inherits it.
inline RunningProgram StartProgram(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workDir, std::optional<rlim_t> fileSizeLimit = {}) {
    RunningProgram running;
    running.capture = std::make_shared<TempDir>();
    const std::string outPath = *running.capture / "stdout", errPath = *running.capture / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    struct rlimit ours {};
    if (fileSizeLimit) {
        getrlimit(RLIMIT_FSIZE, &ours);
        struct rlimit limited = ours;
        limited.rlim_cur = *fileSizeLimit;
        if (setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("cannot set RLIMIT_FSIZE");
    }
    const int rc = posix_spawn(&running.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    if (fileSizeLimit) setrlimit(RLIMIT_FSIZE, &ours);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return running;
}

// Waits for a started program and collects what it wrote.
inline RunResult FinishProgram(const RunningProgram& running) {
    int wstatus = 0;
    while (waitpid(running.pid, &wstatus, 0) < 0) {
    }
    RunResult result;
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    result.out = ReadFile(*running.capture / "stdout");
    result.err = ReadFile(*running.capture / "stderr");
    return result;
}

// Runs `program` to its end (see StartProgram).
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, std::optional<rlim_t> fileSizeLimit = {}) {
    return FinishProgram(StartProgram(program, args, workDir, fileSizeLimit));
}

}  // namespace vorna::testing
