// Fuzzes the packed container reader.
//
// Input: one byte of scramble base, then the container.  Reading may fail
// only with the tool's own errors (unknown tag, cut-short or corrupt payload,
// impossible lengths); it must never crash, touch memory out of bounds or
// allocate without bound.  The same bytes, packed by CompressString in the
// format their length picks, must read back to themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Errors.h"
#include "i-libs/Libraries/UCompressor.h"

using namespace vorna;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t base = data[0];
    const std::span<const std::uint8_t> container(data + 1, size - 1);

    const DecodeResult decoded = TryDecompressContainer(container, base);
    try {
        const ByteString out = DecompressContainer(container, base);
        // RAW content is bounded by the input; packed payloads by their
        // expansion limits, far below a gigabyte for fuzz-sized inputs.
        if (out.size() > (std::size_t(1) << 30)) std::abort();
        if (!decoded.ok() || decoded.data != out) std::abort();
    } catch (const Exception& e) {
        if (decoded.error != e.Message()) std::abort();
    }

    // Round trip, kept small so level 10 stays quick.
    const std::size_t n = container.size() < 65536 ? container.size() : 65536;
    const ByteString plain(container.begin(), container.begin() + static_cast<std::ptrdiff_t>(n));
    const auto format = static_cast<TCompressionFormat>(n % 4);
    const ByteString packed = CompressString(plain, base, format);
    if (DecompressContainer(packed, base) != plain) std::abort();
    return 0;
}
