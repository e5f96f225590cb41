/*
 * Goes from a parsed module to the unpacked container of its "VORNA" resource. ChooseVornaResource
 * picks one entry among the languages, and ReadVornaResource checks that its data lie within the
 * file before handing them on. The chosen record is a pointer into image.resources, so the image
 * must outlive the choice.
 */
#include "moduledata/VornaResource.h"

#include "i-libs/Libraries/UCompressor.h"

namespace vorna {

bool IsVornaResource(const ResourceRecord& record) {
    static const ResourceId type = ResourceId::Number(VornaResourceType);
    static const ResourceId name = ResourceId::Text(std::u16string(VornaResourceName));
    return ResourceIdMatches(record.type, type) && ResourceIdMatches(record.name, name);
}

VornaResourceChoice ChooseVornaResource(const PeImage& image) {
    VornaResourceChoice choice;
    for (const ResourceRecord& record : image.resources) {
        if (!IsVornaResource(record)) continue;
        ++choice.count;
        // The first match is taken, then replaced at most once, by the first entry in the
        // preferred language: languages 1033, 0, 0 give the second entry.
        if (!choice.record ||
            (choice.record->language != VornaResourceLanguage && record.language == VornaResourceLanguage))
            choice.record = &record;
    }
    return choice;
}

VornaResourceRead ReadVornaResource(std::span<const std::uint8_t> module, const PeImage& image) {
    VornaResourceRead read;
    const VornaResourceChoice choice = ChooseVornaResource(image);
    if (!choice.record) {
        read.failure = VornaReadFailure::NoResource;
        read.message = "the module has no \"VORNA\" resource (raw data, RT_RCDATA)";
        return read;
    }
    const ResourceRecord& chosen = *choice.record;
    // Subtracting after the offset test avoids a sum that could wrap: offset 100 and size 30 in a
    // 120-byte file fail, as 30 > 20.
    if (chosen.dataOffset > module.size() || chosen.dataSize > module.size() - chosen.dataOffset) {
        read.failure = VornaReadFailure::BadContainer;
        read.message = "the \"VORNA\" resource's data lie outside the module file";
        return read;
    }
    read.container = ReadVornaContainer(ResourceData(module, chosen));
    if (!read.container.ok) {
        read.failure = VornaReadFailure::BadContainer;
        read.message = "the packed container is damaged: " + read.container.error;
    }
    return read;
}

}  // namespace vorna
