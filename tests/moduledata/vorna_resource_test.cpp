// ChooseVornaResource: the entry both readers take, among the module's
// resources as the PE reader lists them: the raw-data resource named
// "VORNA" (the name compared without regard to case, as a lookup compares
// it), language 0 when there is one, else the first; and every "VORNA"
// entry counted, whatever its language.
#include <gtest/gtest.h>

#include "i-libs/Libraries/UCompressor.h"
#include "moduledata/VornaResource.h"

namespace vorna {
namespace {

ResourceRecord Record(ResourceId type, ResourceId name, std::uint16_t language) {
    ResourceRecord r;
    r.type = std::move(type);
    r.name = std::move(name);
    r.language = language;
    return r;
}
ResourceRecord Vorna(std::uint16_t language, std::u16string name = u"VORNA") {
    return Record(ResourceId::Number(RT_RCDATA), ResourceId::Text(std::move(name)), language);
}

struct ChoiceCase {
    const char* what;
    std::vector<ResourceRecord> resources;
    int chosen;  // index into resources, -1 for none
    std::size_t count;
};

TEST(ChooseVornaResource, LanguageZeroFirstThenTheFirstEntry) {
    const std::vector<ChoiceCase> cases = {
        {"no resources", {}, -1, 0},
        {"one, another language", {Vorna(1033)}, 0, 1},
        {"language 0 after another", {Vorna(1033), Vorna(0)}, 1, 2},
        {"language 0 before another", {Vorna(0), Vorna(1033)}, 0, 2},
        {"two other languages: the first", {Vorna(1049), Vorna(1033)}, 0, 2},
        {"the name in any case", {Vorna(1031, u"vOrNa")}, 0, 1},
        {"among other resources",
         {Record(ResourceId::Number(RT_VERSION), ResourceId::Number(1), 0), Vorna(1033),
          Record(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"OTHER"), 0)},
         1,
         1},
        {"another type of that name",
         {Record(ResourceId::Number(RT_STRING), ResourceId::Text(u"VORNA"), 0)},
         -1,
         0},
        {"a type named RCDATA is not the type number",
         {Record(ResourceId::Text(u"RCDATA"), ResourceId::Text(u"VORNA"), 0)},
         -1,
         0},
        {"a longer name", {Vorna(0, u"VORNA2")}, -1, 0},
        {"a numeric name", {Record(ResourceId::Number(RT_RCDATA), ResourceId::Number(1), 0)}, -1, 0},
    };
    for (const ChoiceCase& c : cases) {
        PeImage image;
        image.resources = c.resources;
        const VornaResourceChoice choice = ChooseVornaResource(image);
        EXPECT_EQ(choice.count, c.count) << c.what;
        if (c.chosen < 0)
            EXPECT_EQ(choice.record, nullptr) << c.what;
        else
            EXPECT_EQ(choice.record, &image.resources[std::size_t(c.chosen)]) << c.what;
    }
}

// Reading follows the choice, and a chosen entry whose data lie outside the
// file is reported as such, not read.
TEST(ChooseVornaResource, ReadingTakesTheChosenEntryAndChecksItsData) {
    PeImage image;
    image.resources = {Vorna(1033), Vorna(0)};
    const ByteString module(64, 0);
    image.resources[0].dataOffset = 0;
    image.resources[0].dataSize = 16;
    image.resources[1].dataOffset = 60;
    image.resources[1].dataSize = 8;
    VornaResourceRead read = ReadVornaResource(module, image);
    EXPECT_EQ(read.failure, VornaReadFailure::BadContainer);
    EXPECT_EQ(read.message, "the \"VORNA\" resource's data lie outside the module file");

    image.resources.clear();
    read = ReadVornaResource(module, image);
    EXPECT_EQ(read.failure, VornaReadFailure::NoResource);
}

}  // namespace
}  // namespace vorna
