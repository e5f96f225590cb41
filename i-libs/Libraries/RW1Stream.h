// RW1 block stream: a whole stream cut into LZRW1-KH blocks, each with the
// byte sum of its input, and back.
//
// See RW1Stream.cpp for the record layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/ByteIO.h"
#include "platform/Stream.h"

namespace vorna {

// Called once per block after its record has been written, with the target,
// the source's size, the source bytes consumed so far and the target's size.
using TCompressProgressEvent = std::function<void(TStream* Target, std::int32_t SourceSize,
                                                  std::int32_t Consumed, std::int32_t TargetSize)>;

// Sum of the n bytes (each 0 to 255), modulo 2^32; 0 for n <= 0.
std::uint32_t BlockChecksum(const void* Bytes, std::int32_t n);

// Compresses the whole of Source (from its beginning, whatever its position)
// and writes the block stream at Target's current position.  Raises Exception
// "CompressStream got nil TStream" when either stream is absent.
void CompressStream(TStream* Source, TStream* Target, const TCompressProgressEvent& OnProgress = nullptr);

// Reads one block stream at Source's current position and writes the decoded
// bytes at Target's current position, leaving Source behind the last block.
// Corrupt data raises Exception with a "DeCompressStream : data corrupt, ..."
// message; short reads are the stream's own EReadError.
void DeCompressStream(TStream* Source, TStream* Target);

// Why a block stream held in memory did not decode.
enum class Rw1Failure {
    None,
    CutShort,  // the bytes end inside the total field or inside a record
    Corrupt,   // a test failed; the message is DeCompressStream's
};

struct Rw1DecodeResult {
    Rw1Failure failure = Rw1Failure::None;
    std::string message;       // "DeCompressStream : data corrupt, ..." when Corrupt
    std::size_t consumed = 0;  // bytes of Source read, when None
    bool ok() const { return failure == Rw1Failure::None; }
};

// The same decoding from bytes to bytes: reads one block stream at the start
// of Source and appends its decoded bytes to Target, with DeCompressStream's
// tests in the same order.  Bad data is a result, not an exception; Target
// then holds what was decoded before the failure (grown, as by
// DeCompressStream, to its size plus the total once the total passed its
// test).
Rw1DecodeResult DeCompressBytes(std::span<const std::uint8_t> Source, ByteString& Target);

}  // namespace vorna
