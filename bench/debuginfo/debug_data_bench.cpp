// Throughput and memory of the whole conversion of a MAP file into stamped
// debug data: mapping, the walk, tables, sorting, names, encoding, checksum
// (BM_MapToDebugData), and the same with the .jdbg file written
// (BM_MapFileToDebugFile).  The reader's cached lookups are measured on the
// result (BM_ReaderLookups).
//
// The MAP files are generated once into the temporary directory
// (VORNA_BENCH_DIR overrides it) and reused.  Counters:
//   bytes_per_second  MAP text per second of CPU time (the machine these run on
//                     is shared, so wall time says little)
//   entries           entries of all scanner tables
//   data_MB           size of the debug data
//   peak_rss_MB       peak resident memory during one conversion (the peak is
//                     reset before it through /proc/self/clear_refs)
//   budget_MB         MAP size + 40 bytes per table entry + 64 MB
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "debuginfo/BinDebugGenerator.h"
#include "debuginfo/BinDebugScanner.h"
#include "bench/debuginfo/MapBench.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace {

using vorna::bench::EntriesOf;
using vorna::bench::MapFileOf;
using vorna::bench::PeakRssMB;
using vorna::bench::ResetPeakRss;

void Report(benchmark::State& state, std::uintmax_t mapSize, std::size_t entries, std::size_t dataSize,
            double peak) {
    vorna::bench::ReportMapCounters(state, mapSize, entries, peak);
    state.counters["data_MB"] = static_cast<double>(dataSize) / 1048576.0;
}

void BM_MapToDebugData(benchmark::State& state) {
    const std::string path = MapFileOf(static_cast<std::size_t>(state.range(0)) << 20);
    const auto size = std::filesystem::file_size(path);
    std::size_t entries = 0, dataSize = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeakRss();
        state.ResumeTiming();
        vorna::TBinDebugGenerator generator(path, 0);
        if (!generator.StampChecksum()) state.SkipWithError("no data");
        benchmark::DoNotOptimize(generator.OutputData().data());
        state.PauseTiming();
        peak = std::max(peak, PeakRssMB());
        entries = EntriesOf(generator);
        dataSize = generator.OutputData().size();
        state.ResumeTiming();
    }
    Report(state, size, entries, dataSize, peak);
}

void BM_MapFileToDebugFile(benchmark::State& state) {
    const std::string path = MapFileOf(static_cast<std::size_t>(state.range(0)) << 20);
    const auto size = std::filesystem::file_size(path);
    std::int32_t lineErrors = 0, mapSize = 0, dataSize = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeakRss();
        state.ResumeTiming();
        if (!vorna::MapFileToDebugFile(path, lineErrors, mapSize, dataSize)) state.SkipWithError("no data");
        state.PauseTiming();
        peak = std::max(peak, PeakRssMB());
        state.ResumeTiming();
    }
    std::filesystem::remove(vorna::ChangeFileExt(path, ".jdbg"));
    Report(state, size, 0, static_cast<std::size_t>(dataSize), peak);
    state.counters.erase("entries");
    state.counters.erase("budget_MB");
}

void BM_ReaderLookups(benchmark::State& state) {
    const std::string path = MapFileOf(10u << 20);
    vorna::TBinDebugGenerator generator(path, 0);
    generator.StampChecksum();
    const vorna::ByteString& data = generator.OutputData();
    vorna::TBinDebugScanner reader(data, true);
    const auto& lines = generator.LineTable();
    std::mt19937 rng(3);
    std::uint32_t offset = 0;
    for (auto _ : state) {
        const std::uint32_t a = lines[rng() % lines.size()].RelAddr + (rng() & 15);
        benchmark::DoNotOptimize(reader.FindLineNumber(a, offset));
        benchmark::DoNotOptimize(reader.FindProcName(a, offset));
    }
}

}  // namespace

BENCHMARK(BM_MapToDebugData)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFileToDebugFile)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderLookups)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
