// The resource update on disk (begin / update / end) and EmbedPackedData:
// the module is rewritten only on success, atomically, with its mode bits;
// every refusal leaves it untouched and leaves no temporary file behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "tool/ResourceEmbedding.h"
#include "platform/pe/ResourceUpdate.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"
#include "tests/platform/pe/RewriteChecks.h"
#include "tests/platform/pe/pe_test_image.h"

namespace vorna {
namespace {

using namespace petest;
using fixtures::ExpectFaithfulRewrite;
namespace fs = std::filesystem;

using testing::kWindows;
using testing::ReadBytes;
using testing::WriteBytes;

// The mode is replaced as a whole, not adjusted: 0444 takes the write bit from the owner too, and
// 0644 gives it back to the owner alone. A special mode set earlier, such as 0751, does not
// survive a call.
void SetReadOnly(const fs::path& file, bool readOnly) {
    // The read-only attribute on Windows, the permission bits elsewhere.
    fs::permissions(file, readOnly ? fs::perms(0444) : fs::perms(0644));
}

// Names only, without content and without going into subfolders. The set makes two listings
// comparable whatever order the directory iterator uses, so a leftover temporary file shows up as
// an extra name.
std::set<std::string> Listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// The order matters to callers: NamesMatchWithoutCaseAndKeepTheirSpelling changes entry 1
// ("VORNA", language 0x409) by its index. No entry is "VORNA" in language 0, so an update with
// that key adds a fourth entry instead of replacing one.
std::vector<ResourceEntry> ModuleResources() {
    return {
        Entry(ResourceId::Number(RT_VERSION), ResourceId::Number(1), 0x409, Bytes(0x15C, 1)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"), 0x409, Bytes(0x30, 8)),
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Text(u"OTHER"), 0, Bytes(0x11, 9)),
    };
}

// The module carries a certificate, a symbol table and relocations besides its resources, and
// .rsrc is followed by .reloc instead of being last. A rewrite that changes the size of the
// resources therefore has other content to keep intact.
ByteString SampleModule(bool checksum = true) {
    TestModule m;
    m.resources = ModuleResources();
    m.checksum = checksum;
    m.certificate = m.symbolTable = m.relocations = true;
    m.sections = {{".text", kCode}, {".data", kData}, {".rsrc", kResources}, {".reloc", kReloc}};
    return BuildModule(m).bytes;
}

// Type and name of the entry that the tests write, and under which EmbedPackedData stores its
// data. With language 0 it stands beside the "VORNA"/0x409 entry of ModuleResources.
const ResourceId kRcData = ResourceId::Number(RT_RCDATA);
const ResourceId kVorna = ResourceId::Text(u"VORNA");

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder
// holding just a fresh App.exe. original_ keeps the bytes as written, the reference for
// "untouched" and for what a rewrite must preserve.
class ResourceUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        module_ = dir_ / "App.exe";
        original_ = SampleModule();
        WriteBytes(module_, original_);
    }
    // Runs before temp_ is destroyed. TempDir's destructor ignores errors, so a folder still
    // without write permission would silently stay on the disk. The error_code overloads are
    // needed because some tests rename module_ away, and a throw here would fail them.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::permissions(module_, fs::perms::owner_write, fs::perm_options::add, ec);
    }

    // Constructed with the fixture, so the folder exists before SetUp asks for its path.
    testing::TempDir temp_{"pe_update_test"};
    fs::path dir_, module_;
    ByteString original_;
};

