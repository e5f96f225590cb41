/*
 * Builds the new file beside the target under a unique name and renames it into place once its
 * bytes are flushed. Bytes reach the descriptor through WriteAt, which keeps the first errno
 * instead of reporting it, so the producer runs to its end and the outcome is read afterwards. One
 * error value then passes through flush, close and rename, and the earliest failure is the one
 * reported.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/AtomicFileWriter.h"
#include "platform/PositionedFileOutput.h"
#include "platform/Writeback.h"

namespace vorna {

namespace {

std::string FolderOf(const std::string& path) {
    // "out/a.pdb" gives "out", "a.pdb" gives "." and "/a.pdb" gives "/", where the plain prefix
    // would be empty.
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The temporary file's bytes; the first error stops all further writing.
class PosixFileOutput final : public PositionedFileOutput {
public:
    explicit PosixFileOutput(int fd) : fd_(fd) {}
    int Error() const { return error_; }

private:
    void Appended(std::uint64_t appended) override {
        if (appended - startedWriteback_ < kWritebackStep) return;
        StartWriteback(fd_, startedWriteback_, appended - startedWriteback_);
        startedWriteback_ = appended;
    }
    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        const std::uint8_t* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0 && error_ == 0) {
            // pwrite may take fewer bytes than asked, so pointer, offset and count advance by what
            // it took; a call interrupted by a signal is repeated.
            const ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                break;
            }
            p += n;
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::size_t>(n);
        }
    }

    // Every 8 MB appended go to the disk while the next are produced.
    static constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

    const int fd_;
    std::uint64_t startedWriteback_ = 0;  // the bytes before it are on their way to the disk
    int error_ = 0;
};

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::function<void(FileOutput&)>& produce,
                         std::string& reason) {
    // mkstemp replaces the six X's in place, hence the writable, zero-terminated copy. Staying in
    // the target's folder keeps the rename within one file system.
    std::string temporary = path + ".tmp-XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        reason = "The file " + path + " cannot be written: " + std::strerror(errno) + ".";
        return false;
    }
    temporary.assign(name.data());
    ::fchmod(fd, 0644);
    PosixFileOutput out(fd);
    try {
        produce(out);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    int error = out.Error();
    // Flushing comes before the rename, so that the target's name does not come to stand for data
    // still missing from the disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The close stands first in the condition so that it runs even after an error.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        reason = "The file " + path + " cannot be written: " + std::strerror(error) + ".";
        return false;
    }
    // Flushing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here is not reported.
    const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace vorna
