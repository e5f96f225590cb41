/*
 * Lets a producer that only appends use the overwriting overload, by wrapping its output in a
 * sink; files, errors and exceptions stay with that overload.
 */
#include "platform/AtomicFileWriter.h"

namespace vorna {

bool WriteFileAtomically(const std::string& path, const std::function<void(const FileSink&)>& produce,
                         std::string& reason) {
    return WriteFileAtomically(
        path,
        [&](FileOutput& out) {
            const FileSink sink = [&out](std::span<const std::uint8_t> bytes) { out.Append(bytes); };
            produce(sink);
        },
        reason);
}

}  // namespace vorna