TEST_F(ResourceUpdateTest, CommitRewritesTheModuleAndKeepsItsMode) {
    // 0751 is neither of the usual modes of a new file (0644 or 0755 with the common umask), so
    // finding it again shows that the mode was carried over and not left at a default.
    fs::permissions(module_, fs::perms(0751));
    const auto before = Listing(dir_);
    auto* update = BeginUpdateResource(module_.string(), false);
    ASSERT_NE(update, nullptr);
    const ByteString data = Bytes(0x2345, 4);
    // Language 0 is not in the module yet, so this adds an entry: three before, four expected
    // after the commit.
    EXPECT_TRUE(UpdateResource(update, kRcData, kVorna, 0, data));
    EXPECT_EQ(ReadBytes(module_), original_) << "nothing is written before the end";
    ASSERT_TRUE(EndUpdateResource(update, false));

    const ByteString after = ReadBytes(module_);
    auto expected = ModuleResources();
    expected.push_back(Entry(kRcData, kVorna, 0, data, 0));
    ExpectFaithfulRewrite(original_, after, expected);
    // ModeBits gives -1 on Windows, so the comparison makes sense only elsewhere.
    if (!kWindows) {
        EXPECT_EQ(testing::ModeBits(module_.string()), 0751);
    }
    EXPECT_EQ(Listing(dir_), before) << "a temporary file was left behind";
}

// Three updates in a row on one module, each starting from what the one before left: the discarded
// one leaves three entries, the one that drops the existing entries leaves one, and the last
// deletes that one.
TEST_F(ResourceUpdateTest, DiscardAndDeleteExisting) {
    auto* update = BeginUpdateResource(module_.string(), false);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(UpdateResource(update, kRcData, kVorna, 0, Bytes(10, 1)));
    // The second argument discards the pending changes. Discarding counts as success, so the
    // result is true although the module keeps its old bytes.
    EXPECT_TRUE(EndUpdateResource(update, true));
    EXPECT_EQ(ReadBytes(module_), original_);

    // With true the update starts from an empty set, so the three entries of the sample are gone
    // after the commit and just the new one is listed.
    update = BeginUpdateResource(module_.string(), true);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(UpdateResource(update, kRcData, kVorna, 0, Bytes(10, 1)));
    ASSERT_TRUE(EndUpdateResource(update, false));
    EXPECT_EQ(*ListResources(ReadBytes(module_)),
              (std::vector<ResourceEntry>{Entry(kRcData, kVorna, 0, Bytes(10, 1), 0)}));

    update = BeginUpdateResource(module_.string(), false);
    ASSERT_NE(update, nullptr);
    EXPECT_TRUE(DeleteResource(update, kRcData, ResourceId::Text(u"vorna"), 0));  // names match without case
    // The first deletion already counts inside the open update, before anything is written, so the
    // same key is no longer found.
    EXPECT_FALSE(DeleteResource(update, kRcData, kVorna, 0));
    ASSERT_TRUE(EndUpdateResource(update, false));
    // A module whose last resource was deleted must still be listable: the result is an empty
    // list, not a failure.
    EXPECT_TRUE(ListResources(ReadBytes(module_))->empty());

    // A null handle, which is what a refused begin returns, makes each of the three calls answer
    // false.
    EXPECT_FALSE(UpdateResource(nullptr, kRcData, kVorna, 0, Bytes(1, 1)));
    EXPECT_FALSE(DeleteResource(nullptr, kRcData, kVorna, 0));
    EXPECT_FALSE(EndUpdateResource(nullptr, false));
}

TEST_F(ResourceUpdateTest, NamesMatchWithoutCaseAndKeepTheirSpelling) {
    auto* update = BeginUpdateResource(module_.string(), false);
    ASSERT_NE(update, nullptr);
    const ResourceId lower = ResourceId::Text(u"vorna");
    EXPECT_TRUE(UpdateResource(update, kRcData, lower, 0x409, Bytes(4, 1)));  // replaces "VORNA"/0x409
    EXPECT_TRUE(UpdateResource(update, kRcData, lower, 0, Bytes(5, 2)));      // joins "VORNA" as language 0
    ASSERT_TRUE(EndUpdateResource(update, false));
    auto expected = ModuleResources();
    // Entry 1 is "VORNA"/0x409. The update replaces its data and sets its code page to 0, while
    // the name keeps the module's capitals although the update spelled it in lower case.
    expected[1].data = Bytes(4, 1);
    expected[1].codePage = 0;
    expected.push_back(Entry(kRcData, kVorna, 0, Bytes(5, 2), 0));
    ExpectFaithfulRewrite(original_, ReadBytes(module_), expected);
}

