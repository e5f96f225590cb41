// The packed data container: tag, payload, byte scramble.
#pragma once

#include <cstdint>

#include "ByteIO.h"

namespace vorna {

enum TCompressionFormat : std::uint8_t {
    cfRaw = 0,
    cfLZRW1 = 1,
    cfUCL = 2,
    cfUCLHigh = 3,
    cfBest = 4,
};

// The scramble base the packing tool writes with; every reader of the
// embedded "VORNA" resource must unscramble with the same value.
inline constexpr std::uint8_t VornaScrambleBase = 0x9D;

ByteString CompressString(const ByteString& data, std::uint8_t scrambleBase,
                          TCompressionFormat format);

}  // namespace vorna
