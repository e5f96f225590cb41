// The module lock on POSIX systems: flock on the MAP file, opened for reading.
//
// flock locks belong to the open file description, so the lock holds for as
// long as this descriptor is open, whatever other descriptors of the same
// file (the conversion's own) are opened and closed meanwhile, and it is
// released when the process ends.  Waiting polls a non-blocking attempt, so
// the wait has a bound and a signal never leaves it half done.
#include "ModuleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Errors.h"

namespace vorna {

struct ModuleLock::State {
    int fd = -1;
    ~State() {
        if (fd >= 0) ::close(fd);  // closing the last descriptor releases the lock
    }
};

ModuleLock::ModuleLock(const std::string& mapPath, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    const int fd = ::open(mapPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;  // the conversion reports an unreadable MAP file
    state_->fd = fd;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            // No locks on this file system (or, on NFS, none on a file
            // opened for reading): go ahead without.
            ::close(fd);
            state_->fd = -1;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw Exception("Another run on this module still holds \"" + mapPath + "\" after " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                            " seconds");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

ModuleLock::~ModuleLock() = default;

bool ModuleLock::Held() const noexcept { return state_ && state_->fd >= 0; }

}  // namespace vorna
