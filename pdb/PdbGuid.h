// A PDB's GUID: how it is derived from the content, and how it is written
// as text (the registry form, the symbol-store key).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorna {

using PdbGuid = std::array<std::uint8_t, 16>;

// The GUID as the registry writes it: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
// without the braces, upper case (Data1-3 read little-endian).
std::string GuidText(const PdbGuid& guid);
// The symbol-store key of a PDB: the GUID's 32 hex digits then the age in hex.
std::string PdbStoreKey(const PdbGuid& guid, std::uint32_t age);

// A 128-bit hash of byte strings (two mixed 64-bit lanes over 8-byte
// words): the same strings in the same order give the same GUID, other
// strings another.  Not a cryptographic hash: it names content, it does not
// vouch for it.
class ContentHash {
public:
    // One byte string, whole.
    void Add(std::span<const std::uint8_t> bytes);
    // One byte string in pieces: AddPiece for each in order, then EndString
    // (the same hash as Add of the pieces joined).
    void AddPiece(std::span<const std::uint8_t> bytes);
    void EndString();
    PdbGuid Finish() const;

private:
    void Mix(std::uint64_t w);
    std::uint64_t a_ = 0x6A09E667F3BCC908ull;
    std::uint64_t b_ = 0xBB67AE8584CAA73Bull;
    std::uint64_t length_ = 0;   // of the string being added
    std::uint64_t pending_ = 0;  // its bytes past the last whole word, first in the low bits
};

}  // namespace vorna
