// The checksum of a source file as PDB readers check it: SHA-256, the
// strongest of the kinds the PDB's file checksums have (MD5, SHA-1, SHA-256),
// computed with GNU Nettle.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorna {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256OfBytes(std::span<const std::uint8_t> bytes);

// The digest of the file's bytes (UTF-8 path); false, with `error` saying
// why, when the file cannot be opened or read to its end.
bool Sha256OfFile(const std::string& path, Sha256Digest& digest, std::string& error);

// "9F86D0..." (upper case, as debuggers print checksums).
std::string DigestText(std::span<const std::uint8_t> digest);

}  // namespace vorna
