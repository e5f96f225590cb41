/*
 * Writes and reads the RSDS record: fixed fields up to kPath, then the path with a closing zero.
 * The two functions mirror each other, so a change of layout must reach both.
 */
#include "pdb/CodeViewRecord.h"

#include <algorithm>
#include <cstring>

#include "pdb/PdbLayout.h"

namespace vorna {

using R = pdb::RsdsRecord;

ByteString RsdsRecordBytes(const RsdsBinding& binding) {
    ByteWriter out;
    std::uint8_t* at = out.extend(R::kPath);
    std::memcpy(at, R::kSignature, 4);
    std::copy(binding.guid.begin(), binding.guid.end(), at + R::kGuid);
    StoreLE32(at + R::kAge, binding.age);
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(binding.path.data()), binding.path.size()));
    out.u8(0);
    return out.take();
}

std::optional<RsdsBinding> ReadRsdsRecord(std::span<const std::uint8_t> record) {
    // Requires at least one byte after the fixed part, so even an empty path needs its zero; the
    // size test must precede the memcmp.
    if (record.size() <= R::kPath || std::memcmp(record.data(), R::kSignature, 4) != 0) return std::nullopt;
    RsdsBinding binding;
    std::copy_n(record.begin() + R::kGuid, binding.guid.size(), binding.guid.begin());
    binding.age = LoadLE32(record.data() + R::kAge);
    const auto path = record.subspan(R::kPath);
    binding.path.assign(path.begin(), std::find(path.begin(), path.end(), std::uint8_t{0}));
    return binding;
}

}  // namespace vorna
