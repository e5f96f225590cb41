/*
 * Caches generated MAP input on disk and gathers the figures the benchmarks report. Callers reset
 * the process-wide memory peak before the measured work and read it afterwards. The peak lives in
 * the kernel, so nothing is held here between calls.
 */
#include "bench/debuginfo/MapBench.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/LargeMapText.h"

namespace vorna::bench {

std::string MapFileOf(std::size_t bytes) {
    const char* dir = std::getenv("VORNA_BENCH_DIR");
    const std::filesystem::path folder = dir ? dir : std::filesystem::temp_directory_path();
    const auto path = folder / ("vorna-bench-" + std::to_string(bytes >> 20) + "mb-seed7.map");
    std::error_code ec;
    // The generator may fall a little short: for 10 MiB, 9437184 bytes or more are reused.
    if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) < bytes * 9 / 10)
        WriteLargeMapFile(path.string(), 7, bytes);
    return path.string();
}

// The temporary stream flushes as it is destroyed, so the reset is done on return.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakRssMB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        // Drops the line's remainder so the next read starts at a field name.
        std::getline(status, key);
    }
    return 0;
}

std::size_t EntriesOf(const TMapScanner& s) {
    return s.ClassTable().size() + s.UnitTable().size() + s.PublicTable().size() + s.LineTable().size() +
           s.SourceTable().size();
}

void ReportMapCounters(benchmark::State& state, std::uintmax_t mapSize, std::size_t entries, double peak) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mapSize));
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["peak_rss_MB"] = peak;
    // 10 MiB with 262144 entries gives 10 + 10 + 64 = 84.
    state.counters["budget_MB"] = (double(mapSize) + 40.0 * double(entries)) / 1048576.0 + 64.0;
}

}  // namespace vorna::bench
