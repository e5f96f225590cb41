// LZRW1-KH block codec: single blocks of at most 32768 bytes.
//
// See lzrw1kh.cpp for the byte format of a block.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vorna {

// Largest input block the compressor takes (positions are kept as signed
// 16-bit values in the match table), and the output room every decoded block
// of a block stream is bounded by.
inline constexpr std::int32_t Lzrw1MaxBlockSize = 32768;

// Room the compressor may use in Dest beyond Count: it can reach Dest[Count + 5]
// before it decides to store the block.
inline constexpr std::int32_t Lzrw1DestSlack = 6;

// Block markers.
inline constexpr std::uint8_t Lzrw1CompressedMarker = 0x40;
inline constexpr std::uint8_t Lzrw1StoredMarker = 0x80;

// The compressor's match table: for each 12-bit hash of three bytes, the last
// input position entered there, or -1 for none.
inline constexpr std::int32_t Lzrw1TableSize = 4096;
using Lzrw1MatchTable = std::array<std::int16_t, Lzrw1TableSize>;

// Compresses Count bytes (0 to 32768) of Source into Dest and returns the block
// length, 1 to Count + 1.  Dest must have room for Count + Lzrw1DestSlack
// bytes.  Calls from several threads are serialised on one process-wide lock
// that guards the shared match table (Lzrw1SharedTable.h).
std::int32_t Lzrw1Compress(const void* Source, void* Dest, std::int32_t Count);

// The same with the destination's capacity known: raises Exception when
// Source holds more than 32768 bytes or Dest less than Source's size +
// Lzrw1DestSlack, before anything is written.
std::int32_t Lzrw1Compress(std::span<const std::uint8_t> Source, std::span<std::uint8_t> Dest);

// The coder itself, on a match table of the caller's (refilled with -1
// first, so equal inputs give equal blocks whatever the table held).  Same
// checks and result as the span form of Lzrw1Compress; takes no lock.
std::int32_t Lzrw1CompressWithTable(std::span<const std::uint8_t> Source, std::span<std::uint8_t> Dest,
                                    Lzrw1MatchTable& Table);

// Results of Lzrw1Decompress for a malformed block (all negative).  Nothing is
// ever written outside the room given, nothing read outside the block, and no
// match copies from before the start of the output.
enum Lzrw1DecodeError : std::int32_t {
    lzrw1TooLong = -1,    // the block decodes to more bytes than the room holds
    lzrw1Truncated = -2,  // an item or control word is cut off by the end of the block
    lzrw1BadOffset = -3,  // a match reaches back before the start of the output
};

// Decodes the block of Length bytes at Source into Dest and returns the number
// of bytes decoded (0 for a block of 0 or 1 bytes), or one of the negative
// Lzrw1DecodeError values.  Dest must have room for Room bytes (by default a
// whole block); bytes of Dest past the decoded length, up to Room, may be
// overwritten with scratch data.
std::int32_t Lzrw1Decompress(const void* Source, void* Dest, std::int32_t Length,
                             std::int32_t Room = Lzrw1MaxBlockSize);

}  // namespace vorna
