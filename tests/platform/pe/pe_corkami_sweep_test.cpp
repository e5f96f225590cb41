// The embedding on a collection of small, unusual and malformed PE files
// (../shared/testdata/corkami: folded and tiny headers, 0 to 96 sections,
// odd alignments, appended data, resources in odd places, non-PE files) and
// on the real Pascal-built modules of ../shared/testdata/real.
//
// Every corkami file either gets the resource correctly (all old resources
// kept, as the tool's reader lists them, and "VORNA" with exactly the
// payload) or is refused cleanly: the module byte for byte unchanged and no
// temporary file left.  Never a crash, a hang (a watchdog ends the program
// with the file's name) or a sanitizer report (the sanitizer build runs the
// same test).  The real modules must get the resource, with every structural
// check passing.  When the vornapack program has been built, the whole tool
// runs on every corkami file too, with a small MAP file beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/platform/pe/FixtureSupport.h"
#include "tests/support/MissingData.h"
#include "tool/ResourceEmbedding.h"
#include "tests/platform/pe/RewriteChecks.h"

namespace vorna::fixtures {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const char* const kEmbeddingMessage = "An error occured during embedding of the VORNA.";

fs::path CorkamiDir() { return fs::path(VORNA_TESTDATA_DIR) / "corkami"; }

std::vector<fs::path> CorkamiFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(CorkamiDir(), ec)) {
        std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".exe" || ext == ".dll" || ext == ".sys"))
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The name a collection file gets in the work folder: the tool only takes
// .exe, .dll and .bpl modules, so drivers become .dll.
std::string WorkName(const fs::path& source) {
    fs::path name = source.filename();
    if (name.extension() == ".sys") name.replace_extension(".dll");
    return name.string();
}

// A collection file copied under its work name into a folder of its own.
struct WorkCopy {
    std::string name;
    fs::path work, module;
    Bytes before;  // the file as the collection holds it
};

WorkCopy CopyToOwnFolder(const fs::path& source, const fs::path& dir) {
    WorkCopy c;
    c.name = WorkName(source);
    c.work = dir / c.name;
    c.module = c.work / c.name;
    c.before = ReadAll(source);
    fs::create_directory(c.work);
    WriteAll(c.module, c.before);
    return c;
}

// Ends the program, naming the file, when one file takes longer than the limit.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void Begin(const std::string& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        item_ = item;
        started_ = std::chrono::steady_clock::now();
        ++generation_;
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            uint64_t seen = generation_;
            auto deadline = started_ + limit_;
            if (wake_.wait_until(lock, deadline, [&] { return stop_ || generation_ != seen; })) continue;
            if (generation_ == seen && seen != 0) {
                std::fprintf(stderr, "embedding hangs on %s (over %lld s)\n", item_.c_str(),
                             static_cast<long long>(limit_.count()));
                std::abort();
            }
        }
    }
    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string item_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The resources the reader lists, sorted; nothing when it refuses the file.
std::optional<std::vector<Resource>> ReaderSorted(const Bytes& file) {
    auto r = ReaderResources(file);
    if (!r) return std::nullopt;
    return Sorted(*r);
}

// Checks a module the embedding accepted.  Corkami files are deliberately
// odd, so only what must hold for any module is checked: the resources, and
// the entry point and image base.
void CheckAccepted(const std::string& name, const Bytes& before, const Bytes& after, const Bytes& payload) {
    SCOPED_TRACE(name);
    auto old = ReaderSorted(before);
    auto now = ReaderSorted(after);
    ASSERT_TRUE(old) << "embedding accepted a module the reader refuses";
    ASSERT_TRUE(now) << "the reader refuses the rewritten module";
    EXPECT_EQ(*now, ExpectedAfterEmbedding(*old, payload));
    auto fb = ParseFacts(before), fa = ParseFacts(after);
    ASSERT_TRUE(fa) << "the rewritten module has no PE headers the independent view accepts";
    if (fb) {
        EXPECT_EQ(fa->entryPoint, fb->entryPoint);
        EXPECT_EQ(fa->imageBase, fb->imageBase);
    }
    ResourceWalk walk = WalkResources(after, *fa);
    for (auto& p : walk.problems) ADD_FAILURE() << "rewritten resource tree: " << p;
    EXPECT_EQ(Sorted(walk.resources), *now) << "reader and independent walk disagree on the rewritten module";
}

