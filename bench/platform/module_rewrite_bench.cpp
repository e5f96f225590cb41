// Rewriting a 50 MB module with the "VORNA" resource, against copying the
// same file with cp (the floor for any rewrite that writes a new file).
//
// Two module shapes, both grown from the 32-bit mingw-w64 fixture pe32-app.exe
// (built with the tree, see tests/fixtures):
//   big_resources  the 50 MB are one raw-data resource: the whole resource
//                  section is laid out again;
//   big_overlay    the 50 MB are appended data after the sections (and the
//                  symbol table): the resources are small, the tail is copied.
// cp alone is the floor for writing the bytes; cp followed by fsync is the
// floor for a rewrite that makes its file durable before the rename, as the
// embedding does.  Each embedding writes a 200 KB payload, the size of the packed debug data
// of a large program.  The page cache is warm for both the copy and the
// rewrite.  Peak memory is measured once per shape in a child process
// (ru_maxrss) and reported with its ratio to the module size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "tests/platform/pe/FixtureSupport.h"
#include "tool/ResourceEmbedding.h"
#include "platform/pe/ResourceUpdate.h"

namespace {

using namespace vorna::fixtures;

constexpr size_t kModuleSize = 50u << 20;
constexpr size_t kPayloadSize = 200u << 10;

struct Shape {
    const char* name;
    bool inResources;
};
const Shape kShapes[] = {{"big_resources", true}, {"big_overlay", false}};

// Makes the 50 MB module of a shape once; empty path when the fixture is missing.
fs::path ModuleFor(const Shape& shape, const TempDir& dir) {
    fs::path fixture = fs::path(VORNA_PE_FIXTURE_DIR) / "pe32-app.exe";
    if (!fs::exists(fixture)) return {};
    fs::path module = dir / (std::string(shape.name) + ".exe");
    Bytes base = ReadAll(fixture);
    if (shape.inResources) {
        WriteAll(module, base);
        size_t room = kModuleSize - std::min(kModuleSize - 1, base.size());
        auto* update = vorna::BeginUpdateResource(module.string(), false);
        if (!update) return {};
        vorna::UpdateResource(update, vorna::ResourceId::Number(vorna::RT_RCDATA),
                              vorna::ResourceId::Text(u"BULK"), 1033, Pattern(room, 99));
        if (!vorna::EndUpdateResource(update, false)) return {};
    } else {
        Bytes tail = Pattern(kModuleSize - std::min(kModuleSize - 1, base.size()), 98);
        base.insert(base.end(), tail.begin(), tail.end());
        WriteAll(module, base);
    }
    return module;
}

class ModuleCache {
public:
    static ModuleCache& Get() {
        static ModuleCache cache;
        return cache;
    }
    fs::path Module(int shape) {
        if (modules_[shape].empty()) modules_[shape] = ModuleFor(kShapes[shape], dir_);
        return modules_[shape];
    }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_{"vorna-bench-modules"};
    fs::path modules_[2];
};

void CopyInto(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The module of the benchmark's shape; empty, and the run skipped, when the
// fixture is missing.
fs::path ShapeModule(benchmark::State& state) {
    fs::path module = ModuleCache::Get().Module(int(state.range(0)));
    if (module.empty()) state.SkipWithError("pe32-app.exe fixture missing (mingw-w64 i686 toolchain)");
    return module;
}

// The module's bytes once per iteration, and the shape's name.
void ReportModuleBytes(benchmark::State& state, const fs::path& module) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(module)));
    state.SetLabel(kShapes[state.range(0)].name);
}

// The module copied with cp; with `durable`, fsync of the copy follows: the
// floor for a rewrite that, like the embedding, makes its new file durable
// before renaming it over the module.
void CopyWithCp(benchmark::State& state, bool durable) {
    fs::path module = ShapeModule(state);
    if (module.empty()) return;
    TempDir work("vorna-bench-cp");
    fs::path copy = work / "copy.exe";
    for (auto _ : state) {
        RunResult r = RunProgram({"/bin/cp", module.string(), copy.string()}, work / "out", work / "err",
                                 std::chrono::seconds(120));
        if (r.exitCode != 0) return state.SkipWithError("cp failed");
        if (durable) {
            int fd = open(copy.c_str(), O_RDONLY);
            fsync(fd);
            close(fd);
        }
    }
    ReportModuleBytes(state, module);
}

void BM_CopyWithCp(benchmark::State& state) { CopyWithCp(state, false); }
void BM_CopyWithCpAndFsync(benchmark::State& state) { CopyWithCp(state, true); }

void BM_EmbedPackedData(benchmark::State& state) {
    fs::path module = ShapeModule(state);
    if (module.empty()) return;
    TempDir work("vorna-bench-embed");
    fs::path target = work / "target.exe";
    WriteAll(work / "target.vorna", Pattern(kPayloadSize, 7));
    for (auto _ : state) {
        state.PauseTiming();
        CopyInto(module, target);
        state.ResumeTiming();
        if (!vorna::EmbedPackedData(target.string())) return state.SkipWithError("EmbedPackedData failed");
    }
    ReportModuleBytes(state, module);

    // Peak memory of one embedding, in a child so the figure is its own.
    CopyInto(module, target);
    pid_t pid = fork();
    if (pid == 0) _exit(vorna::EmbedPackedData(target.string()) ? 0 : 1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double peakMb = double(usage.ru_maxrss) / 1024.0;
    state.counters["peak_rss_MB"] = peakMb;
    state.counters["peak_over_module"] = peakMb * 1024.0 * 1024.0 / double(fs::file_size(module));
}

BENCHMARK(BM_CopyWithCp)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyWithCpAndFsync)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbedPackedData)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
