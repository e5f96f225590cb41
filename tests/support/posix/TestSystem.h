// The tests' system helpers on POSIX systems (tests/support/win32 has the
// Windows ones; CMake puts one of the two folders on the include path).
#pragma once

#include <fcntl.h>
#include <cerrno>
#include <spawn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

extern char** environ;

namespace vorna::testing {

constexpr bool kWindows = false;

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if any
    std::string out, err;
};

// Runs `program` with `args` in `workDir` (the current one when empty),
// `input` on standard input, capturing standard output and error byte for byte.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workDir, const std::string& input = "") {
    TempDir capture;
    const std::string inPath = capture / "stdin", outPath = capture / "stdout", errPath = capture / "stderr";
    WriteFile(inPath, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    RunResult result;
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// Sets an environment variable of this process (null removes it).
inline void SetProcessEnvironment(const char* name, const char* value) {
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

// Sets the last-write time of the entry itself (a symbolic link's own time,
// not its target's).
// The instant that the system's file-time conversion shows as the given local
// civil time: the local zone's offset on that date.
inline std::time_t LocalCivilTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

inline void SetModifiedTime(const std::string& path, std::time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

// The system's error codes for a file that cannot be created because its
// directory is missing, because a directory has its name, or because the
// name is too long.
constexpr int kMissingDirectoryError = ENOENT;
constexpr int kIsDirectoryError = EISDIR;
inline int NameTooLongError() { return ENAMETOOLONG; }

// Whether the tests run as the superuser (who may read and write anything).
inline bool RunningAsRoot() { return ::geteuid() == 0; }

// Sets the hidden and system attributes; false where the system has none.
inline bool SetHiddenAndSystem(const std::string&, bool, bool) { return false; }

// The permission bits of a file (POSIX only: -1 elsewhere).
inline int ModeBits(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// While it lives, files of this process may not grow beyond `bytes`: writes
// past that fail (with SIGXFSZ ignored) instead of filling the disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::size_t bytes) {
        active_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        active_ = active_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return active_; }

private:
    struct rlimit old_ {};
    void (*previous_)(int) = nullptr;
    bool active_ = false;
};

// Another handle on an existing file that lets others read it but not write
// or delete it (a running program, a scanner); POSIX has no such lock, so
// there it holds nothing.
class HeldWithoutWriteSharing {
public:
    explicit HeldWithoutWriteSharing(const std::string&) {}
    static constexpr bool kLocks = false;
};

// Takes from everyone the right to create or remove entries in a directory
// (read and search only), and gives it back.  The superuser keeps it anyway.
inline void DenyCreatingFiles(const std::string& dir) { ::chmod(dir.c_str(), 0555); }
inline void AllowCreatingFiles(const std::string& dir) { ::chmod(dir.c_str(), 0755); }

// While it lives, this process's local time is Paris time (CET, and CEST
// from the last Sunday of March to the last Sunday of October).
class ParisTime {
public:
    ParisTime() {
        const char* old = ::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("TZ", "Europe/Paris", 1);
        ::tzset();
        // Without the system's time zone data the name means UTC.
        auto offset = [](std::time_t t) {
            std::tm local{};
            return ::localtime_r(&t, &local) ? local.tm_gmtoff : -1;
        };
        active_ = offset(1719828001) == 7200 && offset(1705312801) == 3600;
    }
    ~ParisTime() {
        if (hadOld_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ParisTime(const ParisTime&) = delete;
    ParisTime& operator=(const ParisTime&) = delete;
    bool active() const { return active_; }
    static constexpr const char* kInactiveReason =
        "no time zone data for Europe/Paris on this system (tzdata)";

private:
    std::string old_;
    bool hadOld_ = false;
    bool active_ = false;
};

inline std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Makes a FIFO; false where the system has none.
inline bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// A name that exists, is no directory, and cannot be opened as a file while
// the object lives, whoever runs the test: a bound UNIX socket (ENXIO).
class UnopenableFile {
public:
    static constexpr int kOpenError = ENXIO;
    explicit UnopenableFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof address.sun_path) throw std::runtime_error("no socket " + path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind " + path);
    }
    ~UnopenableFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    UnopenableFile(const UnopenableFile&) = delete;
    UnopenableFile& operator=(const UnopenableFile&) = delete;

private:
    int fd_;
};

}  // namespace vorna::testing
