// Reading the packed container of the "VORNA" resource, for the report.
//
// A container is three tag bytes and a payload, the whole scrambled: byte i
// XOR (scramble base + i) mod 256, with the tool's fixed base.  Tags:
//   "RAW"  the payload is the data itself
//   "RW1"  the payload is an RW1 block stream
//   "UCL"  the payload is a 4-byte length and an NRV2E stream (or, with
//          length 0, the data itself)
// The reader keeps the tag it found even when the payload does not unpack,
// so the report can say "tag UCL, payload damaged" rather than just "bad".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/ByteIO.h"

namespace vorna {

struct ContainerRead {
    bool ok = false;
    std::string tag;    // the unscrambled tag bytes, non-printable ones as "\xNN"
    ByteString data;    // the unpacked data when ok
    std::string error;  // why not, when !ok
};

ContainerRead ReadVornaContainer(std::span<const std::uint8_t> container);

}  // namespace vorna
