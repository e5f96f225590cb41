// Binding (BindCodeView, the debug-directory update vornapdb runs) and
// embedding (the resource update vornapack runs) on modules that tempt a
// writer into writing what it cannot stand behind:
//   - ../shared/testdata/binding (see its SOURCES.md), each with the outcome
//     it must have: bound, or refused with its reason and untouched;
//   - the corkami collection (../shared/testdata/corkami): every file bound
//     or refused untouched;
//   - synthetic modules whose debug directory lies in the resource section:
//     data shared by a thousand entries, overlapping, named by address only
//     or file pointer only, address and pointer disagreeing, and a tree that
//     pushes the sections after it up.
// A bound module passes every check of BindingChecks.h (among them: binding
// it again lays it out to the same bytes), a second BindCodeView reports it
// unchanged, and llvm-readobj, reading it on its own, finds exactly one
// CodeView entry with our GUID, age and name.  Output size and the heap
// taken while binding stay within a small multiple of the input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "platform/pe/DebugDirectoryUpdate.h"
#include "platform/pe/ResourceUpdate.h"
#include "tests/platform/pe/BindingChecks.h"
#include "tests/platform/pe/DebugDirectoryImage.h"
#include "tests/platform/pe/FixtureSupport.h"
#include "tests/support/MissingData.h"

