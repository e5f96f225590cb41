// Embedding the "VORNA" resource into real modules built by mingw-w64 (the
// fixtures of tests/fixtures, built with the tree), PE32 and PE32+, each
// showing one layout or trap: resources last or followed by .reloc and debug
// sections, no resources, file alignment 0x1000, a data section after the
// resources, overlay, certificate table, symbol table, checksum.  Every
// fixture is embedded twice (a payload that forces the resources to grow, then
// a small one that replaces it) and checked after each run.
#include <gtest/gtest.h>

#include "tests/platform/pe/FixtureSupport.h"
#include "tests/support/MissingData.h"
#include "tool/ResourceEmbedding.h"
#include "platform/pe/ResourceUpdate.h"
#include "tests/platform/pe/RewriteChecks.h"

namespace vorna::fixtures {
namespace {

struct Fixture {
    const char* name;  // file name without the arch prefix
    bool hasResources;
    bool staleVorna;  // already holds a neutral "VORNA" entry
};

const Fixture kFixtures[] = {
    {"app.exe", true, false},    {"applast.exe", true, false},   {"lib.dll", true, true},
    {"nores.exe", false, false}, {"align1000.exe", true, false}, {"dataafter.exe", true, false},
    {"signed.exe", true, false},
};

struct Case {
    int arch;  // 32 or 64
    Fixture fixture;
    std::string FileName() const { return "pe" + std::to_string(arch) + "-" + fixture.name; }
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.FileName(); }

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (int arch : {32, 64})
        for (auto& f : kFixtures) cases.push_back({arch, f});
    return cases;
}

bool ArchBuilt(int arch) { return arch == 32 ? VORNA_HAVE_PE32_FIXTURES : VORNA_HAVE_PE64_FIXTURES; }

fs::path FixturePath(const Case& c) { return fs::path(VORNA_PE_FIXTURE_DIR) / c.FileName(); }

// Writes the payload beside the module and runs the embedding.
bool Embed(const fs::path& module, const Bytes& payload) {
    fs::path packed = module;
    packed.replace_extension(".vorna");
    WriteAll(packed, payload);
    return vorna::EmbedPackedData(module.string());
}

class FixtureEmbedding : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!ArchBuilt(GetParam().arch))
            VORNA_MISSING_DATA() << "the mingw-w64 toolchain for PE" << GetParam().arch
                                 << " was not found when the tree was configured";
        original_ = ReadAll(FixturePath(GetParam()));
        ASSERT_FALSE(original_.empty())
            << FixturePath(GetParam()) << " missing: build the vorna_pe_fixtures target";
    }
    Bytes original_;
};

// The fixtures are what they claim to be: otherwise the tests below would
// pass without testing the trap.
TEST_P(FixtureEmbedding, FixtureHasItsLayout) {
    const Case& c = GetParam();
    auto f = ParseFacts(original_);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pe32plus, c.arch == 64);
    EXPECT_NE(f->checkSum, 0u);
    EXPECT_EQ(f->checkSum, PeChecksum(original_.data(), original_.size(), f->checkSumOffset))
        << "fixture checksum";
    auto walk = WalkResources(original_, *f);
    EXPECT_TRUE(walk.problems.empty());
    EXPECT_EQ(!walk.resources.empty(), c.fixture.hasResources);
    EXPECT_EQ(std::count_if(walk.resources.begin(), walk.resources.end(), IsVornaNeutral),
              c.fixture.staleVorna ? 1 : 0);
    if (!c.fixture.hasResources) {
        EXPECT_EQ(f->Dir(2).rva, 0u);
        return;
    }
    // At least: version info, icons, two string-table languages, VORNA in English.
    std::set<uint32_t> types;
    std::set<uint16_t> stringLanguages;
    bool englishVorna = false;
    for (auto& r : walk.resources) {
        types.insert(r.typeId);
        if (r.typeId == 6) stringLanguages.insert(r.language);
        if (r.typeId == 10 && r.name == u"VORNA" && r.language == 1033) englishVorna = true;
    }
    for (uint32_t t : {3u, 6u, 10u, 14u, 16u}) EXPECT_TRUE(types.count(t)) << "resource type " << t;
    EXPECT_EQ(stringLanguages, (std::set<uint16_t>{1033, 1036}));
    EXPECT_TRUE(englishVorna);

    const Section* rsrc = f->SectionOf(f->Dir(2).rva);
    ASSERT_TRUE(rsrc);
    const std::string name = c.fixture.name;
    const Section* next = rsrc + 1 < f->sections.data() + f->sections.size() ? rsrc + 1 : nullptr;
    const std::string following = next ? next->name : "";
    const std::map<std::string, std::string> expectedFollower = {
        {"app.exe", ".reloc"},       {"applast.exe", ""},         {"lib.dll", ".reloc"},
        {"align1000.exe", ".reloc"}, {"dataafter.exe", ".vdata"}, {"signed.exe", ".reloc"}};
    EXPECT_EQ(following, expectedFollower.at(name)) << "section after the resources";
    if (next && following == ".vdata") {
        EXPECT_TRUE(next->characteristics & 0x80000000u) << ".vdata should be writable";
    }
    EXPECT_EQ(f->fileAlignment, name == "align1000.exe" ? 0x1000u : 0x200u);
    EXPECT_EQ(f->pointerToSymbolTable != 0, name == "app.exe" || name == "lib.dll") << "symbol table";
    EXPECT_EQ(f->Dir(4).rva != 0, name == "signed.exe") << "certificate table";
    EXPECT_EQ(f->Dir(6).rva != 0, name == "app.exe") << "debug directory (build id)";
    const size_t overlay = name == "applast.exe"  ? 3000
                           : name == "lib.dll"    ? 2048
                           : name == "signed.exe" ? 1000
                                                  : 0;
    EXPECT_GE(original_.size(), size_t(f->RawEnd()) + overlay) << "overlay";
}

