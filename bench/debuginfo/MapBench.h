// What the MAP benchmarks share: the generated MAP files they read, the
// process's peak memory, and the counters they report.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "debuginfo/MapScanner.h"

namespace vorna::bench {

// A generated MAP file of about `bytes` bytes (seed 7) in the temporary
// directory (VORNA_BENCH_DIR overrides it), written on first use and reused.
std::string MapFileOf(std::size_t bytes);

// Resets the peak resident memory through /proc/self/clear_refs.
void ResetPeakRss();
// The peak resident memory (VmHWM) in MB; 0 when it cannot be read.
double PeakRssMB();

// Entries of all scanner tables.
std::size_t EntriesOf(const TMapScanner& s);

// MAP bytes per second of CPU time, "entries", "peak_rss_MB" and
// "budget_MB" (MAP size + 40 bytes per table entry + 64 MB).
void ReportMapCounters(benchmark::State& state, std::uintmax_t mapSize, std::size_t entries, double peak);

}  // namespace vorna::bench
