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

// Calls `produce` with a sink for the new bytes, then puts the file in
// place.  False, with a sentence in `reason`, when the file cannot be
// written; an exception from `produce` removes the temporary file and goes on.
bool WriteFileAtomically(const std::string& path, const std::function<void(const FileSink&)>& produce,
                         std::string& reason);

}  // namespace vorna