TEST(CorkamiSweep, EmbeddingKeepsOrRefusesEveryFile) {
    if (!fs::is_directory(CorkamiDir())) VORNA_MISSING_DATA() << CorkamiDir() << " is absent";
    auto files = CorkamiFiles();
    ASSERT_GT(files.size(), 200u);
    const Bytes payload = Pattern(1000, 21);
    Watchdog watchdog(std::chrono::seconds(30));
    TempDir dir("vorna-corkami");
    int accepted = 0, refused = 0;
    std::vector<std::string> acceptedNames;
    for (auto& source : files) {
        const auto [name, work, module, before] = CopyToOwnFolder(source, dir.path());
        watchdog.Begin(name);
        fs::path packed = module;
        packed.replace_extension(".vorna");
        WriteAll(packed, payload);
        bool ok = vorna::EmbedPackedData(module.string());
        Bytes after = ReadAll(module);
        EXPECT_EQ(Listing(work).size(), 2u) << name << ": files left beside the module";
        if (ok) {
            ++accepted;
            acceptedNames.push_back(name);
            CheckAccepted(name, before, after, payload);
        } else {
            ++refused;
            EXPECT_EQ(after, before) << name << ": refused, but the module changed";
        }
        fs::remove_all(work);
    }
    std::string list;
    for (auto& n : acceptedNames) list += " " + n;
    std::printf("corkami: %d files embedded, %d refused\nembedded:%s\n", accepted, refused, list.c_str());
    RecordProperty("embedded", accepted);
    RecordProperty("refused", refused);
}

// The real modules are what the tool is for: they must be embedded, and pass
// every structural check.
TEST(RealModules, EmbeddingSucceedsAndKeepsEverything) {
    fs::path real = fs::path(VORNA_TESTDATA_DIR) / "real";
    if (!fs::is_directory(real)) VORNA_MISSING_DATA() << real << " is absent";
    int seen = 0;
    std::vector<fs::path> modules;
    for (auto& e : fs::recursive_directory_iterator(real))
        if (e.is_regular_file() && (e.path().extension() == ".exe" || e.path().extension() == ".dll" ||
                                    e.path().extension() == ".bpl"))
            modules.push_back(e.path());
    std::sort(modules.begin(), modules.end());
    for (auto& source : modules) {
        SCOPED_TRACE(source.string());
        ++seen;
        TempDir dir("vorna-real");
        fs::path module = dir / source.filename().string();
        const Bytes before = ReadAll(source);
        WriteAll(module, before);
        for (size_t size : {size_t(150000), size_t(7)}) {
            Bytes payload = Pattern(size, uint32_t(size));
            fs::path packed = module;
            packed.replace_extension(".vorna");
            WriteAll(packed, payload);
            ASSERT_TRUE(vorna::EmbedPackedData(module.string()));
            Bytes after = ReadAll(module);
            ExpectFaithfulEmbedding(before, after, payload);
        }
    }
    if (!seen) VORNA_MISSING_DATA() << "no modules in " << real;
}

// A MAP file the tool's reader accepts, for a module it knows nothing of.
const char* const kProbeMap =
    "\r\n Start         Length     Name                   Class\r\n"
    " 0001:00000000 00001000H .text                   CODE\r\n"
    " 0002:00000000 00000100H .data                   DATA\r\n"
    "\r\n\r\nDetailed map of segments\r\n\r\n"
    " 0001:00000000 00000100 C=CODE     S=.text    G=(none)   M=Probe    ACBP=A9\r\n"
    " 0002:00000000 00000010 C=DATA     S=.data    G=DGROUP   M=Probe    ACBP=A9\r\n"
    "\r\n\r\n  Address         Publics by Name\r\n\r\n"
    " 0001:00000000       Probe.Start\r\n"
    " 0001:00000020       Probe.Finish\r\n"
    "\r\n\r\n  Address         Publics by Value\r\n\r\n"
    " 0001:00000000       Probe.Start\r\n"
    " 0001:00000020       Probe.Finish\r\n"
    "\r\n\r\nLine numbers for Probe(Probe.pas) segment .text\r\n\r\n"
    "    10 0001:00000000    11 0001:00000008    12 0001:00000020\r\n"
    "\r\n\r\nProgram entry point at 0001:00000000\r\n";

