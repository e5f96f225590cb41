// Throughput and memory of reading a MAP file into the scanner's tables:
// mapping, the walk, table building and sorting (no debug data is written).
//
// The MAP files are generated once into the temporary directory
// (VORNA_BENCH_DIR overrides it) and reused.  Counters:
//   bytes_per_second  MAP text per second of CPU time (the machine is shared:
//                     wall time says more about the neighbours than about us)
//   entries           entries of all tables
//   peak_rss_MB       peak resident memory of one construction (the peak is
//                     reset before it through /proc/self/clear_refs)
//   budget_MB         MAP size + 40 bytes per table entry + 64 MB
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/debuginfo/LargeMapText.h"
#include "debuginfo/MapScanner.h"

namespace {

std::string MapFileOf(std::size_t bytes) {
    const char* dir = std::getenv("VORNA_BENCH_DIR");
    const std::filesystem::path folder = dir ? dir : std::filesystem::temp_directory_path();
    const auto path = folder / ("vorna-bench-" + std::to_string(bytes >> 20) + "mb-seed7.map");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) < bytes * 9 / 10)
        vorna::WriteLargeMapFile(path.string(), 7, bytes);
    return path.string();
}

void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double PeakRssMB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        std::getline(status, key);
    }
    return 0;
}

void BM_MapScan(benchmark::State& state) {
    const auto target = static_cast<std::size_t>(state.range(0)) << 20;
    const std::string path = MapFileOf(target);
    const auto size = std::filesystem::file_size(path);
    std::size_t entries = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeakRss();
        const double before = PeakRssMB();
        state.ResumeTiming();
        vorna::TMapScanner scanner(path, 0);
        entries = scanner.ClassTable().size() + scanner.UnitTable().size() +
                  scanner.PublicTable().size() + scanner.LineTable().size() +
                  scanner.SourceTable().size();
        benchmark::DoNotOptimize(scanner.LineTable().data());
        state.PauseTiming();
        peak = std::max(peak, PeakRssMB());
        (void)before;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MB"] = peak;
    state.counters["budget_MB"] = (double(size) + 40.0 * double(entries)) / 1048576.0 + 64.0;
}

}  // namespace

BENCHMARK(BM_MapScan)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
