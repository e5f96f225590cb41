/*
 * Reads a container in two steps: the header alone settles the tag and the errors that concern it,
 * then the decoder unpacks the whole. Both steps get the container still scrambled, which is why
 * each is handed the scramble base.
 */
#include "moduledata/VornaContainer.h"

#include <cstdio>
#include <new>

#include "i-libs/Libraries/UCompressor.h"

namespace vorna {

namespace {

std::string PrintableTag(std::span<const std::uint8_t> tag) {
    std::string out;
    for (std::uint8_t b : tag) {
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
        } else {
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
    const ContainerHeader header = ReadContainerHeader(container, VornaScrambleBase);
    result.tag = PrintableTag(header.TagBytes());
    // Tested before the kind, so a cut-off tag gets its own message rather than the one for an
    // unknown tag.
    if (header.tagSize < header.tag.size()) {
        result.error = "shorter than its three-byte tag";
        return result;
    }
    if (header.kind == ContainerKind::Unknown) {
        result.error = "unknown tag \"" + result.tag + "\" (expected RAW, RW1 or UCL)";
        return result;
    }
    // Shared by the two ways unpacking can fail: an exception when memory runs out, and an error
    // text in the decoder's result.
    const std::string unpackFailed = "the " + result.tag + " payload does not unpack: ";
    DecodeResult decoded;
    try {
        decoded = TryDecompressContainer(container, VornaScrambleBase);
    } catch (const std::bad_alloc&) {
        result.error = unpackFailed + "it needs more memory than is available";
        return result;
    }
    if (!decoded.ok()) {
        result.error = unpackFailed + decoded.error;
        return result;
    }
    result.data = std::move(decoded.data);
    result.ok = true;
    return result;
}

}  // namespace vorna
