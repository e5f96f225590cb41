#include "i-libs/Libraries/UclCompress.h"

#include <ucl/ucl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Errors.h"

namespace vorna {
namespace {

// The library asks to be initialised once before its first use; call_once
// makes that safe when the first calls come from several threads.
bool UclReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = ucl_init() == UCL_E_OK; });
    return ready;
}

// Room the library really gets for the packed stream.  The classic bound
// n + n/8 + 256 (UclBound) is not enough for the "99" compressor at high
// levels: 3 MiB of random bytes at level 10 packs to n + 14%, 55 KB beyond
// it, and the library writes without checking any limit.  By our reckoning an
// NRV2E item never costs 16 bits or more per byte it stands for (a literal
// 9 bits per byte; the dearest match, 3 bytes at the farthest offset, well
// under 48 bits), so 2n plus slack for the end marker stays out of reach.
// The check behind the call stops the process should that ever be wrong.
constexpr std::uint64_t WorkRoom(std::uint64_t n) { return 2 * n + 4096; }

// The largest input whose work area still fits the library's 32-bit lengths.
constexpr std::uint64_t kMaxUclInput = (std::uint64_t(std::numeric_limits<ucl_uint>::max()) - 4096 - 8) / 2;

}  // namespace

ByteString UclCompressString(std::span<const std::uint8_t> data, int level, std::size_t headroom) {
    const std::size_t n = data.size();
    if (n == 0 || n > kMaxUclInput) return {};
    const auto n32 = static_cast<ucl_uint>(n);

    // The library writes into an uninitialised work area of WorkRoom(n)
    // bytes: only the pages it really writes are ever touched.  A zero-filled
    // byte string of that size as the result would cost a pass over 2n bytes,
    // more than copying the packed stream (usually a fraction of n) once.
    const std::size_t room = static_cast<std::size_t>(WorkRoom(n));
    std::unique_ptr<std::uint8_t[]> work(new std::uint8_t[room]);
    ucl_uint packedLength = static_cast<ucl_uint>(room);
    const int status = UclReady() ? ucl_nrv2e_99_compress(data.data(), n32, work.get(), &packedLength,
                                                          nullptr, level, nullptr, nullptr)
                                  : UCL_E_ERROR;
    // A failed call gives UclBound(n) + 4 zero bytes behind the headroom:
    // longer than the input, so no caller takes it for a payload.
    if (status != UCL_E_OK) return ByteString(headroom + std::size_t(UclBound(n32)) + 4);
    // Beyond the room the library has already written over the heap.
    if (packedLength > room) std::abort();

    ByteString result;
    if (packedLength < n32) {
        result.resize(headroom + 4 + packedLength);
        StoreLE32(result.data() + headroom, n32);
        std::memcpy(result.data() + headroom + 4, work.get(), packedLength);
    } else {
        result.resize(headroom + 4 + n);
        StoreLE32(result.data() + headroom, 0);
        std::memcpy(result.data() + headroom + 4, data.data(), n);
    }
    return result;
}

DecodeResult TryUclDecompressString(std::span<const std::uint8_t> payload) {
    const auto failed = [](const char* what) {
        return DecodeResult::Failed(std::string("UCL payload ") + what);
    };
    const std::optional<std::uint32_t> lengthField = LoadLE<std::uint32_t>(payload, 0);
    if (!lengthField) return failed("too short for its length field");
    const std::uint32_t length = *lengthField;
    const auto stream = payload.subspan(4);
    if (length == 0) return DecodeResult{ByteString(stream.begin(), stream.end()), {}};

    if (stream.empty() || stream.size() > std::numeric_limits<ucl_uint>::max())
        return failed("data corrupt, no packed stream");
    if (length > stream.size() * UclMaxExpansion)
        return failed("data corrupt, uncompressed length out of range");
    if (!UclReady()) return DecodeResult::Failed("UCL library could not be initialised");

    ByteString result(length);
    ucl_uint produced = length;
    const int status = ucl_nrv2e_decompress_safe_8(stream.data(), static_cast<ucl_uint>(stream.size()),
                                                   result.data(), &produced, nullptr);
    if (status != UCL_E_OK || produced != length)
        return failed(("data corrupt, decoding failed (UCL error " + std::to_string(status) + ", " +
                       std::to_string(produced) + " of " + std::to_string(length) + " bytes)")
                          .c_str());
    return DecodeResult{std::move(result), {}};
}

ByteString UclDecompressString(std::span<const std::uint8_t> payload) {
    DecodeResult decoded = TryUclDecompressString(payload);
    if (!decoded.ok()) throw Exception(decoded.error);
    return std::move(decoded.data);
}

}  // namespace vorna
