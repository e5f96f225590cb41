#include "pdb/PdbGuid.h"

#include <algorithm>
#include <cstdio>

#include "platform/ByteIO.h"

namespace vorna {

namespace {

std::uint64_t Rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
std::uint64_t Final(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// One word into the two lanes.
inline void MixInto(std::uint64_t& a, std::uint64_t& b, std::uint64_t w) {
    a = Rotl(a ^ (w * 0x9E3779B97F4A7C15ull), 31) * 0xC2B2AE3D27D4EB4Full;
    b = Rotl(b + (w * 0x165667B19E3779F9ull), 29) * 0xFF51AFD7ED558CCDull ^ a;
}

}  // namespace

std::string GuidText(const PdbGuid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", LoadLE32(g.data()),
                  LoadLE16(g.data() + 4), LoadLE16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return text;
}

std::string PdbStoreKey(const PdbGuid& guid, std::uint32_t age) {
    std::string text = GuidText(guid);
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    char ageText[16];
    std::snprintf(ageText, sizeof ageText, "%X", age);
    return text + ageText;
}

// Each 8-byte word of the string, little-endian; then the rest (up to 7
// bytes, zero-filled) with the length in its top byte; then the length.
void ContentHash::Add(std::span<const std::uint8_t> bytes) {
    AddPiece(bytes);
    EndString();
}

void ContentHash::AddPiece(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    // Complete a word begun by the last piece.
    for (; i < bytes.size() && length_ % 8 != 0; ++i, ++length_) {
        pending_ |= std::uint64_t(bytes[i]) << (8 * (length_ % 8));
        if (length_ % 8 == 7) {
            Mix(pending_);
            pending_ = 0;
        }
    }
    // The whole words with the state in locals: the bytes may alias the
    // members as far as the compiler knows, which would put every step of
    // the chain through memory.
    if (i + 8 <= bytes.size()) {
        std::uint64_t a = a_, b = b_;
        const std::uint8_t* at = bytes.data() + i;
        const std::size_t words = (bytes.size() - i) / 8;
        for (std::size_t w = 0; w < words; ++w, at += 8) MixInto(a, b, LoadLE64(at));
        a_ = a;
        b_ = b;
        i += 8 * words;
        length_ += 8 * words;
    }
    for (; i < bytes.size(); ++i, ++length_) pending_ |= std::uint64_t(bytes[i]) << (8 * (length_ % 8));
}

void ContentHash::EndString() {
    Mix(pending_ ^ (length_ << 56));
    Mix(length_);
    length_ = 0;
    pending_ = 0;
}

PdbGuid ContentHash::Finish() const {
    PdbGuid guid{};
    StoreLE64(guid.data(), Final(a_ ^ Rotl(b_, 17)));
    StoreLE64(guid.data() + 8, Final(b_ + Rotl(a_, 41)));
    return guid;
}

void ContentHash::Mix(std::uint64_t w) { MixInto(a_, b_, w); }

}  // namespace vorna
