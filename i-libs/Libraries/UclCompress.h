// The UCL payload: a byte string packed with the UCL library's NRV2E method.
//
// Layout of a payload:
//   offset 0, 4 bytes: N, unsigned 32-bit little-endian
//   offset 4, rest:    N != 0: the NRV2E stream (8-bit bit buffer, ending with
//                      the method's end-of-stream marker) that decodes to
//                      exactly N bytes
//                      N == 0: the input itself, unchanged ("stored form",
//                      used when packing would not make it shorter)
// There is no other header, trailer or checksum; the compression level is not
// recorded (every level decodes with the same decompressor).
//
// The compressor and decompressor are the UCL library's (Debian libucl-dev):
// ucl_nrv2e_99_compress with the library's default configuration, and
// ucl_nrv2e_decompress_safe_8 for reading.
#pragma once

#include <cstdint>
#include <span>

#include "platform/ByteIO.h"
#include "i-libs/Libraries/DecodeResult.h"

namespace vorna {

// The classic room for the packed stream of n input bytes: n + n div 8 + 256,
// in unsigned 32-bit arithmetic.  A failed compression returns UclBound(n) + 4
// bytes.  (The library itself gets more room: at high levels it can exceed
// this bound on incompressible input.)
constexpr std::uint32_t UclBound(std::uint32_t n) { return n + n / 8 + 256; }

// Packs Data at the given UCL level (1 to 10).  Empty input gives the empty
// string.  When the library call fails (for instance an invalid level), the
// result is UclBound(n) + 4 zero bytes, which no caller mistakes for a short
// payload.  Input too large for the library's
// 32-bit lengths gives the empty string.
//
// headroom bytes (left zero) are kept in front of the payload, so that a
// caller can put its own header there without moving the payload; the
// payload's length is then the result's length minus headroom.
ByteString UclCompressString(std::span<const std::uint8_t> data, int level, std::size_t headroom = 0);

// Decodes a payload made by UclCompressString.  Raises Exception with a
// message starting "UCL payload" when the payload is cut short, states a
// length its stream cannot hold, or does not decode to exactly that length.
ByteString UclDecompressString(std::span<const std::uint8_t> payload);
// The same, giving the message as the result's error instead of raising.
DecodeResult TryUclDecompressString(std::span<const std::uint8_t> payload);

// The largest uncompressed length the reader accepts for an NRV2E stream of
// streamLength bytes.  The library's compressor never exceeds about 660 bytes
// of output per stream byte; a larger claim is taken as corrupt rather than
// allocated.
constexpr std::uint64_t UclMaxExpansion = 2048;

}  // namespace vorna
