// Laying modules out again with a new resource: every layout the writer must
// handle, the traps (checksum, certificate offset, symbol-table pointer, a
// section that must not move), and agreement of the checksum forms.
#include <gtest/gtest.h>

#include <random>

#include "platform/pe/PeWriter.h"
#include "tests/platform/pe/RewriteChecks.h"
#include "tests/platform/pe/pe_test_image.h"

namespace vorna {
namespace {

using namespace petest;
using fixtures::ExpectFaithfulRewrite;

// The mix covers each kind of key: types and names given by number and by text, one string in two
// languages, and one entry without data. Sizes such as 0x21 and 7 are no multiple of four, so
// padding between entries matters. "VORNA" is already there under language 0x409, a different
// entry from the language 0 one that Vorna() makes.
std::vector<ResourceEntry> TypicalResources() {
    return {
        Entry(ResourceId::Number(RT_VERSION), ResourceId::Number(1), 0x409, Bytes(0x15C, 1)),
        Entry(ResourceId::Number(RT_STRING), ResourceId::Number(1), 0x409, Bytes(0x40, 2)),
        Entry(ResourceId::Number(RT_STRING), ResourceId::Number(1), 0x407, Bytes(0x44, 3)),
        Entry(ResourceId::Number(RT_ICON), ResourceId::Number(1), 0x409, Bytes(0x2E8, 4)),
        Entry(ResourceId::Number(RT_GROUP_ICON), ResourceId::Text(u"MAINICON"), 0x409, Bytes(0x14, 5)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"CONFIG"), 0, Bytes(0x21, 6)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Number(100), 0, Bytes(7, 7)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"), 0x409, Bytes(0x30, 8)),
        Entry(ResourceId::Text(u"MYTYPE"), ResourceId::Number(5), 0, Bytes(0, 9)),
    };
}

// The type, name and language are fixed, so a second call names the same entry as the first. Only
// size and fill byte vary; LayoutTest uses 0x5A for the first run and 0x11 for the next, so
// leftover old data would show up as wrong bytes.
ResourceEntry Vorna(std::size_t size, std::uint8_t seed = 0x5A) {
    return Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"), 0, Bytes(size, seed), 0);
}

// Gives the nested braces a type: a const auto variable cannot deduce a vector from them.
std::vector<TestSection> Sections(std::initializer_list<TestSection> list) { return list; }

// InPlace means the section count and the address of the resource directory stay as they were.
// NewSection means one section is appended and the directory points into it. Refused means no
// module comes out, only an error text.
enum class Placement { InPlace, NewSection, Refused };

struct LayoutCase {
    const char* name;
    TestModule module;
    // The size of the "VORNA" data alone; the tree that has to fit is larger by the directories
    // and the other resources.
    std::size_t vornaSize;
    Placement placement;
    const char* refusal = "";  // the reason, when refused
};

// Takes the module by value, so a shared base such as traps can serve several rows without one row
// changing the next.
TestModule With(TestModule m, std::vector<TestSection> sections) {
    m.sections = std::move(sections);
    return m;
}

// The variants are copies of one another, so the order of the statements counts: a copy takes only
// what was set before it. A flag added to traps below the line that makes plusTraps would be
// absent from the PE32+ rows.
std::vector<LayoutCase> LayoutCases() {
    TestModule base;
    base.resources = TypicalResources();
    TestModule plus = base;
    plus.plus = true;

    TestModule traps = base;  // every trap at once
    traps.checksum = true;
    traps.certificate = true;
    traps.symbolTable = true;
    traps.overlay = Bytes(0x333, 0xAA);
    traps.debugDirectory = true;
    traps.relocations = true;
    // Only .reloc follows the resources. It is discardable and can be moved up, so the tree may
    // grow in place even when it outgrows its old space.
    const auto trapSections = Sections({{".text", kCode},
                                        {".rdata", kReadOnly},
                                        {".data", kData},
                                        {".rsrc", kResources},
                                        {".reloc", kReloc}});
    // Three sections follow .rsrc here, and all must make way for a 0x5000 byte payload. Names
    // such as "/4" are the COFF form for long names: a decimal offset into the string table, which
    // is found through the symbol table, so that pointer has to stay right too.
    const auto unstripped = Sections({{".text", kCode},
                                      {".data", kData},
                                      {".rdata", kReadOnly},
                                      {".rsrc", kResources},
                                      {".reloc", kReloc},
                                      {"/4", kDebug, 0x1234},
                                      {"/19", kDebug, 0x2345}});
    // Code holds addresses inside .data, so the tree may only use the gap before it. A payload of
    // 0x400 still fits with the other resources, which add at most 0x534 bytes of data plus the
    // directories; 0x3000 exceeds the 0x1000 byte gap by itself and forces a new section.
    const auto dataAfter = Sections({{".text", kCode},
                                     {".rdata", kReadOnly},
                                     {".rsrc", kResources},
                                     {".data", kData},
                                     {".reloc", kReloc}});
    // .bss takes no bytes in the file but does occupy addresses, so it blocks growth just as .data
    // does. A writer that looked only at raw data would miss it.
    const auto bssAfter = Sections({{".text", kCode}, {".rsrc", kResources}, {".bss", kBss, 0x800}});

    // With neither a resource section nor a resource directory, there is nothing to rewrite in
    // place, so these variants exercise the new section path.
    TestModule noResources = base;
    noResources.resources.clear();
    noResources.sections = Sections({{".text", kCode}, {".data", kData}, {".reloc", kReloc}});
    noResources.relocations = true;

    TestModule fullHeaders = noResources;  // the section table leaves no slot free
    // The headers must grow in the file to take one more section header, which pushes the raw data
    // of the sections back while their addresses stay.
    fullHeaders.sizeOfHeaders = 0x200;

    TestModule lowAlignment = noResources;  // headers cannot grow: the first section follows at once
    // Equal alignments of 0x200 put the first section at address 0x200, exactly where the 0x200
    // bytes of headers end. Headers are mapped as well, so growing them would overlap that
    // section.
    lowAlignment.fileAlignment = lowAlignment.sectionAlignment = 0x200;
    lowAlignment.sizeOfHeaders = 0x200;

    TestModule bigAlign = traps;
    bigAlign.fileAlignment = 0x1000;

    // Debug directory entries also store plain file offsets. With the data behind the last
    // section, those offsets must follow the overlay when the sections before it grow.
    TestModule debugInOverlay = traps;
    debugInOverlay.debugDataInOverlay = true;

    // In PE32+ the data directories start 16 bytes later in the optional header than in PE32, so
    // the same fields have to be found and fixed at other offsets.
    TestModule plusTraps = traps;
    plusTraps.plus = true;

    // Rows that need a setting nobody else uses make their own copy in a lambda called on the
    // spot. The name becomes part of the test name, so it must be unique and hold only letters,
    // digits and underscores.
    return {
        {"pe32_resources_last", base, 0x200, Placement::InPlace},
        {"pe32plus_resources_last_fa1000",
         With(
             [&] {
                 auto m = plus;
                 m.fileAlignment = 0x1000;
                 return m;
             }(),
             base.sections),
         0x200, Placement::InPlace},
        {"grows_within_gap_before_data", With(base, dataAfter), 0x400, Placement::InPlace},
        {"grows_past_data_gets_new_section", With(base, dataAfter), 0x3000, Placement::NewSection},
        {"grows_past_bss_gets_new_section", With(base, bssAfter), 0x3000, Placement::NewSection},
        {"grows_past_reloc_moves_reloc", With(traps, trapSections), 0x3000, Placement::InPlace},
        {"pe32plus_grows_past_reloc_moves_reloc", With(plusTraps, trapSections), 0x3000, Placement::InPlace},
        {"unstripped_debug_sections_move", With(traps, unstripped), 0x5000, Placement::InPlace},
        {"pe32plus_unstripped", With(plusTraps, unstripped), 0x5000, Placement::InPlace},
        {"traps_with_data_after_resources", With(traps, dataAfter), 0x3000, Placement::NewSection},
        {"pe32plus_traps_with_data_after", With(plusTraps, dataAfter), 0x3000, Placement::NewSection},
        {"file_alignment_1000_traps", With(bigAlign, trapSections), 0x2345, Placement::InPlace},
        {"debug_data_in_overlay", With(debugInOverlay, trapSections), 0x3000, Placement::InPlace},
        {"no_resources", noResources, 0x1800, Placement::NewSection},
        {"no_resources_headers_grow", fullHeaders, 0x1800, Placement::NewSection},
        {"no_resources_pe32plus",
         [&] {
             auto m = noResources;
             m.plus = true;
             m.checksum = true;
             m.certificate = true;
             return m;
         }(),
         0x10, Placement::NewSection},
        {"no_header_room_is_refused", lowAlignment, 0x100, Placement::Refused,
         "The resources cannot be rewritten in place (the module has no resources yet), and no new section "
         "can "
         "hold them: the headers cannot grow to hold one more section header before the first section "
         "starts."},
        {"empty_vorna", base, 0, Placement::InPlace},
        // The last section's raw size stops short of the file alignment: the
        // padding is the section's, never an overlay to copy after it.
        {"unaligned_last_resources_pe32plus",
         [&] {
             auto m = plusTraps;
             m.unalignedLastSection = true;
             m.fileAlignment = 0x1000;
             return m;
         }(),
         0x200, Placement::InPlace},
        {"unaligned_last_resources_grow",
         [&] {
             auto m = base;
             m.unalignedLastSection = true;
             m.overlay = Bytes(0x55, 0x77);
             return m;
         }(),
         0x3000, Placement::InPlace},
        {"unaligned_last_reloc_new_section",
         [&] {
             // The new section goes behind a .reloc whose raw data stop short of the file
             // alignment. Its own raw data must start on an aligned offset, so the gap needs
             // filling first, and the overlay and certificate have to end up behind the new
             // section.
             auto m = noResources;
             m.unalignedLastSection = true;
             m.certificate = true;
             m.overlay = Bytes(0x21, 0x99);
             return m;
         }(),
         0x800, Placement::NewSection},
    };
}

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Each row is built, rewritten once and compared as a whole, then its placement is checked against
// the one the row names. The result is then used as input for two more rewrites, since a module
// the writer produced must be one it can take again.
TEST_P(LayoutTest, KeepsEverythingButAddsTheResource) {
    const LayoutCase& c = GetParam();
    const BuiltModule built = BuildModule(c.module);
    ASSERT_TRUE(ReadPeImage(built.bytes)) << ReadPeImage(built.bytes).error;
    // If the builder ever rounded the last raw size up, the unaligned rows would still pass but no
    // longer test anything; this check makes them fail instead.
    if (c.module.unalignedLastSection) {
        const PeImage image = *ReadPeImage(built.bytes).image;
        ASSERT_NE(image.sections.back().sizeOfRawData % image.fileAlignment, 0u)
            << "fixture lost its unaligned section";
    }
    // Rewrite fills this with the entries the new module should list, the old ones with "VORNA"
    // added or replaced, and the later comparison relies on it.
    std::vector<ResourceEntry> expected;
    auto result = Rewrite(built.bytes, {Vorna(c.vornaSize)}, &expected);
    // A refusal leaves no bytes to compare, so the test ends here. The whole message is compared,
    // because it is what tells the user which limit was hit.
    if (c.placement == Placement::Refused) {
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, c.refusal);
        return;
    }
    ASSERT_TRUE(result) << result.error;
    const ByteString after = *result.bytes;
    ExpectFaithfulRewrite(built.bytes, after, expected);

