#include "moduledata/CodeViewFacts.h"

#include <algorithm>

#include "pdb/PdbLayout.h"
#include "pdb/PdbWriter.h"
#include "platform/pe/PeWriter.h"

namespace vorna {

std::optional<CodeViewFacts> ReadCodeViewFacts(std::span<const std::uint8_t> module, const PeImage& image) {
    const auto record = CodeViewRecord(module, image);
    if (!record || record->size() < 4) return std::nullopt;
    CodeViewFacts facts;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = static_cast<char>((*record)[i]);
        facts.signature += c >= 0x20 && c < 0x7F ? c : '?';
    }
    using R = pdb::RsdsRecord;
    facts.rsds = facts.signature == R::kSignature && record->size() > R::kPath;
    if (!facts.rsds) return facts;
    PdbGuid guid{};
    std::copy_n(record->begin() + R::kGuid, guid.size(), guid.begin());
    facts.guid = GuidText(guid);
    facts.age = LoadLE32(record->data() + R::kAge);
    const auto path = record->subspan(R::kPath);
    const auto end = std::find(path.begin(), path.end(), std::uint8_t{0});
    facts.path.assign(path.begin(), end);
    return facts;
}

}  // namespace vorna
