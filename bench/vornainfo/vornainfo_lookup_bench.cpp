// 100,000 address lookups through vornainfo's module reader on the debug data of
// a large generated MAP file, with and without the reader's table cache, and
// the one-time cost of unpacking and checking the embedded data.
//
//   vornainfo_lookup_bench [--benchmark_filter=...] ; environment
//   VORNA_BENCH_MAP_MB (default 8) sets the size of the generated MAP text.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "debuginfo/BinDebugGenerator.h"
#include "vornainfo/DebugDataFacts.h"
#include "tests/support/LargeMapText.h"
#include "vornainfo/ModuleInfo.h"
#include "i-libs/Libraries/UCompressor.h"
#include "moduledata/VornaContainer.h"

using namespace vorna;

namespace {

struct LargeData {
    ByteString debugData;
    ByteString container;
    LargeMapTextStats map;
    DebugDataFacts facts;
    std::uint32_t lastCodeAddress = 0;
};

const LargeData& Data() {
    static const LargeData data = [] {
        LargeData d;
        std::size_t mb = 8;
        if (const char* env = std::getenv("VORNA_BENCH_MAP_MB")) mb = std::strtoul(env, nullptr, 10);
        namespace fs = std::filesystem;
        fs::path dir = fs::temp_directory_path() / ("vornainfo-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::string map = (dir / "Large.map").string();
        d.map = WriteLargeMapFile(map, 20240601, mb << 20);
        if (!MapFileToDebugFile(map)) std::abort();
        std::ifstream in(dir / "Large.jdbg", std::ios::binary);
        d.debugData.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        fs::remove_all(dir);
        d.container = CompressString(d.debugData, VornaScrambleBase, cfUCL);
        d.facts = ExamineDebugData(d.debugData);
        // The highest procedure address: lookups are spread up to it.
        std::size_t pos = ReadDebugHeader(d.debugData)->ProcsStart;
        std::uint32_t addr = 0, value = 0, first = 0, second = 0;
        while (DecodeValue(d.debugData, pos, value) && value != kDebugEndMarker) {
            addr += value;
            DecodeValue(d.debugData, pos, first);
            DecodeValue(d.debugData, pos, second);
            d.lastCodeAddress = std::max(d.lastCodeAddress, addr);
        }
        return d;
    }();
    return data;
}

std::vector<std::uint32_t> Addresses(std::size_t count, std::uint32_t limit) {
    std::mt19937 random(42);
    std::uniform_int_distribution<std::uint32_t> pick(0, limit);
    std::vector<std::uint32_t> out(count);
    for (auto& a : out) a = pick(random);
    return out;
}

void SetCounters(benchmark::State& state, const LargeData& d) {
    state.counters["map_MB"] = static_cast<double>(d.map.Bytes) / (1 << 20);
    state.counters["data_KB"] = static_cast<double>(d.debugData.size()) / 1024;
    state.counters["units"] = static_cast<double>(d.facts.units.entries);
    state.counters["procs"] = static_cast<double>(d.facts.procedures.entries);
    state.counters["lines"] = static_cast<double>(d.facts.lines.entries);
}

// `count` lookups per iteration (the module reader is made once, outside the
// timing, its caches built by a first lookup).
void BM_Lookups(benchmark::State& state, bool cache) {
    const LargeData& d = Data();
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    auto inspector = ModuleInfo::FromDebugData(d.debugData, cache);
    inspector->LookUpRelative(0);
    std::vector<std::uint32_t> addresses = Addresses(count, d.lastCodeAddress);
    std::size_t found = 0;
    for (auto _ : state) {
        for (std::uint32_t a : addresses) {
            AddressAnswer answer = inspector->LookUpRelative(a);
            found += answer.line != 0;
            benchmark::DoNotOptimize(answer);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["with_line_%"] =
        100.0 * static_cast<double>(found) / static_cast<double>(state.iterations() * count);
    SetCounters(state, d);
}

void BM_LookupsCached(benchmark::State& state) { BM_Lookups(state, true); }
void BM_LookupsWalking(benchmark::State& state) { BM_Lookups(state, false); }

// Unpacking the embedded container and checking the data, as vornainfo does
// once per run.
void BM_UnpackAndCheck(benchmark::State& state) {
    const LargeData& d = Data();
    for (auto _ : state) {
        ContainerRead read = ReadVornaContainer(d.container);
        DebugDataFacts facts = ExamineDebugData(read.data);
        benchmark::DoNotOptimize(facts);
    }
    state.counters["container_KB"] = static_cast<double>(d.container.size()) / 1024;
    SetCounters(state, d);
}

}  // namespace

BENCHMARK(BM_LookupsCached)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupsWalking)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackAndCheck)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