    const PeImage before = *ReadPeImage(built.bytes).image;
    const PeImage now = *ReadPeImage(after).image;
    const std::size_t oldCount = before.sections.size();
    if (c.placement == Placement::NewSection) {
        // An assertion that stops the test, because the lines after it index the section list by
        // the old count.
        ASSERT_EQ(now.sections.size(), oldCount + 1);
        // Section indexes start at zero, so the old count is the index of the appended section:
        // with five old sections the new one is number 5.
        EXPECT_EQ(now.SectionOfRva(now.Directory(kDirResource).rva), oldCount);
        for (std::size_t i = 0; i < oldCount; ++i)
            EXPECT_EQ(now.sections[i].virtualAddress, before.sections[i].virtualAddress)
                << "no section may move";
    } else {
        EXPECT_EQ(now.sections.size(), oldCount);
        if (before.hasResourceDirectory) {
            // The tree may only grow upwards from its old start; it is the sections behind it that
            // give way.
            EXPECT_EQ(now.Directory(kDirResource).rva, before.Directory(kDirResource).rva);
        }
    }
    // Code and writable data never move, whatever the placement.
    for (std::size_t i = 0; i < oldCount; ++i)
        if (!(before.sections[i].characteristics & kScnMemDiscardable)) {
            // Discardable sections such as .reloc are left out because they may be shifted. The
            // rest hold addresses that code uses directly, and no relocation is applied for a move
            // within the module.
            EXPECT_EQ(now.sections[i].virtualAddress, before.sections[i].virtualAddress)
                << before.sections[i].Name();
        }

