/*
 * Computes SHA-256 digests with Nettle, of bytes in memory in one step and of files in pieces of
 * 64 KiB, and writes digests as hexadecimal text.
 */
#include "sourcefiles/FileDigest.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "sourcefiles/SourcePaths.h"

namespace vorna {

Sha256Digest Sha256OfBytes(std::span<const std::uint8_t> bytes) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), bytes.data());
    Sha256Digest digest{};
    sha256_digest(&context, digest.size(), digest.data());
    return digest;
}

bool Sha256OfFile(const std::string& path, Sha256Digest& digest, std::string& error) {
    // Cleared first, so that a value left by an earlier call is not reported as the reason the
    // open failed; when the open sets none, the fixed text is used.
    errno = 0;
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        error = errno ? std::strerror(errno) : "cannot be opened";
        return false;
    }
    sha256_ctx context;
    sha256_init(&context);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        // A short last read ends the loop but still delivers gcount() bytes, which belong to the
        // digest.
        if (got > 0)
            sha256_update(&context, static_cast<std::size_t>(got),
                          reinterpret_cast<std::uint8_t*>(buffer.data()));
    }
    if (in.bad() || !in.eof()) {
        error = "cannot be read to its end";
        return false;
    }
    sha256_digest(&context, digest.size(), digest.data());
    return true;
}

std::string DigestText(std::span<const std::uint8_t> digest) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t b : digest) {
        // The high half comes first: 0x9F gives "9F".
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

}  // namespace vorna