// One way to be refused. `name` labels failures and also picks out the case skipped on Windows;
// `reason` must match the message in full; `prepare` may change the folder or the module before
// the update is tried.
struct RefusalCase {
    const char* name;
    const char* reason;
    std::function<fs::path(const fs::path& dir, const fs::path& module)> prepare;  // returns the path to open
};

TEST_F(ResourceUpdateTest, RefusedModulesStayUntouched) {
    const RefusalCase cases[] = {
        {"missing", "The module file cannot be found.",
         [](const fs::path& d, const fs::path&) { return d / "missing.exe"; }},
        {"empty_path", "No module file was named.",
         [](const fs::path&, const fs::path&) { return fs::path(); }},
        {"directory", "The module is not a regular file.",
         [](const fs::path& d, const fs::path&) {
             // An empty folder with a module's name; the loop removes it again after the case.
             fs::create_directory(d / "sub.exe");
             return d / "sub.exe";
         }},
        {"not_a_pe", "The file is too short to be a Windows module.",
         [](const fs::path&, const fs::path& m) {
             // These 28 characters are fewer than the 64 bytes of a DOS header, hence the message
             // about the length and not about a wrong signature.
             WriteBytes(m, ToBytes("just some text, not a module"));
             return m;
         }},
        {"truncated_pe", "The data of a section run past the end of the file.",
         [](const fs::path&, const fs::path& m) {
             auto b = ReadBytes(m);
             // Cut to 768 bytes, which leaves enough of the headers to be read. The refusal then
             // comes from a section whose data lie beyond the new end, not from the length check
             // of the case above.
             b.resize(0x300);
             WriteBytes(m, b);
             return m;
         }},
        {"read_only", "The module file may not be written (it is read-only, or on a read-only file system).",
         [](const fs::path&, const fs::path& m) {
             SetReadOnly(m, true);
             return m;
         }},
        {"dangling_link", "The module file cannot be found.",
         [](const fs::path& d, const fs::path&) {
             // The first argument is what the link points to, a file that does not exist. The link
             // is followed, so the reason is the same as for a missing file.
             fs::create_symlink(d / "nowhere.exe", d / "link.exe");
             return d / "link.exe";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (kWindows && std::string(c.name) == "dangling_link") continue;  // links: POSIX only
        // Puts back the bytes that not_a_pe and truncated_pe replaced. The read_only case leaves
        // the original bytes in place, so after it only the write permission has to return, which
        // the next line sees to.
        WriteBytes(module_, original_);
        SetReadOnly(module_, false);
        // Must come before the content and the listing are taken: what prepare itself changes
        // belongs to the state that the refusal has to preserve.
        const fs::path target = c.prepare(dir_, module_);
        const ByteString content = ReadBytes(module_);
        const auto listing = Listing(dir_);
        std::string reason;
        auto* update = BeginUpdateResource(target.string(), false, &reason);
        EXPECT_EQ(update, nullptr);
        EXPECT_EQ(reason, c.reason);
        // If a begin succeeds against expectation, the update is discarded so that it cannot stay
        // open and disturb the cases that follow.
        if (update) EndUpdateResource(update, true);
        EXPECT_EQ(ReadBytes(module_), content);
        EXPECT_EQ(Listing(dir_), listing);
        std::error_code ec;
        // Most cases create neither of the two names. For the link, remove takes the link itself
        // and not what it points to.
        fs::remove(dir_ / "link.exe", ec);
        fs::remove(dir_ / "sub.exe", ec);
    }
}

TEST_F(ResourceUpdateTest, LayoutThatCannotBeDoneIsRefusedAtTheEnd) {
    TestModule m;  // low alignment, headers full, no resources: no room for a section
    m.fileAlignment = m.sectionAlignment = 0x200;
    m.sizeOfHeaders = 0x200;
    // Without a .rsrc section there is nothing to rewrite in place, and the full headers leave no
    // room for a new section header. The expected message names both obstacles.
    m.sections = {{".text", kCode}, {".data", kData}, {".idata", kData}};
    const ByteString bytes = BuildModule(m).bytes;
    WriteBytes(module_, bytes);
    const auto listing = Listing(dir_);
    auto* update = BeginUpdateResource(module_.string(), false);
    // Begin accepts the module, since whether the resources fit is decided only when the update
    // ends and their final size is known.
    ASSERT_NE(update, nullptr);
    UpdateResource(update, kRcData, kVorna, 0, Bytes(100, 1));
    std::string reason;
    EXPECT_FALSE(EndUpdateResource(update, false, &reason));
    EXPECT_EQ(
        reason,
        "The resources cannot be rewritten in place (the module has no resources yet), and no new section "
        "can hold them: the headers cannot grow to hold one more section header before the first section "
        "starts.");
    EXPECT_EQ(ReadBytes(module_), bytes);
    EXPECT_EQ(Listing(dir_), listing);
}

TEST_F(ResourceUpdateTest, FailedWriteLeavesModuleAndNoTemporaryFile) {
    const auto listing = Listing(dir_);
    auto* update = BeginUpdateResource(module_.string(), false);
    ASSERT_NE(update, nullptr);
    // 0x10000 is 65536 bytes, sixteen times the limit set below, so the new module cannot fit
    // under it whatever else it contains.
    UpdateResource(update, kRcData, kVorna, 0, Bytes(0x10000, 1));
    // Files may not grow beyond 4 KiB now: the temporary file's write fails.
    bool ended = true;
    std::string reason;
    {
        // The inner block ends the limit before the checks, so that it covers the commit alone and
        // not other files the test process writes later.
        const testing::FileSizeLimit limit(4096);
        if (!limit.active()) {
            // GTEST_SKIP returns from the test at once, so the open update has to be discarded
            // first.
            EndUpdateResource(update, true);
            GTEST_SKIP() << "no per-process file size limit on this system (POSIX only)";
        }
        // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of killing the
        // process, and the reason must carry that error's text.
        ended = EndUpdateResource(update, false, &reason);
    }
    EXPECT_FALSE(ended);
    // The system's reason, not a fixed sentence: the write went past the limit.
    EXPECT_EQ(reason, std::string("The new module could not be written: ") + std::strerror(EFBIG) + ".");
    EXPECT_EQ(ReadBytes(module_), original_);
    EXPECT_EQ(Listing(dir_), listing);
}

TEST_F(ResourceUpdateTest, ModuleChangedSinceBeginIsNotOverwritten) {
    auto* update = BeginUpdateResource(module_.string(), false);
    ASSERT_NE(update, nullptr);
    UpdateResource(update, kRcData, kVorna, 0, Bytes(100, 1));
    ByteString concurrent = original_;
    concurrent.push_back(0x42);  // someone else rewrites the module meanwhile
    // WriteBytes reports no failure. Where the open update locks writers out, nothing is written
    // and the module still has its original bytes, as the Windows branch checks.
    WriteBytes(module_, concurrent);
    const auto listing = Listing(dir_);
    if (kWindows) {
        // Windows: the open update locks writers out, so the update goes on.
        EXPECT_EQ(ReadBytes(module_), original_);
        EXPECT_TRUE(EndUpdateResource(update, false));
        return;
    }
    EXPECT_FALSE(EndUpdateResource(update, false));
    // Compared with the other writer's bytes, not with original_: the refused update must neither
    // overwrite them nor restore the older version.
    EXPECT_EQ(ReadBytes(module_), concurrent);
    EXPECT_EQ(Listing(dir_), listing);
}

TEST_F(ResourceUpdateTest, ModuleHeldWithoutWriteSharingIsRefusedUntouched) {
    if (!testing::HeldWithoutWriteSharing::kLocks)
        GTEST_SKIP() << "no sharing modes on this system (Windows only)";
    const auto listing = Listing(dir_);
    // Stays open to the end of the test. It shares reading, so ReadBytes below still works while
    // the module is held, and it closes before the folder is removed.
    const testing::HeldWithoutWriteSharing held(module_.string());
    EXPECT_EQ(BeginUpdateResource(module_.string(), false), nullptr);
    EXPECT_FALSE(EmbedPackedData(module_.string()));
    EXPECT_EQ(ReadBytes(module_), original_);
    EXPECT_EQ(Listing(dir_), listing);
}

TEST_F(ResourceUpdateTest, ModuleHeldBrieflyWithoutWriteSharingIsWaitedFor) {
    if (!testing::HeldWithoutWriteSharing::kLocks)
        GTEST_SKIP() << "no sharing modes on this system (Windows only)";
    // A scanner's glance: the hold ends well within the sharing-violation
    // retries (50 + 100 + 200 + 400 ms), so the embedding goes through.
    const ByteString payload = Bytes(0x321, 6);
    WriteBytes(dir_ / "App.vorna", payload);
    // The holder can be neither copied nor moved, so it is built in place. The optional lets the
    // thread end the hold early with reset().
    std::optional<testing::HeldWithoutWriteSharing> held(std::in_place, module_.string());
    // Going by the waits alone, tries fall at about 0, 50, 150, 350 and 750 ms. A hold that ends
    // after 200 ms defeats the first three and lets the one at 350 ms through.
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        held.reset();
    });
    std::string reason;
    const bool embedded = EmbedPackedData(module_.string(), &reason);
    // Joined before the checks: destroying a std::thread that was not joined ends the process, and
    // the thread uses `held` by reference.
    release.join();
    EXPECT_TRUE(embedded) << reason;
    auto expected = ModuleResources();
    expected.push_back(Entry(kRcData, kVorna, 0, payload, 0));
    ExpectFaithfulRewrite(original_, ReadBytes(module_), expected);
}

