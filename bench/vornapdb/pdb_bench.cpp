// The PDB of a large generated MAP file against its MAP-to-JDBG conversion,
// in the same run: time and peak memory of each (the target: the PDB in at
// most twice the conversion's time and peak memory).
//
//   build-bench/bin/pdb_bench                       # a 50 MB MAP file
//   VORNA_BENCH_MAP_MB=211 build-bench/bin/pdb_bench
//
// The PDB goes the way vornapdb takes it from a MAP file: the conversion,
// the tables read back, the publics, the PDB content for a module whose code
// section holds every address, the streams, and the whole file handed to a
// sink that only counts (the disk is not what is measured).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/debuginfo/MapBench.h"
#include "debuginfo/BinDebugGenerator.h"
#include "moduledata/DebugTables.h"
#include "pdb/PdbWriter.h"
#include "platform/CodePage.h"
#include "platform/MemoryHints.h"
#include "vornapdb/PdbContentBuilder.h"

namespace vorna::bench {
namespace {

std::size_t MapBytes() {
    const char* mb = std::getenv("VORNA_BENCH_MAP_MB");
    return static_cast<std::size_t>((mb ? std::atof(mb) : 50.0) * 1e6);
}

// A module whose sections hold what a generated MAP file names.
PeImage BenchModule() {
    PeImage image;
    image.machine = 0x14C;
    image.imageBase = 0x400000;
    auto add = [&](const char* name, std::uint32_t rva, std::uint32_t size, std::uint32_t flags) {
        PeSection s;
        std::copy(name, name + std::char_traits<char>::length(name), s.name);
        s.virtualAddress = rva;
        s.virtualSize = size;
        s.sizeOfRawData = size;
        s.characteristics = flags;
        image.sections.push_back(s);
    };
    add(".text", 0x1000, 0x7FFFE000u, kScnCntCode | kScnMemExecute | kScnMemRead);
    return image;
}

void BM_MapToJdbg(benchmark::State& state) {
    const std::string map = MapFileOf(MapBytes());
    std::size_t size = 0;
    ResetPeakRss();
    for (auto _ : state) {
        TBinDebugGenerator generator(map, 0);
        generator.StampChecksum();
        size = generator.OutputData().size();
        benchmark::DoNotOptimize(size);
    }
    state.counters["jdbg_MB"] = double(size) / 1e6;
    state.counters["peak_rss_MB"] = PeakRssMB();
}

void BM_MapToPdb(benchmark::State& state) {
    ReuseFreedMemory();  // as vornapdb does
    const std::string map = MapFileOf(MapBytes());
    const PeImage module = BenchModule();
    std::uint64_t size = 0;
    PdbContentFacts facts;
    ResetPeakRss();
    for (auto _ : state) {
        MapPublics publics;
        DebugTables tables;
        {
            TBinDebugGenerator generator(map, 0);
            generator.StampChecksum();
            tables = ReadDebugTables(generator.OutputData());
            publics = MapPublicsOf(generator);
        }
        const PdbContent content = BuildPdbContent(tables, module, &publics, &facts);
        const PdbFile pdb(content);
        size = 0;
        pdb.Write([&](std::span<const std::uint8_t> piece) { size += piece.size(); });
        benchmark::DoNotOptimize(size);
    }
    state.counters["pdb_MB"] = double(size) / 1e6;
    state.counters["units"] = double(facts.modules);
    state.counters["procedures"] = double(facts.procedures);
    state.counters["lines"] = double(facts.lines);
    state.counters["publics"] = double(facts.publics);
    state.counters["peak_rss_MB"] = PeakRssMB();
}

// The conversion first, so its peak is not the PDB's.
BENCHMARK(BM_MapToJdbg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MapToPdb)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vorna::bench

BENCHMARK_MAIN();
