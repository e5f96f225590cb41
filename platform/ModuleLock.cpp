// The waiting of the module lock, the same on every system.
#include <algorithm>
#include <thread>

#include "platform/Errors.h"
#include "platform/ModuleLock.h"

namespace vorna {

// Taken and Unsupported both end the wait at once; the caller has to tell them apart.
LockAttempt WaitForModuleLock(const std::function<LockAttempt()>& attempt, const std::string& mapPath,
                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        const LockAttempt outcome = attempt();
        if (outcome != LockAttempt::HeldElsewhere) return outcome;
        const auto now = std::chrono::steady_clock::now();
        // Tested only after a failed attempt, so even a zero timeout gets one try.
        if (now >= deadline)
            throw Exception(
                "Another run on this module still holds \"" + mapPath + "\" after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                " seconds");
        // The sleep never runs past the deadline by design: with 30 ms left, a pause of 80 becomes
        // 30, and one last attempt follows.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

}  // namespace vorna
