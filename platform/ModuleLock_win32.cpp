// The module lock on Windows: LockFileEx on the MAP file, opened for reading.
//
// Windows byte-range locks are enforced against every other handle, also the
// conversion's own reading of the MAP file in this process, so the lock takes
// one byte far beyond any real end of file: locking past the end is allowed,
// and no read ever touches that byte.  The lock belongs to this handle and
// the system drops it when the handle is closed or the process ends.
#include "platform/ModuleLock.h"
#include "platform/WindowsApi.h"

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
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!state_->file.valid()) return;  // the conversion reports an unreadable MAP file
    State& state = *state_;
    const auto outcome = WaitForModuleLock(
        [&state] {
            OVERLAPPED at{};
            at.Offset = kLockOffsetLow;
            at.OffsetHigh = kLockOffsetHigh;
            if (::LockFileEx(state.file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                             &at))
                return LockAttempt::Taken;
            const DWORD error = ::GetLastError();
            return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockAttempt::HeldElsewhere
                                                                              : LockAttempt::Unsupported;
        },
        mapPath, timeout);
    state.locked = outcome == LockAttempt::Taken;
    if (!state.locked) state.file.Close();  // no locks here (a share that lacks them): go ahead without
}

ModuleLock::~ModuleLock() = default;

bool ModuleLock::Held() const noexcept { return state_ && state_->locked; }

}  // namespace vorna
