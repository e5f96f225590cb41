// A FileOutput over a system's writes at a given offset: bytes appended go
// after those given so far, bytes given again are checked against them.
// The writers of each system supply the write (AtomicFileWriter_*.cpp).
#pragma once

#include "platform/AtomicFileWriter.h"
#include "platform/Errors.h"

namespace vorna {

class PositionedFileOutput : public FileOutput {
public:
    void Append(std::span<const std::uint8_t> bytes) override {
        WriteAt(appended_, bytes);
        appended_ += bytes.size();
        Appended(appended_);
    }
    void Overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (offset > appended_ || bytes.size() > appended_ - offset)
            throw Exception("A file's bytes were rewritten before they were written.");
        WriteAt(offset, bytes);
    }

protected:
    ~PositionedFileOutput() = default;
    virtual void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // After each append, with the bytes given so far.
    virtual void Appended(std::uint64_t) {}

private:
    std::uint64_t appended_ = 0;
};

}  // namespace vorna
