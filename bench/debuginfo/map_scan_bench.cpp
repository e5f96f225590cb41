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

#include <algorithm>
#include <filesystem>
#include <string>

#include "bench/debuginfo/MapBench.h"
#include "debuginfo/MapScanner.h"

namespace {

using vorna::bench::EntriesOf;
using vorna::bench::MapFileOf;
using vorna::bench::PeakRssMB;
using vorna::bench::ResetPeakRss;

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
        entries = EntriesOf(scanner);
        benchmark::DoNotOptimize(scanner.LineTable().data());
        state.PauseTiming();
        peak = std::max(peak, PeakRssMB());
        (void)before;
        state.ResumeTiming();
    }
    vorna::bench::ReportMapCounters(state, size, entries, peak);
}

}  // namespace

BENCHMARK(BM_MapScan)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
