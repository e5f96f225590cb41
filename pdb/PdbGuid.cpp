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

void ContentHash::Add(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) Mix(LoadLE64(bytes.data() + i));
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i + k < bytes.size(); ++k) tail |= std::uint64_t(bytes[i + k]) << (8 * k);
    Mix(tail ^ (std::uint64_t(bytes.size()) << 56));
    Mix(bytes.size());
}

PdbGuid ContentHash::Finish() const {
    PdbGuid guid{};
    StoreLE64(guid.data(), Final(a_ ^ Rotl(b_, 17)));
    StoreLE64(guid.data() + 8, Final(b_ + Rotl(a_, 41)));
    return guid;
}

void ContentHash::Mix(std::uint64_t w) {
    a_ = Rotl(a_ ^ (w * 0x9E3779B97F4A7C15ull), 31) * 0xC2B2AE3D27D4EB4Full;
    b_ = Rotl(b_ + (w * 0x165667B19E3779F9ull), 29) * 0xFF51AFD7ED558CCDull ^ a_;
}

}  // namespace vorna