TEST_F(ResourceUpdateTest, ModuleInADirectoryThatMayNotBeWrittenIsRefusedUntouched) {
    // The packed file has to be there before the folder is closed, both because it could not be
    // created afterwards and so that its absence is not the reason for the refusal.
    WriteBytes(dir_ / "App.vorna", Bytes(9, 1));
    const auto listing = Listing(dir_);
    testing::DenyCreatingFiles(dir_.string());
    // The superuser (and Wine run by the superuser) writes there anyway.
    const bool creates = [&] {
        std::error_code ec;
        // The stream is a temporary, closed at the end of this statement, so the probe can be
        // removed on the next line even where open files cannot be deleted.
        const bool made = std::ofstream(dir_ / "probe").is_open();
        fs::remove(dir_ / "probe", ec);
        return made;
    }();
    std::string reason;
    // Where the probe could be created, the embedding is not even tried, since it would succeed
    // and change the module.
    const bool embedded = !creates && EmbedPackedData(module_.string(), &reason);
    // Given back before the skip and the checks, so that no way out of the test leaves the folder
    // closed.
    testing::AllowCreatingFiles(dir_.string());
    if (creates) GTEST_SKIP() << "this user creates files in a directory that forbids it (running as root)";
    EXPECT_FALSE(embedded);
    // The step, then the system's own words for the refusal (access denied).
    const std::string step = "The new module could not be created beside the old one: ";
    EXPECT_EQ(reason.compare(0, step.size(), step), 0) << reason;
    // More than one character must follow the step, so a bare full stop without the system's words
    // does not pass.
    EXPECT_GT(reason.size(), step.size() + 1) << reason;
    EXPECT_EQ(ReadBytes(module_), original_);
    EXPECT_EQ(Listing(dir_), listing);
}

