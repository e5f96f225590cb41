// Writing a whole new file in one step: its bytes go to a temporary file in
// the target's folder, which is flushed and then renamed over the target.
// A reader sees the old file or the new one, never half of one; on any
// failure the old file is untouched and the temporary file removed.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vorna {

using FileSink = std::function<void(std::span<const std::uint8_t>)>;

// The new file's bytes, given in order; bytes already given can be given
// again (a header whose value is known only once the rest is written).
class FileOutput {
public:
    virtual void Append(std::span<const std::uint8_t> bytes) = 0;
    // `bytes` in place of those at `offset`; all of them must have been
    // given already (Exception otherwise).
    virtual void Overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;

protected:
    ~FileOutput() = default;
};

// Calls `produce` with the output for the new bytes, then puts the file in
// place.  False, with a sentence in `reason`, when the file cannot be
// written; an exception from `produce` removes the temporary file and goes on.
bool WriteFileAtomically(const std::string& path, const std::function<void(FileOutput&)>& produce,
                         std::string& reason);
// The same for bytes given in order only.
bool WriteFileAtomically(const std::string& path, const std::function<void(const FileSink&)>& produce,
                         std::string& reason);

}  // namespace vorna
