// Fuzzes the RW1 block stream reader with arbitrary streams, and the writer
// with arbitrary inputs.
//
// Reading may fail only with the tool's own errors (corrupt data, short
// reads); it must never crash, read or write out of bounds, or run away.  The
// fuzz input, packed with CompressStream, must unpack to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Errors.h"
#include "RW1Stream.h"
#include "UStreams.h"

using namespace vorna;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::int32_t>(size < (1 << 20) ? size : (1 << 20));

    try {
        TReadOnlyStream source(data, length);
        TBlockStringStream target;
        DeCompressStream(&source, &target);
        if (source.Position() > length) std::abort();
    } catch (const Exception&) {
        // corrupt data or a source that ends early: the expected outcomes
    }

    TReadOnlyStream plain(data, length);
    TBlockStringStream packed;
    CompressStream(&plain, &packed);
    const ByteString stream = packed.AsBytes();
    TReadOnlyStream reader(stream.data(), static_cast<std::int32_t>(stream.size()));
    TBlockStringStream unpacked;
    DeCompressStream(&reader, &unpacked);
    const ByteString back = unpacked.AsBytes();
    if (back.size() != static_cast<std::size_t>(length) ||
        (length > 0 && std::memcmp(back.data(), data, back.size()) != 0))
        std::abort();
    return 0;
}