TEST(CorkamiSweep, WholeToolKeepsOrRefusesEveryFile) {
    if (!fs::is_directory(CorkamiDir())) VORNA_MISSING_DATA() << CorkamiDir() << " is absent";
    const char* binDir = std::getenv("VORNA_BIN_DIR");
    fs::path tool = fs::path(binDir ? binDir : VORNA_BINARY_DIR "/bin") / "vornapack";
    if (!fs::exists(tool)) VORNA_MISSING_DATA() << tool << " has not been built";
    TempDir dir("vorna-corkami-tool");
    int embedded = 0, refused = 0;
    // Under the sanitizers each start of the tool costs about half a second;
    // the embedding itself has already met every file in-process above, and
    // the rest of the run is the same for every file, so every eighth will do.
    const size_t stride = kSanitized ? 8 : 1;
    auto all = CorkamiFiles();
    std::vector<fs::path> files;
    for (size_t i = 0; i < all.size(); i += stride) files.push_back(all[i]);
    for (auto& source : files) {
        const auto [name, work, module, before] = CopyToOwnFolder(source, dir.path());
        SCOPED_TRACE(name);
        fs::path map = module;
        map.replace_extension(".map");
        WriteAll(map, Bytes(kProbeMap, kProbeMap + std::strlen(kProbeMap)));
        // The MAP file must not be older than the module.
        timespec times[2] = {{time(nullptr), 0}, {time(nullptr), 0}};
        utimensat(AT_FDCWD, map.c_str(), times, 0);

        RunResult r = RunProgram({tool.string(), module.string()}, dir / "out.txt", dir / "err.txt",
                                 std::chrono::seconds(30));
        std::string out = ReadText(dir / "out.txt"), err = ReadText(dir / "err.txt");
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timedOut) << "the tool hangs";
        ASSERT_EQ(r.signal, 0) << "the tool crashed\n" << err;
        Bytes after = ReadAll(module);
        if (r.exitCode == 0) {
            ++embedded;
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "");
            auto old = ReaderSorted(before);
            auto now = ReaderSorted(after);
            ASSERT_TRUE(old && now);
            // The payload is the tool's packed data: check the rest, and that
            // exactly one "VORNA" entry holds something.
            std::vector<Resource> rest;
            int vorna = 0;
            for (auto& res : *now) {
                if (IsVornaNeutral(res)) {
                    ++vorna;
                    EXPECT_FALSE(res.data.empty());
                } else {
                    rest.push_back(res);
                }
            }
            EXPECT_EQ(vorna, 1);
            std::vector<Resource> oldRest;
            for (auto& res : *old)
                if (!IsVornaNeutral(res)) oldRest.push_back(res);
            EXPECT_EQ(rest, oldRest);
            std::vector<std::string> expected = {map.filename().string(), module.filename().string()};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(Listing(work), expected) << "transient files left";
        } else {
            ++refused;
            EXPECT_EQ(r.exitCode, 1) << err;
            EXPECT_NE(err.find(kEmbeddingMessage), std::string::npos) << "refused for another reason:\n"
                                                                      << err;
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            EXPECT_EQ(after, before) << "refused, but the module changed";
        }
        fs::remove_all(work);
        if (HasFatalFailure()) return;
    }
    std::printf("corkami through vornapack: %d embedded, %d refused\n", embedded, refused);
}

}  // namespace
}  // namespace vorna::fixtures
