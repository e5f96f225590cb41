// The module lock on POSIX systems: flock on the MAP file, opened for reading.
//
// flock locks belong to the open file description, so the lock holds for as
// long as this descriptor is open, whatever other descriptors of the same
// file (the conversion's own) are opened and closed meanwhile, and it is
// released when the process ends.  Waiting polls a non-blocking attempt, so
// the wait has a bound and a signal never leaves it half done.
#include "platform/ModuleLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    const auto outcome = WaitForModuleLock(
        [fd] {
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EINTR) continue;
                // Other than a holder: no locks on this file system (or, on
                // NFS, none on a file opened for reading).
                return errno == EWOULDBLOCK ? LockAttempt::HeldElsewhere : LockAttempt::Unsupported;
            }
            return LockAttempt::Taken;
        },
        mapPath, timeout);
    if (outcome == LockAttempt::Unsupported) {  // go ahead without
        ::close(fd);
        state_->fd = -1;
    }
}

ModuleLock::~ModuleLock() = default;

bool ModuleLock::Held() const noexcept { return state_ && state_->fd >= 0; }

}  // namespace vorna
