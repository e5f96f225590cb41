// Fuzzes the LZRW1-KH block decoder with arbitrary blocks, and the coder with
// arbitrary input blocks.
//
// Decoding: the block sits in a buffer of its exact size and the output in one
// of exactly 32768 bytes, so any read past the block or write past the room is
// caught by AddressSanitizer.  A block that decodes must decode the same into
// a room of exactly its size, and must be refused by a room one byte smaller.
// Coding: the input (its first 32768 bytes) must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "i-libs/Libraries/lzrw1kh.h"

using namespace vorna;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::int32_t>(size < 65536 ? size : 65536);

    auto out = std::make_unique<std::uint8_t[]>(Lzrw1MaxBlockSize);
    const std::int32_t n = Lzrw1Decompress(data, out.get(), length);
    if (n > Lzrw1MaxBlockSize || n < lzrw1BadOffset) std::abort();
    if (n > 0) {
        auto exact = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n));
        if (Lzrw1Decompress(data, exact.get(), length, n) != n) std::abort();
        if (std::memcmp(exact.get(), out.get(), static_cast<std::size_t>(n)) != 0) std::abort();
        auto small = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n - 1));
        if (Lzrw1Decompress(data, small.get(), length, n - 1) != lzrw1TooLong) std::abort();
    }

    const std::int32_t count = length < Lzrw1MaxBlockSize ? length : Lzrw1MaxBlockSize;
    auto block = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(count) + Lzrw1DestSlack);
    const std::int32_t c = Lzrw1Compress(data, block.get(), count);
    if (c < 1 || c > count + 1) std::abort();
    auto back = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(count));
    if (Lzrw1Decompress(block.get(), back.get(), c, count) != count) std::abort();
    if (std::memcmp(back.get(), data, static_cast<std::size_t>(count)) != 0) std::abort();
    return 0;
}