TEST_P(FixtureEmbedding, EmbedsThenReplaces) {
    TempDir dir("vorna-fixture");
    fs::path module = dir / GetParam().FileName();
    WriteAll(module, original_);

    // First a payload bigger than any slack a linker leaves, so the resources
    // must grow; then a small one that only replaces the data.
    const struct {
        const char* run;
        Bytes payload;
    } runs[] = {{"first run", Pattern(70001, 1)}, {"second run", Pattern(3, 2)}};
    for (auto& r : runs) {
        SCOPED_TRACE(r.run);
        ASSERT_TRUE(Embed(module, r.payload));
        ExpectFaithfulEmbedding(original_, ReadAll(module), r.payload);
    }
    std::vector<std::string> left = Listing(dir.path());
    fs::path packed = module;
    packed.replace_extension(".vorna");
    EXPECT_EQ(left, (std::vector<std::string>{module.filename().string(), packed.filename().string()}))
        << "temporary files left beside the module";
}

TEST_P(FixtureEmbedding, EmptyPayloadIsAnEmptyResource) {
    TempDir dir("vorna-fixture");
    fs::path module = dir / GetParam().FileName();
    WriteAll(module, original_);
    ASSERT_TRUE(Embed(module, {}));
    ExpectFaithfulEmbedding(original_, ReadAll(module), {});
}

// A module the user may not write is refused and left as it was, even though
// its folder is writable.
TEST_P(FixtureEmbedding, ReadOnlyModuleRefused) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not stop writes";
    TempDir dir("vorna-fixture");
    fs::path module = dir / GetParam().FileName();
    WriteAll(module, original_);
    fs::permissions(module, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(Embed(module, Pattern(100, 3)));
    EXPECT_EQ(ReadAll(module), original_);
    EXPECT_EQ(Listing(dir.path()).size(), 2u);
}

// Embedding through a symbolic link rewrites the file it points to; the
// link stays a link.  Mode bits and owner survive the rewrite.
TEST_P(FixtureEmbedding, SymlinkAndModeKept) {
    TempDir dir("vorna-fixture");
    fs::create_directory(dir / "real");
    fs::path target = dir / "real" / GetParam().FileName();
    WriteAll(target, original_);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                                fs::perms::group_read | fs::perms::group_exec);
    // As root the owner can be set to someone else, and must survive too.
    const bool asRoot = geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(chown(target.c_str(), 12345, 23456), 0);
    }
    fs::path link = dir / GetParam().FileName();
    fs::create_symlink(target, link);
    Bytes payload = Pattern(5000, 4);
    ASSERT_TRUE(Embed(link, payload));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_read |
                  fs::perms::group_exec);
    if (asRoot) {
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 23456u);
    }
    ExpectFaithfulEmbedding(original_, ReadAll(target), payload);
    EXPECT_EQ(Listing(dir / "real"), std::vector<std::string>{GetParam().FileName()})
        << "temporary file left";
}

// The update layer itself: other entries can be added in the same update,
// and a name given in lower case replaces the upper-case entry, as a
// resource lookup would match it.
TEST_P(FixtureEmbedding, UpdateLayerAddsSeveralAndMatchesNamesWithoutCase) {
    TempDir dir("vorna-fixture");
    fs::path module = dir / GetParam().FileName();
    WriteAll(module, original_);
    Bytes a = Pattern(10, 5), b = Pattern(4097, 6), c = Pattern(33, 7);
    auto* update = vorna::BeginUpdateResource(module.string(), false);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(vorna::UpdateResource(update, vorna::ResourceId::Number(10),
                                      vorna::ResourceId::Text(u"vorna"), 0, a));
    EXPECT_TRUE(vorna::UpdateResource(update, vorna::ResourceId::Text(u"NEWTYPE"),
                                      vorna::ResourceId::Number(1), 1033, b));
    EXPECT_TRUE(
        vorna::UpdateResource(update, vorna::ResourceId::Number(10), vorna::ResourceId::Number(7), 1031, c));
    ASSERT_TRUE(vorna::EndUpdateResource(update, false));
    // The lower-case name joins the "VORNA" entry where one exists, and is
    // kept as given where none does.
    auto fb = ParseFacts(original_);
    ASSERT_TRUE(fb);
    auto expected = ExpectedAfterEmbedding(WalkResources(original_, *fb).resources, a);
    for (auto& r : expected)
        if (IsVornaNeutral(r) && !GetParam().fixture.hasResources) r.name = u"vorna";
    Resource nb;
    nb.typeName = u"NEWTYPE";
    nb.nameId = 1;
    nb.language = 1033;
    nb.data = b;
    Resource nc;
    nc.typeId = 10;
    nc.nameId = 7;
    nc.language = 1031;
    nc.data = c;
    expected.push_back(nb);
    expected.push_back(nc);
    ExpectFaithfulRewrite(original_, ReadAll(module), expected);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureEmbedding, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = info.param.FileName();
                             for (auto& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

}  // namespace
}  // namespace vorna::fixtures