TEST_F(ResourceUpdateTest, SymbolicLinkRewritesItsTargetAndStaysALink) {
    if (kWindows) GTEST_SKIP() << "symbolic links: POSIX only";
    const fs::path real = dir_ / "real";
    fs::create_directory(real);
    const fs::path target = real / "Target.dll";
    // module_ names nothing from here on; the test works with the target and the link.
    fs::rename(module_, target);
    const fs::path link = dir_ / "Linked.dll";
    // A relative target is resolved from the link's own folder, not from the working directory, so
    // this leads to dir_/real/Target.dll.
    fs::create_symlink(fs::path("real") / "Target.dll", link);
    // Both folders are watched, because a temporary file could be left beside the link or beside
    // its target.
    const auto outer = Listing(dir_), inner = Listing(real);

    auto* update = BeginUpdateResource(link.string(), false);
    ASSERT_NE(update, nullptr);
    UpdateResource(update, kRcData, kVorna, 0, Bytes(77, 1));
    ASSERT_TRUE(EndUpdateResource(update, false));
    // Renaming a new file onto the link's path would turn the link into a regular file and leave
    // the target as it was. These checks and the listing of the target's resources rule that out.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("real") / "Target.dll");
    auto listed = *ListResources(ReadBytes(target));
    EXPECT_EQ(listed.size(), ModuleResources().size() + 1);
    EXPECT_EQ(Listing(dir_), outer);
    EXPECT_EQ(Listing(real), inner);
}

