// Fuzzes the RW1 block stream reader with arbitrary streams, and the writer
// with arbitrary inputs.
//
// Reading may fail only with the tool's own errors (corrupt data, short
// reads); it must never crash, read or write out of bounds, or run away, and
// decoding from bytes must end as reading from a stream does.  The
// fuzz input, packed with CompressStream, must unpack to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Errors.h"
#include "i-libs/Libraries/RW1Stream.h"
#include "i-libs/Libraries/UStreams.h"

using namespace vorna;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto length = static_cast<std::int32_t>(size < (1 << 20) ? size : (1 << 20));

    // The stream reader and the bytes-to-bytes decoder must agree: the same
    // bytes, or the same corrupt-data message, or both cut short.
    ByteString fromBytes;
    const Rw1DecodeResult decoded = DeCompressBytes(std::span<const std::uint8_t>(data, length), fromBytes);
    try {
        TReadOnlyStream source(data, length);
        TBlockStringStream target;
        DeCompressStream(&source, &target);
        if (source.Position() > length) std::abort();
        if (!decoded.ok() || decoded.consumed != static_cast<std::size_t>(source.Position()) ||
            fromBytes != target.AsBytes())
            std::abort();
    } catch (const EReadError&) {
        if (decoded.failure != Rw1Failure::CutShort) std::abort();
    } catch (const Exception& e) {
        // corrupt data: the expected outcome
        if (decoded.failure != Rw1Failure::Corrupt || decoded.message != e.Message()) std::abort();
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
