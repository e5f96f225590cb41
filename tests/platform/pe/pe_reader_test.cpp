// Reading PE modules into the plain model: well-formed modules give their
// headers, sections and every resource; malformed ones are refused with a
// reason, never a crash or a read outside the bytes.
#include <gtest/gtest.h>

#include <functional>

#include "platform/pe/PeImage.h"
#include "platform/pe/ResourceUpcaseTable.h"
#include "tests/platform/pe/pe_test_image.h"

namespace vorna {
namespace {

using namespace petest;

// One module's worth of resources that covers the shapes a tree can take: number and text types
// and names, two languages under one name (type RT_STRING, name 7), sizes that are no multiple of
// four (0x21 and 3) and an entry without data. The list is deliberately usable out of tree order,
// so compare against it through Sorted. Adding or removing an entry changes the number of
// directory entries, and with it the limits 14 and 15 in the malformed cases.
std::vector<ResourceEntry> SomeResources() {
    return {
        Entry(ResourceId::Number(RT_VERSION), ResourceId::Number(1), 0x409, Bytes(0x15C, 1)),
        Entry(ResourceId::Number(RT_STRING), ResourceId::Number(7), 0x409, Bytes(0x40, 2)),
        Entry(ResourceId::Number(RT_STRING), ResourceId::Number(7), 0x407, Bytes(0x44, 3)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"CONFIG"), 0, Bytes(0x21, 6)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"), 0x409, Bytes(3, 8)),
        Entry(ResourceId::Text(u"MYTYPE"), ResourceId::Text(u"X"), 0, Bytes(0, 9)),
    };
}

// Builds the same module as PE32 and as PE32+, and holds each field the reader gives against what
// BuildModule reported or against a value worked out independently.
TEST(PeReaderTest, ReadsHeadersSectionsAndResources) {
    for (bool plus : {false, true}) {
        TestModule m;
        m.plus = plus;
        m.resources = SomeResources();
        m.checksum = m.symbolTable = m.debugDirectory = true;
        m.sections = {{".text", kCode}, {".rdata", kReadOnly}, {".data", kData}, {".rsrc", kResources}};
        const BuiltModule built = BuildModule(m);
        auto read = ReadPeImage(built.bytes);
        ASSERT_TRUE(read) << read.error;
        const PeImage& image = *read.image;
        EXPECT_EQ(image.IsPe32Plus(), plus);
        // The PE32+ base does not fit in 32 bits, so a reader that cut it to the PE32 width would
        // fail here.
        EXPECT_EQ(image.imageBase, plus ? 0x140000000ull : 0x400000ull);
        EXPECT_EQ(image.fileAlignment, 0x200u);
        EXPECT_EQ(image.sectionAlignment, 0x1000u);
        ASSERT_EQ(image.sections.size(), 4u);
        EXPECT_EQ(image.sections[3].Name(), ".rsrc");
        EXPECT_EQ(image.sections[0].virtualAddress, built.sectionRva[0]);
        // The entry point is an RVA, not a file offset: the start of .text in memory plus 0x10.
        EXPECT_EQ(image.addressOfEntryPoint, built.sectionRva[0] + 0x10);
        // A PE checksum leaves out its own field, so the reference calculation has to be told
        // where that field lies.
        EXPECT_EQ(image.checkSum, ReferenceChecksum(built.bytes, image.CheckSumOffset()));
        EXPECT_EQ(image.pointerToSymbolTable, built.symbolOffset);
        ASSERT_EQ(image.debugEntries.size(), 1u);
        EXPECT_EQ(image.debugEntries[0].type, 2u);
        EXPECT_TRUE(image.hasResourceDirectory);
        // SectionOfRva gives a zero-based index, so 3 is the fourth section, .rsrc.
        EXPECT_EQ(image.SectionOfRva(image.Directory(kDirResource).rva), 3u);

        auto listed = ListResources(built.bytes);
        ASSERT_TRUE(listed);
        EXPECT_EQ(*listed, Sorted(SomeResources()));  // code pages and empty data included
    }
}

// Having no resource directory is not an error: the read succeeds with the flag clear, and
// ListResources gives a list that is present but empty, which is why it can be dereferenced
// directly.
TEST(PeReaderTest, ModuleWithoutResources) {
    TestModule m;
    m.sections = {{".text", kCode}, {".data", kData}};
    const BuiltModule built = BuildModule(m);
    auto read = ReadPeImage(built.bytes);
    ASSERT_TRUE(read) << read.error;
    EXPECT_FALSE(read.image->hasResourceDirectory);
    EXPECT_TRUE(ListResources(built.bytes)->empty());
}

// Names compare through the simple upper case of the whole Basic
// Multilingual Plane, as the loader compares them.
TEST(PeReaderTest, ResourceNamesCompareWithoutCaseInEveryScript) {
    // Each pair is a UTF-16 unit and the unit it must map to. Units without a simple mapping must
    // come back unchanged, among them a lone surrogate (0xD801), since the mapping works on single
    // units, and 0xFFFF, the last value a unit can have.
    const std::pair<char16_t, char16_t> units[] = {
        {u'a', u'A'},     {u'z', u'Z'},     {u'A', u'A'},     {u'{', u'{'}, {0x00E9, 0x00C9},  // é
        {0x00F7, 0x00F7},                    // ÷ has no case
        {0x00FF, 0x0178},                    // ÿ: its upper case lies outside Latin-1
        {0x00DF, 0x00DF},                    // ß: upper case "SS" is two units, no simple mapping
        {0x0101, 0x0100}, {0x0100, 0x0100},  // ā, Ā: alternating pairs
        {0x03B1, 0x0391}, {0x03C2, 0x03A3}, {0x03AC, 0x0386},  // α, final ς, ά
        {0x0390, 0x0390},                                      // ΐ: no simple mapping
        {0x1FB3, 0x1FBC},  // ᾳ: iota subscript, taken from its title case
        {0x0430, 0x0410}, {0x044F, 0x042F}, {0x0451, 0x0401},  // а, я, ё
        {0x0561, 0x0531}, {0x0586, 0x0556},                    // Armenian ա, ֆ
        {0xFF41, 0xFF21}, {0xFF5A, 0xFF3A},                    // fullwidth ａ, ｚ
        {0x4E00, 0x4E00}, {0xD801, 0xD801}, {0xFFFF, 0xFFFF},
    };
    // The casts to int make a failure print numbers instead of characters.
    for (auto [unit, upper] : units)
        EXPECT_EQ(int(ResourceUpcase(unit)), int(upper)) << std::hex << int(unit);

    // The table the mapping is looked up in: sorted, not overlapping.
    for (std::size_t i = 0; i < std::size(kUpcaseRanges); ++i) {
        // Both ends of a range belong to it. Step 2 suits scripts where upper and lower case
        // alternate, as 0x0100 and 0x0101 do.
        const auto& r = kUpcaseRanges[i];
        EXPECT_LE(r.first, r.last) << i;
        EXPECT_TRUE(r.step == 1 || r.step == 2) << i;
        // The comparison is strict because the ends are inclusive: if one range ended on the unit
        // where the next begins, that unit would have two entries. The units a step of 2 passes
        // over may not be claimed by another range either.
        if (i > 0) {
            EXPECT_LT(kUpcaseRanges[i - 1].last, r.first) << i;
        }
    }

    const auto name = [](const char16_t* text) { return ResourceId::Text(text); };
    EXPECT_TRUE(ResourceIdMatches(name(u"\u03B1\u03B2\u03B3"), name(u"\u0391\u0392\u0393")));
    EXPECT_TRUE(ResourceIdMatches(name(u"\u0564\u0561"), name(u"\u0534\u0531")));
    // Matching goes unit by unit without expansion, so the one unit of ß cannot equal the two of
    // SS.
    EXPECT_FALSE(ResourceIdMatches(name(u"\u00DF"), name(u"SS")));
    // Cyrillic а sorts as А, before Б (its raw code unit lies after Б's).
    EXPECT_TRUE(ResourceIdLess(name(u"\u0430"), name(u"\u0411")));
    // The reverse must be false as well, or the order would not be a strict one and sorting by it
    // would be undefined.
    EXPECT_FALSE(ResourceIdLess(name(u"\u0411"), name(u"\u0430")));
    // By raw value 0xFF41 comes after 0xFF22; in upper case it becomes 0xFF21, which comes before.
    EXPECT_TRUE(ResourceIdLess(name(u"\uFF41"), name(u"\uFF22")));  // fullwidth ａ before Ｂ
}

// Offsets inside the test module's resource tree (section start = root).
struct TreeOffsets {
    // All four are offsets in the file, not in the section. Subtract root to get a value that can
    // be stored in a tree entry.
    std::size_t root, nameTable, languageTable, dataEntry;
};
// Follows the first entry of each level down to its data entry. A directory has a 16-byte header
// and then 8-byte entries, name or number first, so the first entry's target is at 16 + 4 = 20.
// The top bit of a target marks a directory and is masked off on the first two levels; the
// language entry leads to data and has no such bit. The tree must still be intact, so call this
// before changing anything in it.
TreeOffsets FindTree(const ByteString& f, const PeImage& image) {
    const std::size_t root = *image.RvaToOffset(image.Directory(kDirResource).rva, 16);
    const std::size_t nameTable = root + (Get32(f, root + 20) & 0x7FFFFFFF);
    const std::size_t languageTable = root + (Get32(f, nameTable + 20) & 0x7FFFFFFF);
    const std::size_t dataEntry = root + Get32(f, languageTable + 20);
    return {root, nameTable, languageTable, dataEntry};
}

// One way to damage a good module. The corrupt function changes a copy of the file and may look up
// offsets in the parsed good image; reason is the complete error text expected. Cases that give no
// limits get the reader's defaults.
struct MalformedCase {
    const char* name;
    const char* reason;
    std::function<void(ByteString&, const PeImage&)> corrupt;
    PeReadLimits limits = {};
};

TEST(PeReaderTest, MalformedModulesAreRefused) {
    TestModule m;
    m.resources = SomeResources();
    m.debugDirectory = true;
    m.sections = {{".text", kCode}, {".rdata", kReadOnly}, {".data", kData}, {".rsrc", kResources}};
    const BuiltModule built = BuildModule(m);
    // Read once from the undamaged bytes. Its offsets hold for every case because each one starts
    // from a copy of those same bytes.
    const PeImage good = *ReadPeImage(built.bytes).image;
    const std::size_t opt = good.OptionalHeaderOffset();
    const std::size_t table = good.SectionTableOffset();
    // Directory entries take 8 bytes each, so the resource directory, number 2, is at dirs + 16
    // and the debug directory, number 6, at dirs + 48.
    const std::size_t dirs = good.DataDirectoryOffset();

    // Each case should break one rule and leave those checked earlier intact, or the reader
    // reports another reason. Section headers are 40 bytes long, with virtual size at 8, virtual
    // address at 12, raw size at 16 and raw pointer at 20; table + 40 + 12 is thus the second
    // section's address. The lambdas that use opt, table or dirs capture them by reference and
    // must run within this test.
    const MalformedCase cases[] = {
        {"empty", "The file is too short to be a Windows module.",
         [](ByteString& f, const PeImage&) { f.clear(); }},
        {"only_mz", "The file is too short to be a Windows module.",
         [](ByteString& f, const PeImage&) { f.resize(2); }},
        {"no_mz", "The file is not a Windows module: it does not start with an MZ header.",
         [](ByteString& f, const PeImage&) { f[0] = 'Z'; }},
        {"lfanew_beyond_end", "The file is not a Windows module: it has no PE signature.",
         [](ByteString& f, const PeImage&) { Put32(f, 0x3C, static_cast<std::uint32_t>(f.size())); }},
        {"lfanew_huge",
         "The file is not a Windows module: its PE header would lie beyond the end of the file.",
         [](ByteString& f, const PeImage&) { Put32(f, 0x3C, 0xFFFFFFF0u); }},
        {"no_pe_signature", "The file is not a Windows module: it has no PE signature.",
         [](ByteString& f, const PeImage& g) { f[g.peOffset + 1] = 'X'; }},
        {"truncated_coff", "The module is cut short inside its COFF header.",
         [](ByteString& f, const PeImage& g) { f.resize(g.peOffset + 10); }},
        {"truncated_optional", "The module is cut short inside its optional header.",
         [&](ByteString& f, const PeImage&) { f.resize(opt + 50); }},
        {"truncated_section_table", "The module's section table runs past the end of the file.",
         [&](ByteString& f, const PeImage&) { f.resize(table + 60); }},
        {"unknown_magic", "The module's optional header is neither PE32 nor PE32+.",
         [&](ByteString& f, const PeImage&) { Put16(f, opt, 0x107); }},
        {"file_alignment_not_power_of_two", "The module's file alignment is not a power of two up to 64 KiB.",
         [&](ByteString& f, const PeImage&) { Put32(f, opt + 36, 0x300); }},
        {"section_alignment_below_file",
         "The module's section alignment is not a power of two at least as large as its file alignment.",
         [&](ByteString& f, const PeImage&) { Put32(f, opt + 32, 0x100); }},
        {"absurd_section_count", "The module declares more sections than a module can have.",
         [&](ByteString& f, const PeImage& g) { Put16(f, g.CoffHeaderOffset() + 2, 0xFFFF); }},
        {"optional_header_too_small",
         "The module's optional header is too small for the data directories it declares.",
         [&](ByteString& f, const PeImage& g) { Put16(f, g.CoffHeaderOffset() + 16, 0x60); }},
        {"section_raw_beyond_end", "The data of a section run past the end of the file.",
         [&](ByteString& f, const PeImage&) { Put32(f, table + 40 + 16, 0x100000); }},
        {"section_raw_misaligned", "The data of a section do not start at a multiple of the file alignment.",
         [&](ByteString& f, const PeImage&) { Put32(f, table + 40 + 20, Get32(f, table + 40 + 20) + 4); }},
        {"section_va_misaligned", "A section does not start at a multiple of the section alignment.",
         [&](ByteString& f, const PeImage&) { Put32(f, table + 40 + 12, Get32(f, table + 40 + 12) + 0x10); }},
        {"sections_overlap", "The module's sections overlap in memory or are out of order.",
         [&](ByteString& f, const PeImage&) { Put32(f, table + 8, 0x2000); }},
        {"sections_out_of_order", "The module's sections overlap in memory or are out of order.",
         [&](ByteString& f, const PeImage& g) {
             // Moves the second section behind the fourth. Adding 0x1000 keeps the address a
             // multiple of the section alignment, so the order is what gets refused and not the
             // alignment.
             Put32(f, table + 40 + 12, g.sections[3].virtualAddress + 0x1000);
         }},
        {"section_beyond_4g", "A section reaches beyond the 4 GiB address space.",
         [&](ByteString& f, const PeImage&) { Put32(f, table + 3 * 40 + 8, 0xFFFFF000u); }},
        {"resource_directory_outside_sections", "The resource directory lies outside every section.",
         [&](ByteString& f, const PeImage&) { Put32(f, dirs + 16, 0x00F00000); }},
        {"debug_directory_out_of_range",
         "The module's debug directory lies outside the data of its sections.",
         [&](ByteString& f, const PeImage&) { Put32(f, dirs + 8 * 6, 0x00F00000); }},
        {"resource_loop", "The resource tree loops back on itself.",
         [&](ByteString& f, const PeImage& g) {
             auto t = FindTree(f, g);
             // The top bit says directory and the remaining offset of 0 is the root itself.
             Put32(f, t.nameTable + 20, 0x80000000u);  // the name entry leads back to the root
         }},
        {"resource_nests_too_deep",
         "The resource tree is nested deeper than its three levels (type, name, language).",
         [&](ByteString& f, const PeImage& g) {
             auto t = FindTree(f, g);
             // The language entry now claims a directory below it, which would be a fourth level.
             // The target is the name table already passed on the way down, so the expected reason
             // also settles that depth is reported here and not a loop.
             Put32(f, t.languageTable + 20, 0x80000000u | static_cast<std::uint32_t>(t.nameTable - t.root));
         }},
        {"resource_type_without_directory",
         "The resource tree is malformed: a type entry has no directory below it.",
         [&](ByteString& f, const PeImage& g) {
             auto t = FindTree(f, g);
             // Written without the top bit, so the type entry claims to lead straight to data, two
             // levels too early.
             Put32(f, t.root + 20, static_cast<std::uint32_t>(t.dataEntry - t.root));
         }},
        {"resource_absurd_count",
         "The entries of a resource directory run past the end of the resource section.",
         [&](ByteString& f, const PeImage& g) { Put16(f, FindTree(f, g).root + 14, 0xFFFF); }},
        {"resource_table_out_of_range", "A resource directory lies outside the resource section.",
         [&](ByteString& f, const PeImage& g) {
             // The top bit stays set so that the entry still counts as a directory; only its
             // offset is out of range.
             Put32(f, FindTree(f, g).root + 20, 0x80000000u | 0x7FFFFF00u);
         }},
        {"resource_name_out_of_range", "A resource name lies outside the resource section.",
         [&](ByteString& f, const PeImage& g) {
             auto t = FindTree(f, g);
             // In the name field the top bit means that the rest is the offset of a string, here
             // one far outside the section.
             Put32(f, t.root + 16, 0x80000000u | 0x00FFFFF0u);
         }},
        {"resource_data_out_of_range",
         "The data of a resource lie outside the data of the module's sections.",
         [&](ByteString& f, const PeImage& g) { Put32(f, FindTree(f, g).dataEntry + 4, 0x7FFFFFFF); }},
        {"resource_data_entry_shared", "Two resources share one data entry.",
         [&](ByteString& f, const PeImage& g) {
             auto t = FindTree(f, g);  // the second type's first language reuses the first one's entry
             // The second root entry starts at 16 + 8 = 24, so its target is at 28. From there the
             // walk takes first entries again, as FindTree does.
             const std::size_t names2 = t.root + (Get32(f, t.root + 28) & 0x7FFFFFFF);
             const std::size_t languages2 = t.root + (Get32(f, names2 + 20) & 0x7FFFFFFF);
             Put32(f, languages2 + 20, Get32(f, t.languageTable + 20));
         }},
        {"resource_language_named",
         "The resource tree is malformed: a language entry is not a language number.",
         [&](ByteString& f, const PeImage& g) {
             auto t = FindTree(f, g);
             // Borrows the name field of the first type. PE directories put text entries before
             // numbers, so that is the string of MYTYPE: the name itself is readable, and the
             // entry is refused for being a name at all.
             Put32(f, t.languageTable + 16, Get32(f, t.root + 16) | 0x80000000u);
         }},
        // The module's 6 resources make 15 directory entries over the three
        // levels (4 types, 5 names, 6 languages): one more than a cap of 14.
        {"resource_entry_cap", "The resource tree has more than 14 entries, more than this tool accepts.",
         [](ByteString&, const PeImage&) {}, PeReadLimits{.maxResourceEntries = 14}},
    };
    // The other side of the entry cap: exactly 15 entries under a limit of 15 are accepted, so the
    // limit is inclusive.
    ASSERT_TRUE(ReadPeImage(built.bytes, PeReadLimits{.maxResourceEntries = 15}));
    for (const auto& c : cases) {
        // A fresh copy for every case, so that damage does not add up.
        ByteString bytes = built.bytes;
        c.corrupt(bytes, good);
        auto read = ReadPeImage(bytes, c.limits);
        EXPECT_FALSE(read) << c.name;
        // Comparing the whole text shows that the intended check refused the module, not some
        // other one that happened to fail first.
        EXPECT_EQ(read.error, c.reason) << c.name;
        // ListResources is called without limits, and the entry cap case leaves the bytes
        // undamaged, so it would be listed without complaint. Only cases with the default cap are
        // expected to fail here too.
        if (c.limits.maxResourceEntries == PeReadLimits{}.maxResourceEntries) {
            EXPECT_FALSE(ListResources(bytes)) << c.name;
        }
    }
}

// Cuts the module at every length from nothing to the whole file. What decides is the end of the
// last section data: a shorter prefix must be refused, while a longer one has lost at most bytes
// that belong to no section, such as the overlay, and must still give all resources.
TEST(PeReaderTest, EveryTruncationIsRefusedOrComplete) {
    TestModule m;
    m.resources = SomeResources();
    m.symbolTable = true;
    m.overlay = Bytes(100, 1);
    const BuiltModule built = BuildModule(m);
    const PeImage good = *ReadPeImage(built.bytes).image;
    std::uint64_t rawEnd = 0;
    // Takes the largest end over all sections, as header order need not be the order of the data
    // in the file.
    for (const auto& s : good.sections)
        rawEnd = std::max<std::uint64_t>(rawEnd, s.pointerToRawData + s.sizeOfRawData);
    for (std::size_t size = 0; size <= built.bytes.size(); ++size) {
        // A copy of its own, not a view of the full module, so a read past the cut cannot quietly
        // find the bytes that were removed.
        const ByteString prefix(built.bytes.begin(), built.bytes.begin() + size);
        auto read = ReadPeImage(prefix);
        if (size < rawEnd) {
            EXPECT_FALSE(read) << size;
        } else {
            ASSERT_TRUE(read) << size;
            EXPECT_EQ(*ListResources(prefix), Sorted(SomeResources()));
        }
    }
}

}  // namespace
}  // namespace vorna
