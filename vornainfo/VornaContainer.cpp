/*
 * Checks a container's three-byte tag and unpacks its payload, reporting every refusal it detects
 * as a sentence in the result. The tag is unscrambled on a copy and tested first, so
 * DecompressContainer is only called for a known one; ok is set last, after unpacking succeeds.
 */
#include "VornaContainer.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string_view>

#include "Errors.h"
#include "UCompressor.h"

namespace vorna {

namespace {

// The backslash is escaped as well, so escapes stay unambiguous: bytes 52 00 5C print as
// R\x00\x5C.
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
    std::uint8_t tag[3] = {};
    const std::size_t tagSize = std::min<std::size_t>(3, container.size());
    // The copy leaves the input scrambled, as DecompressContainer is given it together with the
    // same scramble base.
    std::copy_n(container.begin(), tagSize, tag);
    ScrambleBytes(std::span<std::uint8_t>(tag, tagSize), VornaScrambleBase);
    result.tag = PrintableTag(std::span<const std::uint8_t>(tag, tagSize));
    // Tested after the tag is stored, so even one or two bytes are shown.
    if (container.size() < 3) {
        result.error = "shorter than its three-byte tag";
        return result;
    }
    const std::string_view tagText(reinterpret_cast<const char*>(tag), 3);
    if (tagText != "RAW" && tagText != "RW1" && tagText != "UCL") {
        result.error = "unknown tag \"" + result.tag + "\" (expected RAW, RW1 or UCL)";
        return result;
    }
    try {
        result.data = DecompressContainer(container, VornaScrambleBase);
    } catch (const Exception& e) {
        result.error = "the " + std::string(tagText) + " payload does not unpack: " + e.Message();
        return result;
    } catch (const std::bad_alloc&) {
        result.error = "the " + std::string(tagText) + " payload does not unpack: it needs more memory than is available";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace vorna
