// The outcome of decoding packed bytes: the bytes, or why there are none.
//
// The decoders of untrusted payloads return this instead of raising, so that
// a reader which reports damage (rather than stopping at it) needs no
// exception handling; the raising forms wrap them.
#pragma once

#include <string>

#include "platform/ByteIO.h"

namespace vorna {

struct DecodeResult {
    ByteString data;
    std::string error;  // empty when the bytes decoded

    bool ok() const { return error.empty(); }
    static DecodeResult Failed(std::string why) { return DecodeResult{{}, std::move(why)}; }
};

}  // namespace vorna
