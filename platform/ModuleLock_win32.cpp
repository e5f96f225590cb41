// The module lock on Windows: LockFileEx on the MAP file, opened for reading.
//
// Windows byte-range locks are enforced against every other handle, also the
// conversion's own reading of the MAP file in this process, so the lock takes
// one byte far beyond any real end of file: locking past the end is allowed,
// and no read ever touches that byte.  The lock belongs to this handle and
// the system drops it when the handle is closed or the process ends.
#include <thread>

#include "Errors.h"
#include "ModuleLock.h"
#include "WindowsApi.h"

namespace vorna {

namespace {
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;  // byte 0x7FFFFFFF'FFFFFFFE
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;
}  // namespace

struct ModuleLock::State {
    ScopedHandle file;
    bool locked = false;
    ~State() {
        if (locked) {
            OVERLAPPED at{};
            at.Offset = kLockOffsetLow;
            at.OffsetHigh = kLockOffsetHigh;
            ::UnlockFileEx(file.get(), 0, 1, 0, &at);
        }
    }
};

ModuleLock::ModuleLock(const std::string& mapPath, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    state_->file.Reset(::CreateFileW(Utf8ToWide(mapPath).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!state_->file.valid()) return;  // the conversion reports an unreadable MAP file
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        OVERLAPPED at{};
        at.Offset = kLockOffsetLow;
        at.OffsetHigh = kLockOffsetHigh;
        if (::LockFileEx(state_->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            state_->locked = true;
            return;
        }
        if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) {
            state_->file.Close();  // no locks here (a share that lacks them): go ahead without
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

bool ModuleLock::Held() const noexcept { return state_ && state_->locked; }

}  // namespace vorna