// The heap in use and its peak, counted by replacing the global allocation
// functions of this test program (each block carries its size in front).
namespace {
std::atomic<std::size_t> gLive{0}, gPeak{0};
constexpr std::size_t kHeader = 16;  // keeps the alignment of max_align_t
void* CountedAlloc(std::size_t n) {
    void* p = std::malloc(n + kHeader);
    if (!p) return nullptr;
    *static_cast<std::size_t*>(p) = n;
    const std::size_t live = gLive.fetch_add(n) + n;
    std::size_t peak = gPeak.load();
    while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(p) + kHeader;
}
void CountedFree(void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - kHeader;
    gLive.fetch_sub(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = CountedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedFree(p); }

namespace vorna::fixtures {
namespace {

using bindcheck::TestRecord;

// The most the heap may grow while one module is bound or embedded, and the
// most the module may grow: a small multiple of the input and a constant
// (the writer's copy buffers, one new section).
constexpr std::size_t kHeapSlack = 8u << 20;
std::size_t HeapBound(std::size_t input) { return input + kHeapSlack; }
std::size_t SizeBound(std::size_t input) { return 2 * input + (1u << 20); }

struct Outcome {
    BindResult result = BindResult::Refused;
    std::string reason;
    ByteString record;
    Bytes after;
    std::size_t heap = 0;  // peak heap growth during the call
};

Outcome Bind(const fs::path& module, const std::string& pdbName = "m.pdb") {
    Outcome o;
    CodeViewBinding binding;
    binding.recordSize = TestRecord({}, pdbName).size();
    binding.makeRecord = [&](const std::vector<PeSection>& sections) {
        o.record = TestRecord(sections, pdbName);
        return o.record;
    };
    const std::size_t base = gLive.load();
    gPeak.store(base);
    o.result = BindCodeView(module.string(), binding, o.reason);
    o.heap = gPeak.load() - base;
    o.after = ReadAll(module);
    return o;
}

// llvm-readobj's view of the CodeView entries: "GUID age name" per entry.
std::optional<std::vector<std::string>> ReadobjCodeViews(const fs::path& module, const fs::path& scratch) {
    static const std::string readobj = [] {
        for (const char* p :
             {"/usr/bin/llvm-readobj", "/usr/bin/llvm-readobj-14", "/usr/local/bin/llvm-readobj"})
            if (fs::exists(p)) return std::string(p);
        return std::string();
    }();
    if (readobj.empty()) return std::nullopt;
    RunResult r = RunProgram({readobj, "--coff-debug-directory", module.string()}, scratch / "readobj.out",
                             scratch / "readobj.err", std::chrono::seconds(30));
    if (!r.started || r.exitCode != 0) return std::nullopt;
    std::istringstream lines(ReadText(scratch / "readobj.out"));
    std::vector<std::string> views;
    std::string line, guid, age;
    bool inCodeView = false;
    while (std::getline(lines, line)) {
        const std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (t.rfind("Type: CodeView", 0) == 0) inCodeView = true;
        if (!inCodeView) continue;
        if (t.rfind("PDBGUID: ", 0) == 0) guid = t.substr(9);
        if (t.rfind("PDBAge: ", 0) == 0) age = t.substr(8);
        if (t.rfind("PDBFileName: ", 0) == 0) {
            views.push_back(guid + " " + age + " " + t.substr(13));
            inCodeView = false;
        }
    }
    return views;
}

std::string ReadobjText(const ByteString& record) {
    // (26 12 EA D9 ...): the GUID's bytes as the record holds them.
    std::string text = "(";
    char buffer[4];
    for (std::size_t i = 4; i < 20; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X", record[i]);
        text += (i > 4 ? " " : "") + std::string(buffer);
    }
    const std::string name(record.begin() + 24, record.end() - 1);
    return text + ") " + std::to_string(LoadLE32(&record[20])) + " " + name;
}

// Binds a copy of `source` in a folder of its own and checks the outcome.
// Returns whether it was bound.
bool BindAndCheck(const fs::path& source, const fs::path& dir, const std::string& expectRefusal = {},
                  std::optional<bool> expectBound = std::nullopt) {
    const std::string name = source.filename().string();
    SCOPED_TRACE(name);
    const fs::path work = dir / (name + ".d");
    fs::create_directories(work);
    const fs::path module = work / (source.extension() == ".sys" ? source.stem().string() + ".dll" : name);
    const Bytes before = ReadAll(source);
    WriteAll(module, before);
    const Outcome first = Bind(module);
    EXPECT_EQ(Listing(work).size(), 1u) << "files left beside the module";
    EXPECT_LE(first.heap, HeapBound(before.size())) << "heap while binding";
    if (expectBound) {
        EXPECT_EQ(first.result == BindResult::Written, *expectBound) << first.reason;
    }
    bool bound = false;
    if (first.result == BindResult::Written) {
        bound = true;
        EXPECT_LE(first.after.size(), SizeBound(before.size()));
        const std::string why = bindcheck::CheckBinding(before, first.after, first.record);
        EXPECT_EQ(why, "");
        const Outcome second = Bind(module);
        EXPECT_EQ(second.result, BindResult::Unchanged) << second.reason;
        EXPECT_EQ(second.after, first.after) << "a second run changed the module";
        // The independent judge, when it reads the module at all.
        if (auto views = ReadobjCodeViews(module, work)) {
            EXPECT_EQ(*views, std::vector<std::string>{ReadobjText(first.record)})
                << "llvm-readobj does not list our CodeView entry, alone";
        } else if (ReadobjCodeViews(source, work)) {
            ADD_FAILURE() << "llvm-readobj reads the module, but not once it is bound";
        }
    } else {
        EXPECT_EQ(first.after, before) << "not written, but the module changed";
        if (first.result == BindResult::Refused) {
            EXPECT_FALSE(first.reason.empty());
            if (!expectRefusal.empty()) {
                EXPECT_NE(first.reason.find(expectRefusal), std::string::npos) << first.reason;
            }
        }
    }
    fs::remove_all(work);
    return bound;
}

// Embeds a small "VORNA" entry into a copy of `source`; checks it was
// embedded with everything else kept (and embedding it again changes
// nothing), or refused with `expectRefusal` and untouched.
void EmbedAndCheck(const fs::path& source, const fs::path& dir, bool expectEmbedded,
                   const std::string& expectRefusal) {
    const std::string name = source.filename().string();
    SCOPED_TRACE(name + " (embedding)");
    const fs::path work = dir / (name + ".e");
    fs::create_directories(work);
    const fs::path module = work / name;
    const Bytes before = ReadAll(source);
    WriteAll(module, before);
    const Bytes payload = Pattern(1000, 7);
    auto embed = [&](std::string& reason) {
        const std::size_t base = gLive.load();
        gPeak.store(base);
        bool ok = false;
        if (ResourceUpdateHandle update = BeginUpdateResource(module.string(), false, &reason)) {
            UpdateResource(update, ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"), 0, payload);
            ok = EndUpdateResource(update, false, &reason);
        }
        EXPECT_LE(gPeak.load() - base, HeapBound(before.size())) << "heap while embedding";
        return ok;
    };
    std::string reason;
    const bool embedded = embed(reason);
    const Bytes after = ReadAll(module);
    EXPECT_EQ(Listing(work).size(), 1u) << "files left beside the module";
    EXPECT_EQ(embedded, expectEmbedded) << reason;
    if (embedded) {
        EXPECT_LE(after.size(), SizeBound(before.size()) + payload.size());
        auto old = ReadPeImage(before);
        auto now = ReadPeImage(after);
        ASSERT_TRUE(old && now) << now.error;
        EXPECT_EQ(bindcheck::CheckDebugEntries(before, *old.image, after, *now.image, false), "");
        EXPECT_EQ(bindcheck::CheckKeptStructure(before, *old.image, after, *now.image, true), "");
        auto resources = ListResources(after);
        ASSERT_TRUE(resources);
        EXPECT_EQ(resources->size(), ListResources(before)->size() + 1);
        std::string again;
        EXPECT_TRUE(embed(again)) << again;
        EXPECT_EQ(ReadAll(module), after) << "embedding the same data again changed the module";
    } else {
        EXPECT_EQ(after, before) << "refused, but the module changed";
        EXPECT_NE(reason.find(expectRefusal), std::string::npos) << reason;
    }
    fs::remove_all(work);
}

fs::path SharedDir(const char* name) { return fs::path(VORNA_TESTDATA_DIR) / name; }

// What each module of ../shared/testdata/binding must give: bound, or
// refused with (a part of) this reason; the same for embedding.
struct SharedCase {
    const char* file;
    const char* bindRefusal;   // empty: it binds
    const char* embedRefusal;  // empty: it embeds
};
constexpr const char* kUsedAfterSections = "what the module uses after its sections";
const SharedCase kSharedCases[] = {
    // 4096 entries sharing one 64 KiB block: their data are kept once when
    // embedding; binding would need a 4097th entry.
    {"amp64k.exe", "more than 4096 entries", ""},
    {"n4096.exe", "more than 4096 entries", ""},
    {"many768.exe", "already has 768 sections", "already has 768 sections"},
    // The entry's data are what its address maps to, its file pointer being 0.
    {"ptr0.exe", "", ""},
    // The new section goes past the entry point and the declared image size.
    {"entry-covered.exe", "", ""},
    // Debug entries whose addresses leave no room below 4 GiB.
    {"rva-only-found.exe", kUsedAfterSections, kUsedAfterSections},
    {"H-debugdata-overlap-headers.exe", kUsedAfterSections, kUsedAfterSections},
    // Debug data running past the end of the file, where the new section would go.
    {"H-debugdata-straddle-rsrc.exe", "run past the end of the file", "run past the end of the file"},
    {"H-reloc-dir-in-headers.exe", "a data directory points to lie in the module's headers",
     "a data directory points to lie in the module's headers"},
    // A symbol table in the headers, claiming more than the file holds: split where the headers grow.
    {"H-symtab-overlap-headers.exe", "run across their end", "run across their end"},
};

TEST(BindingTable, SharedModulesAreBoundOrRefusedAsListed) {
    const fs::path shared = SharedDir("binding");
    if (!fs::is_directory(shared)) VORNA_MISSING_DATA() << shared << " is absent";
    TempDir dir("vorna-binding-table");
    std::size_t listed = 0;
    for (const auto& c : kSharedCases) {
        const fs::path source = shared / c.file;
        ASSERT_TRUE(fs::exists(source)) << source;
        ++listed;
        BindAndCheck(source, dir.path(), c.bindRefusal, std::string(c.bindRefusal).empty());
        EmbedAndCheck(source, dir.path(), std::string(c.embedRefusal).empty(), c.embedRefusal);
    }
    std::size_t modules = 0;
    for (auto& e : fs::directory_iterator(shared)) modules += e.path().extension() == ".exe";
    EXPECT_EQ(modules, listed) << "a module of " << shared << " has no row in the table";
}

// The entry's data are its address's bytes, not the file's first bytes.
TEST(BindingTable, AnEntryWithoutFilePointerKeepsItsData) {
    const fs::path source = SharedDir("binding") / "ptr0.exe";
    if (!fs::exists(source)) VORNA_MISSING_DATA() << source << " is absent";
    TempDir dir("vorna-binding-ptr0");
    const fs::path module = dir / "m.exe";
    const Bytes before = ReadAll(source);
    WriteAll(module, before);
    ASSERT_EQ(Bind(module).result, BindResult::Written);
    const Bytes after = ReadAll(module);
    auto old = ReadPeImage(before);
    auto now = ReadPeImage(after);
    ASSERT_TRUE(old && now);
    ASSERT_EQ(old.image->debugEntries.size(), 1u);
    ASSERT_EQ(now.image->debugEntries.size(), 2u);
    const auto& entry = now.image->debugEntries[0];
    EXPECT_EQ(entry.pointerToRawData, 0u);
    auto data = bindcheck::AddressData(after, *now.image, entry);
    auto was = bindcheck::AddressData(before, *old.image, old.image->debugEntries[0]);
    ASSERT_TRUE(data && was);
    EXPECT_TRUE(bindcheck::Same(*data, *was));
    EXPECT_NE((*data)[0], 'M') << "the data are the file's first bytes";
}

TEST(BindingTable, CorkamiModulesAreBoundTwiceToTheSameBytesOrRefusedUntouched) {
    const fs::path corkami = SharedDir("corkami");
    if (!fs::is_directory(corkami)) VORNA_MISSING_DATA() << corkami << " is absent";
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(corkami)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".exe" || ext == ".dll" || ext == ".sys") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 200u);
    TempDir dir("vorna-binding-corkami");
    // One-section modules whose code and resources share the section, and a
    // relocation directory running past the last section: bound once, and a
    // second run finds nothing to change.  An import directory of 4 GiB
    // leaves no room for a new section.
    const std::map<std::string, bool> named = {{"version_mini.exe", true},
                                               {"version_cust.exe", true},
                                               {"fakerelocs.exe", true},
                                               {"lfanew_relocXP.exe", false}};
    std::size_t bound = 0;
    for (const auto& f : files) {
        const auto it = named.find(f.filename().string());
        std::optional<bool> expect;
        if (it != named.end()) expect = it->second;
        bound +=
            BindAndCheck(f, dir.path(), it != named.end() && !it->second ? kUsedAfterSections : "", expect);
        if (HasFatalFailure()) return;
    }
    std::printf("corkami: %zu of %zu modules bound, each bound again to the same bytes\n", bound,
                files.size());
    RecordProperty("bound", static_cast<int>(bound));
}

// Synthetic modules with the debug directory in the resource section.
struct SyntheticCase {
    const char* name;
    petest::DebugImageShape shape;
    bool staysInPlace;  // the resource section is replaced (else a new section holds the tree)
};

std::vector<SyntheticCase> SyntheticCases() {
    using petest::DebugEntryShape;
    std::vector<SyntheticCase> cases;
    {
        // A thousand entries share one 64 KiB block.
        petest::DebugImageShape s;
        s.blockSize = 0x10000;
        for (int i = 0; i < 1000; ++i) s.entries.push_back(DebugEntryShape{0, 0x10000});
        cases.push_back({"shared-block", s, true});
        s.plus = true;
        cases.push_back({"shared-block-pe32plus", s, true});
    }
    {
        // Overlapping, adjacent, nested and empty data.
        petest::DebugImageShape s;
        s.entries = {{0, 0x40}, {0x20, 0x40}, {0x60, 0x20}, {0x10, 0x8}, {0x90, 0}, {0x80, 0x30}};
        cases.push_back({"overlapping", s, true});
    }
    {
        // Named by address only, and by file pointer only.
        petest::DebugImageShape s;
        s.entries = {{0, 0x10, true, false}, {0x20, 0x10, false, true}, {0x40, 0x10}};
        cases.push_back({"one-field-each", s, true});
    }
    {
        // Address in the section, file pointer in .text: the entry keeps its
        // fields, and the section its bytes.
        petest::DebugImageShape s;
        s.entries = {{0, 0x10}, {0x20, 0x10, true, true, true}};
        cases.push_back({"fields-disagree", s, false});
    }
    {
        // The tree and the debug data outgrow the section: .reloc after it moves up.
        petest::DebugImageShape s;
        s.resourceData = 0xF00;
        s.relocAfter = true;
        s.blockSize = 0x40;
        s.entries = {{0, 0x40}};
        cases.push_back({"reloc-moves-up", s, true});
    }
    return cases;
}

TEST(BindingTable, SyntheticDebugDirectoriesInTheResourceSection) {
    TempDir dir("vorna-binding-synthetic");
    for (const auto& c : SyntheticCases()) {
        SCOPED_TRACE(c.name);
        const ByteString bytes = petest::BuildDebugImage(c.shape);
        ASSERT_FALSE(bytes.empty());
        const auto old = ReadPeImage(bytes);
        ASSERT_TRUE(old) << old.error;
        const fs::path source = dir / (std::string(c.name) + ".exe");
        WriteAll(source, bytes);
        const fs::path module = dir / "m.exe";
        WriteAll(module, bytes);
        // A long PDB name, so that "reloc-moves-up" outgrows the section.
        const Outcome o = Bind(module, std::string(200, 'n') + ".pdb");
        ASSERT_EQ(o.result, BindResult::Written) << o.reason;
        EXPECT_EQ(bindcheck::CheckBinding(bytes, o.after, o.record), "");
        const auto now = ReadPeImage(o.after);
        ASSERT_TRUE(now);
        EXPECT_EQ(now.image->sections.size(), old.image->sections.size() + (c.staysInPlace ? 0 : 1));
        EXPECT_LE(o.after.size(), bytes.size() + 0x2000) << "the data are written once";
        EXPECT_LE(o.heap, HeapBound(bytes.size()));
        if (std::string(c.name) == "reloc-moves-up") {
            EXPECT_GT(now.image->sections.back().virtualAddress, old.image->sections.back().virtualAddress);
        }
        EXPECT_EQ(Bind(module, std::string(200, 'n') + ".pdb").result, BindResult::Unchanged);
        // And the full check, llvm-readobj included (whose dump of a
        // thousand 64 KiB entries would take long).
        if (c.shape.entries.size() < 100) BindAndCheck(source, dir.path(), "", true);
        fs::remove(module);
    }
}

}  // namespace
}  // namespace vorna::fixtures
