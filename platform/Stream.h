// The byte stream every stream class of the tool derives from.  Positions,
// sizes and counts are 32-bit signed, as in the original tool; seek origins:
// 0 from the beginning, 1 from the current position, 2 from the end.  The
// "exactly" helpers ReadBuffer/WriteBuffer raise EReadError / EWriteError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/Errors.h"

namespace vorna {

enum TSeekOrigin : std::int32_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
public:
    virtual ~TStream() = default;

    virtual std::int32_t GetSize() {
        const std::int32_t here = Seek(0, soCurrent);
        const std::int32_t size = Seek(0, soEnd);
        Seek(here, soBeginning);
        return size;
    }
    virtual void SetSize(std::int32_t newSize) = 0;
    virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
    virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
    virtual std::int32_t Seek(std::int32_t offset, std::int32_t origin) = 0;

    std::int32_t Position() { return Seek(0, soCurrent); }
    void SetPosition(std::int32_t position) { Seek(position, soBeginning); }

    void ReadBuffer(void* buffer, std::int32_t count) {
        if (count != 0 && Read(buffer, count) != count) throw EReadError("Erreur de lecture du flux");
    }
    void WriteBuffer(const void* buffer, std::int32_t count) {
        if (count != 0 && Write(buffer, count) != count) throw EWriteError("Erreur d'écriture dans le flux");
    }

    // The bytes from the position to the end, as a view, when the stream
    // holds them in memory as one run; nothing otherwise.  The view stays
    // valid while the stream lives and its content is not changed; reading
    // through it does not move the position.
    virtual std::optional<std::span<const std::uint8_t>> RemainingInMemory() { return std::nullopt; }
};

}  // namespace vorna