TEST_F(ResourceUpdateTest, LargeModulesAreCopiedInChunksWithOrWithoutChecksum) {
    // Ranges above the gathering size take the chunked and kernel-copy paths.
    for (bool checksum : {true, false}) {
        SCOPED_TRACE(checksum);
        TestModule m;
        m.resources = ModuleResources();
        m.checksum = checksum;
        m.symbolTable = m.certificate = m.relocations = true;
        // 3 MiB and 5 bytes, 3145733 in all. The PE checksum adds up 16-bit words, so a word split
        // between two chunks must still be summed as one.
        m.overlay = Bytes((3u << 20) + 5, 3);  // odd length: words straddle the chunks
        m.sections = {
            {".text", kCode, 0x150001}, {".data", kData}, {".rsrc", kResources}, {".reloc", kReloc}};
        const ByteString before = BuildModule(m).bytes;
        // Each pass starts from a newly built module, so the entry committed in the first pass is
        // not there in the second.
        WriteBytes(module_, before);
        auto* update = BeginUpdateResource(module_.string(), false);
        ASSERT_NE(update, nullptr);
        const ByteString data = Bytes(0x3001, 2);
        UpdateResource(update, kRcData, kVorna, 0, data);
        ASSERT_TRUE(EndUpdateResource(update, false));
        auto expected = ModuleResources();
        expected.push_back(Entry(kRcData, kVorna, 0, data, 0));
        ExpectFaithfulRewrite(before, ReadBytes(module_), expected);
    }
}

// --- EmbedPackedData -------------------------------------------------------

TEST_F(ResourceUpdateTest, EmbedStoresThePackedFileAsVorna) {
    // Found from the module's path: same folder, same base name, with the extension .exe replaced
    // by .vorna.
    const fs::path packed = dir_ / "App.vorna";
    const ByteString payload = Bytes(0x1234, 0x77);
    WriteBytes(packed, payload);
    ASSERT_TRUE(EmbedPackedData(module_.string()));
    auto expected = ModuleResources();
    expected.push_back(Entry(kRcData, kVorna, 0, payload, 0));
    // The result of the first run is the reference for the second, which must change nothing
    // except the data of the one entry.
    const ByteString once = ReadBytes(module_);
    ExpectFaithfulRewrite(original_, once, expected);
    EXPECT_EQ(ReadBytes(packed), payload) << "the packed file is left to the caller";

    // A second run replaces the one entry; an empty packed file gives an empty entry.
    WriteBytes(packed, {});
    ASSERT_TRUE(EmbedPackedData(module_.string()));
    // Four entries are expected after both runs. A second run that appended instead of replacing
    // would give five.
    expected.back().data.clear();
    ExpectFaithfulRewrite(once, ReadBytes(module_), expected);
}

