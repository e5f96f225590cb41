/*
 * Unpacks the container of a resource and reports either data or one sentence of error.
 * ReadVornaContainer unscrambles a private copy, takes the tag from the first three bytes and lets
 * it pick how the rest is unpacked. Exceptions caught around the unpacking become text in the
 * result, and ok is set only once a branch has run to its end.
 */
#include "VornaContainer.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Errors.h"
#include "RW1Stream.h"
#include "UCompressor.h"
#include "UStreams.h"
#include "UclCompress.h"

namespace vorna {

namespace {

// A backslash is escaped too, as \x5C, so one in the output can only begin an escape.
std::string PrintableTag(std::span<const std::uint8_t> tag) {
    std::string out;
    for (std::uint8_t b : tag) {
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
        } else {
            // An escape takes four characters and the closing zero, so eight bytes are enough.
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02X", b);
            out += buffer;
        }
    }
    return out;
}

}  // namespace

ContainerRead ReadVornaContainer(std::span<const std::uint8_t> container) {
    ContainerRead result;
    if (container.empty()) {
        result.error = "the resource is empty";
        return result;
    }
    ByteString plain(container.begin(), container.end());
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] ^= static_cast<std::uint8_t>(VornaScrambleBase + i);
    std::span<const std::uint8_t> bytes(plain);
    // The length is clamped because first() must not be asked for more than the span holds; a
    // two-byte container still reports the two bytes it has.
    result.tag = PrintableTag(bytes.first(std::min<std::size_t>(3, bytes.size())));
    if (bytes.size() < 3) {
        result.error = "shorter than its three-byte tag";
        return result;
    }
    std::span<const std::uint8_t> payload = bytes.subspan(3);
    const std::string tag(bytes.begin(), bytes.begin() + 3);
    try {
        if (tag == "RAW") {
            result.data.assign(payload.begin(), payload.end());
        } else if (tag == "UCL") {
            result.data = UclDecompressString(payload);
        } else if (tag == "RW1") {
            // The stream takes its size as a signed 32-bit number, so a larger payload is turned
            // away before the cast could change it.
            if (payload.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
                result.error = "the RW1 payload is too large";
                return result;
            }
            TReadOnlyStream source(payload.data(), static_cast<std::int32_t>(payload.size()));
            TBlockStringStream target;
            DeCompressStream(&source, &target);
            result.data = target.AsBytes();
        } else {
            result.error = "unknown tag \"" + result.tag + "\" (expected RAW, RW1 or UCL)";
            return result;
        }
    } catch (const Exception& e) {
        result.error = "the " + tag + " payload does not unpack: " + e.Message();
        return result;
    } catch (const std::bad_alloc&) {
        result.error = "the " + tag + " payload does not unpack: it claims more memory than is available";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace vorna
