// The packed data container: a three-letter tag, the payload, and a byte
// scramble laid over the whole.
//
// Layout before the scramble (an empty container stands for empty data):
//   offset 0, 3 bytes: tag, ASCII, no terminator
//        "RAW"  the data itself
//        "RW1"  the RW1 block stream of the data (RW1Stream.h)
//        "UCL"  the UCL payload of the data (UclCompress.h): 4-byte
//               little-endian length, then the NRV2E stream
//   offset 3, rest:    payload, running to the end of the container
// There is no length field, version or checksum of the container itself.
//
// Scramble: byte i (from 0, tag included) is XORed with (base + i) mod 256;
// with base 0 nothing changes.  It is its own inverse.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ByteIO.h"
#include "i-libs/Libraries/DecodeResult.h"

namespace vorna {

enum TCompressionFormat : std::uint8_t {
    cfRaw = 0,
    cfLZRW1 = 1,
    cfUCL = 2,
    cfUCLHigh = 3,
    cfBest = 4,
};

// Display names, indexed by format number.
inline constexpr std::array<std::string_view, 5> CompressionFormatNames = {"RAW", "LZRW1", "UCL", "UCL_High",
                                                                           "Best"};

// The scramble base the packing tool writes with; every reader of the
// embedded "VORNA" resource must unscramble with the same value.
inline constexpr std::uint8_t VornaScrambleBase = 0x9D;

// The resource the packing tool embeds the container as, and the one every
// reader looks for: raw data (RT_RCDATA, type 10), named "VORNA", language 0
// (language-neutral).  Names match without regard to case, as a lookup
// matches them.
inline constexpr std::uint32_t VornaResourceType = 10;
inline constexpr std::u16string_view VornaResourceName = u"VORNA";
inline constexpr std::uint16_t VornaResourceLanguage = 0;

// Packs Data into a scrambled container.  cfRaw stores; cfLZRW1 writes an RW1
// block stream; cfUCL and cfUCLHigh a UCL payload at level 3 and 10; cfBest
// the shortest of the four (ties keep the lower format number).  A method
// whose output is not short enough falls back to "RAW"; empty data gives the
// empty container and 1 to 15 bytes always "RAW".  A format number above 4
// with 16 bytes or more is a failed assertion "Invalid compression format".
ByteString CompressString(std::span<const std::uint8_t> data, std::uint8_t scrambleBase,
                          TCompressionFormat format);

// XORs byte i of bytes with (scrambleBase + firstIndex + i) mod 256; nothing
// for base 0.  Applying it twice restores the bytes.
void ScrambleBytes(std::span<std::uint8_t> bytes, std::uint8_t scrambleBase, std::size_t firstIndex = 0);

// Reads a container back: unscrambles it and decodes the payload its tag
// names ("UCL" through the library's ucl_nrv2e_decompress_safe_8, "RW1"
// through DeCompressStream).  Raises Exception with a message starting
// "Packed data" for a container too short for its tag, an unknown tag (also
// what a wrong scramble base looks like), or a payload that is cut short,
// states an impossible length, fails to decode, or leaves bytes over; corrupt
// RW1 blocks keep DeCompressStream's own "DeCompressStream : data corrupt"
// messages.
ByteString DecompressContainer(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase);

// The same, giving the message as the result's error instead of raising.
DecodeResult TryDecompressContainer(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase);

enum class ContainerKind { Raw, Rw1, Ucl, Unknown };

// The unscrambled tag of a container: its first three bytes (fewer when the
// container is shorter) and which of the three tags they are, if any.
struct ContainerHeader {
    std::array<std::uint8_t, 3> tag{};
    std::size_t tagSize = 0;
    ContainerKind kind = ContainerKind::Unknown;

    std::span<const std::uint8_t> TagBytes() const { return {tag.data(), tagSize}; }
};
ContainerHeader ReadContainerHeader(std::span<const std::uint8_t> bytes, std::uint8_t scrambleBase);

}  // namespace vorna
