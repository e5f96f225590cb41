/*
 * Builds the new file under a name made from the process id and an attempt number, then moves it
 * over the target. WriteAt stores the first system error and turns later writes into no-ops, so
 * the producer finishes normally and the error is examined once it returns. Flush, close and move
 * follow in that order, and a failure deletes the temporary file and becomes a sentence in UTF-8.
 */
#include "platform/AtomicFileWriter.h"

#include <algorithm>

#include "platform/PositionedFileOutput.h"
#include "platform/WindowsApi.h"

namespace vorna {

namespace {

std::string LastErrorText(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, to be released with LocalFree. It stays null when there is no message for the code,
    // and the number alone is returned.
    wchar_t* text = nullptr;
    ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = "system error " + std::to_string(code);
    if (text) {
        std::wstring w(text);
        ::LocalFree(text);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
        // The first call only measures and the second fills the string. As the length is passed
        // explicitly, no terminating zero is counted. The line end and full stop were trimmed
        // because callers add their own full stop.
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                            nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(n), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), utf8.data(), n, nullptr,
                              nullptr);
        out = utf8;
    }
    return out;
}

// The temporary file's bytes, each write at its own offset; the first error
// stops all further writing.
class WindowsFileOutput final : public PositionedFileOutput {
public:
    explicit WindowsFileOutput(HANDLE file) : file_(file) {}
    DWORD Error() const { return error_; }

private:
    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        const std::uint8_t* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0 && error_ == 0) {
            // WriteFile takes a 32-bit count, so longer data goes out in pieces of at most 1 GiB.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
            // The handle is not opened for overlapped work, so the call still finishes before
            // returning; the structure only carries the position. Offset 0x100000010 is split into
            // OffsetHigh 1 and Offset 0x10.
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD written = 0;
            if (!::WriteFile(file_, p, chunk, &written, &at)) {
                error_ = ::GetLastError();
                break;
            }
            p += written;
            offset += written;
            left -= written;
        }
    }

    const HANDLE file_;
    DWORD error_ = 0;
};

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::function<void(FileOutput&)>& produce,
                         std::string& reason) {
    const std::wstring target = Utf8ToWide(path);
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary =
            target + L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        // CREATE_NEW refuses a name already taken, such as a leftover from an earlier run, and the
        // next number is tried. Other errors end the loop at once, since a different number would
        // not cure them.
        file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        reason = "The file " + path + " cannot be written: " + LastErrorText(::GetLastError()) + ".";
        return false;
    }
    WindowsFileOutput out(file);
    try {
        produce(out);
    } catch (...) {
        ::CloseHandle(file);
        ::DeleteFileW(temporary.c_str());
        throw;
    }
    DWORD error = out.Error();
    if (error == 0 && !::FlushFileBuffers(file)) error = ::GetLastError();
    ::CloseHandle(file);
    // The file was opened without sharing, so its handle has to be closed before the move can
    // succeed.
    if (error == 0 &&
        !::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        error = ::GetLastError();
    if (error != 0) {
        ::DeleteFileW(temporary.c_str());
        reason = "The file " + path + " cannot be written: " + LastErrorText(error) + ".";
        return false;
    }
    return true;
}

}  // namespace vorna
