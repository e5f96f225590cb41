// Starting the tool now and waiting for it later, and starting it under a
// file-size limit: POSIX process control for the tests that run several
// processes on one module.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/tool/ToolTestSupport.h"

namespace vorna::testing {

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

// Runs `program` to its end under a file-size limit.
inline RunResult RunProgramLimited(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& workDir, rlim_t fileSizeLimit) {
    return FinishProgram(StartProgram(program, args, workDir, fileSizeLimit));
}

}  // namespace vorna::testing