TEST_F(ResourceUpdateTest, EmbedOfGivenBytesMakesTheFilesModuleWithoutReadingTheFile) {
    const fs::path packed = dir_ / "App.vorna";
    const ByteString payload = Bytes(0x2345, 0x5A);
    WriteBytes(packed, payload);
    ASSERT_TRUE(EmbedPackedData(module_.string()));
    // The module made by way of the packed file is the yardstick for both calls with given bytes.
    // Equality byte for byte also requires that a rewrite adds nothing that varies from run to
    // run.
    const ByteString fromFile = ReadBytes(module_);

    // The given bytes, not the file's, and the very same module from them.
    WriteBytes(module_, original_);
    // Sixteen other bytes now stand in the packed file, so a call that read it would produce a
    // different module.
    WriteBytes(packed, Bytes(0x10, 1));
    std::string reason;
    ASSERT_TRUE(EmbedPackedData(module_.string(), payload, &reason)) << reason;
    EXPECT_EQ(ReadBytes(module_), fromFile);
    // Next the same call with no packed file at all: its absence must not matter when the bytes
    // are given.
    fs::remove(packed);
    WriteBytes(module_, original_);
    ASSERT_TRUE(EmbedPackedData(module_.string(), payload, &reason)) << reason;
    EXPECT_EQ(ReadBytes(module_), fromFile);

    // Refusals as the file's: a missing module, a module that is none.
    EXPECT_FALSE(EmbedPackedData((dir_ / "Nope.exe").string(), payload, &reason));
    EXPECT_EQ(reason, "The module file " + (dir_ / "Nope.exe").string() + " is missing.");
    // The right signature but just 19 bytes, so the length is what gets it refused.
    WriteBytes(module_, ToBytes("MZ but nothing else"));
    EXPECT_FALSE(EmbedPackedData(module_.string(), payload, &reason));
    EXPECT_EQ(reason, "The file is too short to be a Windows module.");
    // The packed file was removed above, so the module alone may remain after the two refusals.
    EXPECT_EQ(Listing(dir_), (std::set<std::string>{"App.exe"}));
}

TEST_F(ResourceUpdateTest, EmbedUsesTheModulesBaseNameWhateverTheExtensionCase) {
    const fs::path upper = dir_ / "APP.EXE";
    fs::rename(module_, upper);
    // The base name keeps its capitals while the new extension is in lower case. On a
    // case-sensitive file system just this spelling is found.
    WriteBytes(dir_ / "APP.vorna", Bytes(5, 1));
    ASSERT_TRUE(EmbedPackedData(upper.string()));
    auto listed = *ListResources(ReadBytes(upper));
    EXPECT_NE(std::find(listed.begin(), listed.end(), Entry(kRcData, kVorna, 0, Bytes(5, 1), 0)),
              listed.end());
}

TEST_F(ResourceUpdateTest, EmbedFailures) {
    const fs::path packed = dir_ / "App.vorna";
    std::string reason;
    // Missing module.
    EXPECT_FALSE(EmbedPackedData((dir_ / "Nope.exe").string(), &reason));
    // Neither the module nor a packed file for it exists here, and the reason names the module:
    // that is checked first.
    EXPECT_EQ(reason, "The module file " + (dir_ / "Nope.exe").string() + " is missing.");
    // Missing packed file: the module is not touched.
    EXPECT_FALSE(EmbedPackedData(module_.string(), &reason));
    EXPECT_EQ(reason, "The packed file " + packed.string() + " is missing.");
    EXPECT_EQ(ReadBytes(module_), original_);
    // Read-only module, not a module.
    WriteBytes(packed, Bytes(9, 1));
    // The packed file exists by now, so the refusal comes from the module's permissions and not
    // from a missing input.
    SetReadOnly(module_, true);
    EXPECT_FALSE(EmbedPackedData(module_.string(), &reason));
    EXPECT_EQ(reason, "The module file may not be written (it is read-only, or on a read-only file system).");
    EXPECT_EQ(ReadBytes(module_), original_);
    // The module must be writable again before the next line. WriteBytes fails silently, and the
    // check after it would otherwise meet the old, valid module.
    SetReadOnly(module_, false);
    WriteBytes(module_, ToBytes("MZ but nothing else"));
    EXPECT_FALSE(EmbedPackedData(module_.string(), &reason));
    EXPECT_EQ(reason, "The file is too short to be a Windows module.");
    EXPECT_EQ(Listing(dir_), (std::set<std::string>{"App.exe", "App.vorna"}));
}

}  // namespace
}  // namespace vorna