    // A second run replaces the data of the one entry, larger or smaller.
    for (std::size_t size : {c.vornaSize + 0x2100, std::size_t(3)}) {
        std::vector<ResourceEntry> expected2;
        // Both sizes start from the first result, not from each other. For a row with 0x200 bytes
        // the runs use 0x2300 and then 3, so one grows the tree and the other shrinks it.
        auto again = Rewrite(after, {Vorna(size, 0x11)}, &expected2);
        ASSERT_TRUE(again) << again.error;
        const ByteString after2 = *again.bytes;
        ExpectFaithfulRewrite(after, after2, expected2);
        auto listed = *ListResources(after2);
        // A replacement that added a second entry instead would show as 2 here. The language is
        // part of the test because TypicalResources() also has a "VORNA" under 0x409.
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                                [](const ResourceEntry& e) {
                                    return e.type == ResourceId::Number(RT_RCDATA) &&
                                           e.name == ResourceId::Text(u"VORNA") && e.language == 0;
                                }),
                  1);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::ValuesIn(LayoutCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeWriterTest, RelocationsTargetingASectionKeepItInPlace) {
    // A discardable section after the resources that code points into (a
    // relocated word in .data holds its address) must not move.
    TestModule m;
    m.resources = TypicalResources();
    // The relocation entries are the evidence this test depends on: they show the writer which
    // words in the module hold addresses.
    m.relocations = true;
    m.sections = Sections({{".text", kCode}, {".rsrc", kResources}, {".data", kData}, {".reloc", kReloc}});
    BuiltModule built = BuildModule(m);
    auto image = *ReadPeImage(built.bytes).image;
    // Mark .data discardable: only the relocated pointers into it now tell
    // the writer that code addresses it.
    const std::size_t dataIndex = 2;
    // Section headers are 40 bytes each with the characteristics at offset 36, so for index 2 the
    // flags lie 80 + 36 = 116 bytes into the table. The bit is added to the existing flags,
    // leaving the others as built.
    const std::size_t header = image.SectionTableOffset() + 40 * dataIndex;
    Put32(built.bytes, header + 36, Get32(built.bytes, header + 36) | kScnMemDiscardable);
    auto result = Rewrite(built.bytes, {Vorna(0x3000)});
    ASSERT_TRUE(result) << result.error;
    const ByteString after = *result.bytes;
    auto now = *ReadPeImage(after).image;
    EXPECT_EQ(now.sections[dataIndex].virtualAddress, image.sections[dataIndex].virtualAddress);
    // .data kept its address and 0x3000 bytes do not fit before it, so the tree must have gone to
    // an extra section.
    EXPECT_EQ(now.sections.size(), image.sections.size() + 1);
}

// A module whose resource section also holds the TLS directory.
BuiltModule SharedResourceSection(TestModule m) {
    m.resources = TypicalResources();
    BuiltModule built = BuildModule(m);
    auto image = *ReadPeImage(built.bytes).image;
    // The resource section is taken by position, so the module passed in must have it third, as
    // the default section list does.
    const auto rsrc = image.sections[2];
    // A directory entry is 8 bytes, the address and then the size. No TLS structure is written at
    // that place; the entry alone makes the range count as used by something other than resources.
    Put32(built.bytes, image.DataDirectoryOffset() + 8 * kDirTls, rsrc.virtualAddress + 0x300);
    Put32(built.bytes, image.DataDirectoryOffset() + 8 * kDirTls + 4, 0x18);
    return built;
}

TEST(PeWriterTest, SharedResourceSectionStaysAndTreeGoesToNewSection) {
    // Another directory points into the resource section: its bytes are kept.
    const BuiltModule built = SharedResourceSection(TestModule{});
    std::vector<ResourceEntry> expected;
    auto result = Rewrite(built.bytes, {Vorna(0x100)}, &expected);
    ASSERT_TRUE(result) << result.error;
    const ByteString after = *result.bytes;
    ExpectFaithfulRewrite(built.bytes, after, expected);
    auto now = *ReadPeImage(after).image;
    // Three old sections plus the new one, which gets a name of its own because the old .rsrc
    // stays in the module.
    EXPECT_EQ(now.sections.size(), 4u);
    EXPECT_EQ(now.sections[3].Name(), ".rsrc2");

    // With no room for one more section header the refusal names both causes.
    TestModule full;
    // The same tight header layout as the lowAlignment row above, so both ways out are closed: the
    // shared section rules out rewriting in place, and the headers cannot take another entry.
    full.fileAlignment = full.sectionAlignment = 0x200;
    full.sizeOfHeaders = 0x200;
    auto refused = Rewrite(SharedResourceSection(full).bytes, {Vorna(0x100)});
    EXPECT_FALSE(refused);
    EXPECT_EQ(
        refused.error,
        "The resources cannot be rewritten in place (the resource section also holds other data that a data "
        "directory points to), and no new section can hold them: the headers cannot grow to hold one more "
        "section header before the first section starts.");
}

// The placement choice alone, for trees of a given size.
TEST(PeWriterTest, PlacementOfTheTree) {
    // The chooser is asked directly and nothing is written, so the sizes below are exact tree
    // sizes and can sit right on a limit: 0x1000 bytes fit before .data, 0x1001 do not.
    TestModule base;
    base.resources = TypicalResources();
    TestModule noResources = base;
    noResources.resources.clear();
    noResources.sections = Sections({{".text", kCode}, {".data", kData}});
    TestModule relocAfter = base;
    relocAfter.relocations = true;
    relocAfter.sections =
        Sections({{".text", kCode}, {".data", kData}, {".rsrc", kResources}, {".reloc", kReloc}});
    TestModule dataAfter = base;
    dataAfter.sections = Sections({{".text", kCode}, {".rsrc", kResources}, {".data", kData}});
    struct Row {
        const char* name;
        ByteString module;
        std::uint64_t treeSize;
        bool inPlace;
        // How far the sections behind the resources move up. In the .reloc row a tree of 0x2800
        // bytes needs 0x3000 of address space at 0x1000 alignment; 0x1000 was there already, so
        // the shift is 0x2000. It is zero when nothing follows or the tree fits.
        std::uint64_t rvaShift;
        const char* whyNotInPlace;
    } rows[] = {
        {"no_resources", BuildModule(noResources).bytes, 0x100, false, 0, "the module has no resources yet"},
        {"resources_last_any_size", BuildModule(base).bytes, 0x50000, true, 0, ""},
        {"fits_before_the_next_section", BuildModule(dataAfter).bytes, 0x1000, true, 0, ""},
        {"data_section_must_stay", BuildModule(dataAfter).bytes, 0x1001, false, 0,
         "a section after the resources must keep its address"},
        {"reloc_section_moves_up", BuildModule(relocAfter).bytes, 0x2800, true, 0x2000, ""},
        {"shared_with_tls", SharedResourceSection(TestModule{}).bytes, 0x100, false, 0,
         "the resource section also holds other data that a data directory points to"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PeImage image = *ReadPeImage(row.module).image;
        const ResourcePlacement p = ChooseResourcePlacement(row.module, image, row.treeSize);
        EXPECT_EQ(p.inPlace, row.inPlace);
        EXPECT_EQ(p.rvaShift, row.rvaShift);
        if (!row.inPlace) {
            EXPECT_EQ(p.whyNotInPlace, row.whyNotInPlace);
        }
        // The chosen section is compared only for an in-place result, where it must be the one the
        // resource directory already points into.
        if (row.inPlace) {
            EXPECT_EQ(p.section, image.SectionOfRva(image.Directory(kDirResource).rva));
        }
    }
}

TEST(PeWriterTest, AbsurdSizeOfHeadersDoesNotInflateTheFile) {
    // SizeOfHeaders far beyond the first raw data (found by fuzzing): the new
    // section's slot decides how far the raw data move, nothing else.
    TestModule m;
    m.sections = Sections({{".text", kCode}, {".data", kData}});
    BuiltModule built = BuildModule(m);
    const auto image = *ReadPeImage(built.bytes).image;
    // Offset 60 of the optional header is SizeOfHeaders in both PE32 and PE32+. The value is over
    // 2 GiB, so a writer that padded the file up to it would produce a huge file.
    Put32(built.bytes, image.OptionalHeaderOffset() + 60, 0x85020000u);
    auto result = Rewrite(built.bytes, {Vorna(0x10)});
    ASSERT_TRUE(result) << result.error;
    // The allowance of 0x1000 bytes covers the header slot, the small new section and the
    // alignment padding.
    EXPECT_LT(result.bytes->size(), built.bytes.size() + 0x1000);
}

TEST(PeWriterTest, DebugDirectoryInsideTheHeadersIsRefused) {
    // Its entries' file offsets would be fixed in place, over header fields
    // (found by fuzzing: SizeOfOptionalHeader was overwritten).
    TestModule m;
    m.resources = TypicalResources();
    BuiltModule built = BuildModule(m);
    const auto image = *ReadPeImage(built.bytes).image;
    // Address 0x60 lies in the headers. Two debug entries of 28 bytes each make 56, so the
    // directory covers 0x60 up to 0x98.
    Put32(built.bytes, image.DataDirectoryOffset() + 8 * kDirDebug, 0x60);
    Put32(built.bytes, image.DataDirectoryOffset() + 8 * kDirDebug + 4, 28 * 2);
    auto result = Rewrite(built.bytes, {Vorna(0x10)});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error, "The debug directory lies inside the module's headers.");
}

TEST(PeWriterTest, DeletingEveryResourceLeavesAnEmptyTree) {
    TestModule m;
    m.resources = TypicalResources();
    const BuiltModule built = BuildModule(m);
    auto image = *ReadPeImage(built.bytes).image;
    // Goes below Rewrite and passes an empty list of entries. The result is a plan of output
    // pieces, which Flatten() joins into the bytes of the file.
    auto result = BuildModuleWithResources(built.bytes, image, {});
    ASSERT_TRUE(result) << result.error;
    const ByteString after = result.plan->Flatten();
    ExpectFaithfulRewrite(built.bytes, after, std::vector<ResourceEntry>{});
}

TEST(PeWriterTest, ResourceDirectoryOrderIsTheLoaders) {
    struct Row {
        ResourceId a, b;
        bool less;
    };
    // The row with "_" fixes the direction of case folding: "B" is 0x42 and "_" is 0x5F, while a
    // lower-case "b" at 0x62 would come after it. In the last but one row the folded first letters
    // are equal and the shorter name wins, so folding must reach beyond ASCII; raw values would
    // give the opposite order.
    const Row rows[] = {
        {ResourceId::Text(u"Z"), ResourceId::Number(1), true},  // names before ids
        {ResourceId::Number(1), ResourceId::Text(u"A"), false},
        {ResourceId::Number(2), ResourceId::Number(10), true},       // ids ascending
        {ResourceId::Text(u"abc"), ResourceId::Text(u"ABD"), true},  // case does not order
        {ResourceId::Text(u"ABC"), ResourceId::Text(u"abc"), true},  // raw code units break ties
        {ResourceId::Text(u"B"), ResourceId::Text(u"_"), true},      // '_' sorts after upper-case letters
        {ResourceId::Text(u"AB"), ResourceId::Text(u"ABC"), true},   // prefix first
        {ResourceId::Text(u"\u00e9"), ResourceId::Text(u"\u00c9X"), true},
        {ResourceId::Text(u"X"), ResourceId::Text(u"X"), false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ResourceIdLess(r.a, r.b), r.less) << std::string(r.a.name.begin(), r.a.name.end());
        // The reverse is checked only where a sorts before b. Where it does not, the two may be
        // equal, as in the row with "X" twice, and nothing follows for the other direction.
        if (r.less) {
            EXPECT_FALSE(ResourceIdLess(r.b, r.a));
        }
    }
    // Matching ignores case, but a text made of digits is not the same key as the number.
    EXPECT_TRUE(ResourceIdMatches(ResourceId::Text(u"vorna"), ResourceId::Text(u"VORNA")));
    EXPECT_FALSE(ResourceIdMatches(ResourceId::Text(u"10"), ResourceId::Number(10)));

    // And the serialised tree lists its entries in that order.
    std::vector<PendingResource> pending;
    // The entries go in unsorted, and the ids below go in as 7 before 3, so the order read back
    // can only come from the serialiser.
    for (auto name : {u"b", u"A", u"_x", u"\u00e9"})
        pending.push_back(
            PendingResource{ResourceId::Number(RT_RCDATA), ResourceId::Text(name), 0, 0, false, 0, 0, {1}});
    // Differs from "A" only in case: the same directory entry (the first
    // spelling) for a lookup, so it is listed there, under its own language.
    pending.push_back(
        PendingResource{ResourceId::Number(RT_RCDATA), ResourceId::Text(u"a"), 7, 0, false, 0, 0, {1}});
    pending.push_back(
        PendingResource{ResourceId::Number(RT_RCDATA), ResourceId::Number(7), 0, 0, false, 0, 0, {2}});
    pending.push_back(
        PendingResource{ResourceId::Number(RT_RCDATA), ResourceId::Number(3), 0, 0, false, 0, 0, {3}});
    TestModule m;
    const BuiltModule built = BuildModule(m);
    auto result = BuildModuleWithResources(built.bytes, *ReadPeImage(built.bytes).image, pending);
    ASSERT_TRUE(result) << result.error;
    auto listed = *ListResources(result.plan->Flatten());
    std::vector<ResourceId> names;
    for (const auto& e : listed) names.push_back(e.name);
    // The two spellings share one name entry, and beneath it languages ascend: 0 from "A" first,
    // then 7 from "a".
    EXPECT_EQ(listed[1].language, 7);
    // The listing is compared without sorting it. Upper-cased, the names start with 0x41, 0x42,
    // 0x5F and 0xC9, and the ids follow; "A" stands twice because the second spelling is not kept.
    const std::vector<ResourceId> order = {
        ResourceId::Text(u"A"),      ResourceId::Text(u"A"), ResourceId::Text(u"b"), ResourceId::Text(u"_x"),
        ResourceId::Text(u"\u00e9"), ResourceId::Number(3),  ResourceId::Number(7)};
    EXPECT_EQ(names, order);
}

TEST(PeChecksumTest, AgreesWithTheWordByWordSum) {
    // A fixed seed gives the same data and the same cuts in each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // The sizes 67, 68 and 69 surround the end of a field at offset 64: at 67 it does not fit, at
    // 68 it just fits, and at 69 one odd byte follows it.
    for (std::size_t size : {0u, 1u, 2u, 3u, 67u, 68u, 69u, 4096u, 65537u}) {
        ByteString data(size);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        // The last position is near the end of the file, rounded down to an even offset: for 65537
        // bytes, 65533 becomes 65532.
        for (std::size_t at : {std::size_t(0), std::size_t(64),
                               std::size_t(size > 8 ? (size - 4) & ~std::size_t(1)
                                                    : 0)}) {  // the field sits at an even offset
            // The checksum field is four bytes and must lie wholly inside the data.
            if (at + 4 > size) continue;
            const std::uint32_t expected = ReferenceChecksum(data, at);
            EXPECT_EQ(PeChecksum(data, at), expected) << size;
            // The same file cut into pieces of odd lengths, and patched.
            PeOutputPlan plan;
            std::size_t pos = 0;
            while (pos < size) {
                // Pieces are 1 to 37 bytes long, so many start at an odd offset and split a 16-bit
                // word between them. The sum over the plan must carry the half word across, or it
                // differs from the sum over whole data.
                const std::size_t n = std::min<std::size_t>(size - pos, 1 + rng() % 37);
                if (rng() % 2)
                    plan.AppendView(std::span(data).subspan(pos, n));
                else
                    plan.AppendOwned(ByteString(data.begin() + pos, data.begin() + pos + n));
                pos += n;
            }
            EXPECT_EQ(PeChecksum(plan, at), expected) << size;
            EXPECT_EQ(plan.Flatten(), data);
            if (size >= 16) {
                // For 4096 bytes the patch starts at 2049, an odd offset, so it covers parts of
                // words and can cross from one piece into the next. From 16 bytes on it fits: 9 +
                // 4 is 13.
                plan.PatchLE32(size / 2 + 1, 0xDEADBEEF);
                ByteString patched = data;
                StoreLE32(&patched[size / 2 + 1], 0xDEADBEEF);
                EXPECT_EQ(plan.Flatten(), patched);
                EXPECT_EQ(PeChecksum(plan, at), ReferenceChecksum(patched, at));
            }
        }
    }
    // A file of 0xFF bytes: the one's-complement sum never folds to zero.
    ByteString ones(1000, 0xFF);
    // Two words of 0xFFFF add up to 0x1FFFE, which folds back to 0xFFFF. A faster form that took
    // the remainder modulo 0xFFFF would get 0 here and disagree.
    EXPECT_EQ(PeChecksum(ones, 64), ReferenceChecksum(ones, 64));
}

// Single-byte corruptions of a full-featured module: each is either refused
// or gives a module our reader parses with the new entry and all old ones.
TEST(PeWriterTest, CorruptedModulesAreRefusedOrRewrittenFaithfully) {
    TestModule m;
    m.resources = TypicalResources();
    m.checksum = m.certificate = m.symbolTable = m.debugDirectory = m.relocations = true;
    m.overlay = Bytes(0x40, 3);
    m.sections = Sections({{".text", kCode},
                           {".rdata", kReadOnly},
                           {".data", kData},
                           {".rsrc", kResources},
                           {".reloc", kReloc}});
    const BuiltModule built = BuildModule(m);
    std::mt19937 rng(11);
    const std::size_t headerSpan = 0x400;
    int rewritten = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        // Each round starts from a fresh copy, so damage never adds up and the offset in a failure
        // message is enough to find the byte. Now and then the random value equals the old one,
        // and the module is then rewritten undamaged.
        ByteString bytes = built.bytes;
        // Mostly the headers and the resource tree, where structure lives.
        const std::size_t at = round % 2 ? rng() % headerSpan : rng() % bytes.size();
        bytes[at] = static_cast<std::uint8_t>(rng());
        auto read = ReadPeImage(bytes);
        if (!read) {
            ++refused;
            continue;
        }
        std::vector<ResourceEntry> expected;
        // The expected entries come from the damaged module, not from the original, because the
        // changed byte may itself lie in a resource or in its key.
        auto result = Rewrite(bytes, {Vorna(0x2800)}, &expected);
        if (!result) {
            ++refused;
            continue;
        }
        ++rewritten;
        const ByteString after = *result.bytes;
        auto listed = ListResources(after);
        ASSERT_TRUE(listed) << "round " << round << " offset " << at << ": " << ReadPeImage(after).error;
        // Both lists are sorted, so only the set of entries counts here, not their order.
        EXPECT_EQ(Sorted(*listed), Sorted(expected)) << "round " << round << " offset " << at;
    }
    // Without this bound a writer that refused nearly everything would pass. The refusals are only
    // recorded in the test report.
    EXPECT_GT(rewritten, 1000);
    RecordProperty("refused", refused);
}

}  // namespace
}  // namespace vorna
