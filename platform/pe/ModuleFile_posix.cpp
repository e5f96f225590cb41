// The module file on POSIX systems.
//
// Replacing the file.  The new bytes go to a fresh temporary file in the
// module's own directory (same file system, so the rename is atomic), which
// gets the module's mode bits and owner, is flushed to disk and then renamed
// over the module; the directory is flushed afterwards.  Any failure before
// the rename removes the temporary file and leaves the module as it was.  A
// path that is a symbolic link is resolved first, so the link keeps pointing
// at the rewritten file.  Just before the rename the module is checked to be
// the same file, unchanged since begin read it, so a concurrent writer's work
// is never silently overwritten.
//
// Cost.  The module is mapped read-only rather than read into a buffer, and
// the unchanged ranges go to the temporary file with copy_file_range (the
// kernel copies page-cache to page-cache, as cp does), so a large module is
// neither copied through user memory nor held twice.  The mapping means the
// module must not be truncated by another process while the update is open
// (the platform this layer stands in for locks the file for that time).
#include "platform/pe/ModuleFile.h"
#include "platform/pe/ModuleTemporaries.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

namespace vorna {

namespace {

// A read-only mapping of the module, with the descriptor it came from.
class MappedModule {
public:
    MappedModule() = default;
    ~MappedModule() {
        if (base_ != nullptr) ::munmap(base_, size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedModule(const MappedModule&) = delete;
    MappedModule& operator=(const MappedModule&) = delete;

    // Takes ownership of fd; false when the file cannot be mapped.
    bool Map(int fd, std::size_t size) {
        fd_ = fd;
        size_ = size;
        if (size == 0) return true;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return false;
        base_ = p;
        return true;
    }
    int fd() const { return fd_; }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(base_), base_ ? size_ : 0};
    }
    // The file offset of a pointer into the mapping, if it is one.
    std::optional<std::uint64_t> OffsetOf(const std::uint8_t* p, std::size_t n) const {
        const auto* b = static_cast<const std::uint8_t*>(base_);
        if (b == nullptr || p < b || p + n > b + size_) return std::nullopt;
        return static_cast<std::uint64_t>(p - b);
    }

private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
};

}  // namespace

struct ModuleFile {
    std::string target;  // the module file, symbolic links resolved
    struct stat status {};
    MappedModule file;
};

void ModuleFileCloser::operator()(ModuleFile* module) const noexcept { delete module; }

namespace {

// Closes a descriptor on every path.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    void Release() { fd_ = -1; }
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Whether this user may rewrite the file.  access() answers for the real
// user; a file with no write permission bit at all is refused even for the
// superuser, who would otherwise pass every check (the Windows notion of a
// read-only file).
bool MayWrite(const std::string& path, const struct stat& st) {
    if (::access(path.c_str(), W_OK) != 0) return false;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    // Opening for writing (without truncating) catches read-only mounts and
    // files another mechanism locks against writing.
    Descriptor probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    return probe.valid();
}

bool SameFileUnchanged(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies `count` bytes of the module from `offset` into `out` inside the
// kernel; returns how many were copied (fewer when the file systems do not
// support it: the caller writes the rest itself).
std::size_t CopyRange(int in, std::uint64_t offset, int out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        loff_t from = static_cast<loff_t>(offset + done);
        const ssize_t n = ::copy_file_range(in, &from, out, nullptr, count - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool PreadAll(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The module's system calls for WritePlan: unchanged ranges are copied by the
// kernel, or read with pread when they must be summed.
class DescriptorOutput final : public PlanOutput {
public:
    DescriptorOutput(int out, const MappedModule& module) : out_(out), module_(module) {}
    bool Append(const std::uint8_t* data, std::size_t size) override { return WriteAll(out_, data, size); }
    bool WriteAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
        return ::pwrite(out_, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }
    std::optional<std::uint64_t> ModuleOffset(const std::uint8_t* data, std::size_t size) const override {
        return module_.OffsetOf(data, size);
    }
    std::size_t CopyModuleRange(std::uint64_t offset, std::size_t size) override {
        return CopyRange(module_.fd(), offset, out_, size);
    }
    bool ReadModule(std::uint64_t offset, std::uint8_t* into, std::size_t size) override {
        return PreadAll(module_.fd(), into, size, offset);
    }

private:
    int out_;
    const MappedModule& module_;
};

// Writes the plan next to the module and renames it over the module.  Each
// failing step keeps its errno for the reason before anything else runs.
bool ReplaceFile(const ModuleFile& update, const PeOutputPlan& plan, std::string& reason) {
    const std::string directory = DirectoryOf(update.target);
    std::string temp;
    Descriptor out(CreateModuleTemporary(update.target, temp));
    if (!out.valid()) {
        reason = ReplaceFailure(ReplaceStep::CreateTemporary, errno);
        return false;
    }
    auto fail = [&](ReplaceStep step, int code) {
        reason = ReplaceFailure(step, code);
        out.Close();
        ::unlink(temp.c_str());
        return false;
    };

    errno = 0;
    DescriptorOutput output(out.get(), update.file);
    if (!WritePlan(plan, output)) return fail(ReplaceStep::Write, errno);
    // Owner first: changing the owner may clear set-id bits, the mode sets them again.
    if ((update.status.st_uid != ::geteuid() || update.status.st_gid != ::getegid()) &&
        ::fchown(out.get(), update.status.st_uid, update.status.st_gid) != 0)
        return fail(ReplaceStep::CopyOwnerAndMode, errno);
    if (::fchmod(out.get(), update.status.st_mode & 07777) != 0)
        return fail(ReplaceStep::CopyOwnerAndMode, errno);
    if (::fsync(out.get()) != 0) return fail(ReplaceStep::Flush, errno);
    // A full disk may show only when the file is closed (network file systems).
    if (!out.Close()) return fail(ReplaceStep::Write, errno);

    // The module must still be the file begin read.
    struct stat now {};
    if (::stat(update.target.c_str(), &now) != 0 || !SameFileUnchanged(now, update.status))
        return fail(ReplaceStep::ModuleChanged, 0);
    if (::rename(temp.c_str(), update.target.c_str()) != 0) return fail(ReplaceStep::PutInPlace, errno);
    Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());  // the rename is done; this only hastens durability
    return true;
}

}  // namespace

ModuleFileHandle OpenModuleFile(const std::string& path, std::string& reason) {
    auto refuse = [&reason](const char* why) {
        reason = why;
        return nullptr;
    };
    ModuleFileHandle update(new ModuleFile);
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return refuse(kModuleMissingReason);
    update->target = resolved;

    Descriptor in(::open(update->target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid()) return refuse("The module file cannot be opened for reading.");
    if (::fstat(in.get(), &update->status) != 0 || !S_ISREG(update->status.st_mode))
        return refuse(kModuleNotAFileReason);
    if (!MayWrite(update->target, update->status)) return refuse(kModuleReadOnlyReason);
    // File offsets in a module are 32-bit.
    if (update->status.st_size < 0 || std::uint64_t(update->status.st_size) > 0xFFFFFFFFull)
        return refuse(kModuleTooLargeReason);
    const int fd = in.get();
    in.Release();
    if (!update->file.Map(fd, static_cast<std::size_t>(update->status.st_size)))
        return refuse(kModuleUnmappableReason);

    return update;
}

std::span<const std::uint8_t> ModuleFileBytes(const ModuleFile& module) { return module.file.bytes(); }

bool ReplaceModuleFile(ModuleFile& module, const PeOutputPlan& plan, std::string& reason) {
    return ReplaceFile(module, plan, reason);
}

}  // namespace vorna
