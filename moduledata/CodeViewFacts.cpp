/*
 * Turns a module's CodeView record into printable facts, keeping the signature even when the
 * record is not a readable RSDS one.
 */
#include "moduledata/CodeViewFacts.h"

#include "pdb/CodeViewRecord.h"
#include "platform/pe/PeWriter.h"

namespace vorna {

std::optional<CodeViewFacts> ReadCodeViewFacts(std::span<const std::uint8_t> module, const PeImage& image) {
    const auto record = CodeViewRecord(module, image);
    if (!record || record->size() < 4) return std::nullopt;
    CodeViewFacts facts;
    for (std::size_t i = 0; i < 4; ++i) {
        // Holds whether char is signed or not: 0x80 fails one of the two tests either way.
        const char c = static_cast<char>((*record)[i]);
        facts.signature += c >= 0x20 && c < 0x7F ? c : '?';
    }
    const auto rsds = ReadRsdsRecord(*record);
    facts.rsds = rsds.has_value();
    if (!rsds) return facts;
    facts.guid = GuidText(rsds->guid);
    facts.age = rsds->age;
    facts.path = rsds->path;
    return facts;
}

}  // namespace vorna
