// One run at a time on a module.
//
// A run of the tool writes App.jdbg and App.vorna beside the module and then
// rewrites the module; two runs on the same module at once would read each
// other's half-written files.  A ModuleLock is held from before the MAP
// conversion until the transient files are gone, so a second run waits and
// then does its whole job.
//
// What is locked is the MAP file itself (an advisory lock on the open file,
// which the system drops when the process ends, however it ends).  The MAP
// file is the one file of the job that keeps its identity: the module is
// replaced by a new file at every rewrite, and a separate lock file would be
// one more file left beside the module.  The MAP file's content is never
// touched by the lock.
//
// Where the file system cannot lock (the MAP file cannot be opened, or locks
// are not supported there), the run goes ahead unlocked, as before.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vorna {

class ModuleLock {
public:
    // Takes the lock of the job whose MAP file is `mapPath`, waiting up to
    // `timeout` for the run that holds it.  Raises Exception when the wait
    // runs out.
    ModuleLock(const std::string& mapPath, std::chrono::milliseconds timeout);
    ~ModuleLock();

    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

    // False when the run goes ahead unlocked (see above).
    bool Held() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What one attempt at the lock found.
enum class LockAttempt { Taken, HeldElsewhere, Unsupported };

// Repeats `attempt` (pausing 5 ms, doubling up to 100 ms) until it is not
// HeldElsewhere, and returns that outcome; raises Exception naming `mapPath`
// when `timeout` runs out first.  Both systems' locks wait through it.
LockAttempt WaitForModuleLock(const std::function<LockAttempt()>& attempt, const std::string& mapPath,
                              std::chrono::milliseconds timeout);

}  // namespace vorna
