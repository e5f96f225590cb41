// Cost of the packed container around the UCL library.
//
// BareUcl runs ucl_nrv2e_99_compress alone, into an output buffer allocated
// once outside the timed loop; CompressStringUcl runs the whole container
// writer (work buffer, stored-form decision, tag, scramble) on the same bytes
// with format cfUCL (level 3) and the tool's scramble base.  Their ratio is
// what the container adds to the library call.  Data sets:
//   jdbg   the debug data of the largest real MAP file in the shared test data
//          (generated once at start-up), when present
//   text   4 MiB of generated MAP-like text
//   random 4 MiB of incompressible bytes (the container then stores "RAW")
// Also measured: the container reader on the UCL container, and the RW1 path.
#include <benchmark/benchmark.h>
#include <ucl/ucl.h>

#include <filesystem>
#include <random>
#include <string>

#include "debuginfo/BinDebugGenerator.h"
#include "i-libs/Libraries/UCompressor.h"
#include "i-libs/Libraries/UclCompress.h"

namespace {

using vorna::ByteString;

ByteString MapLikeText(std::size_t n) {
    static const char* const words[] = {
        "procedure ",      "TForm1.",   "FormCreate",        "(Sender);\r\n",   "begin ", "end;\r\n",
        " 0001:0004A3F0 ", "Unit1.pas", "Line numbers for ", "System.SysUtils", " 1234 ", "\r\n"};
    std::mt19937 rng(7);
    ByteString data;
    data.reserve(n);
    while (data.size() < n)
        for (const char* w = words[rng() % 12]; *w && data.size() < n; ++w)
            data.push_back(static_cast<std::uint8_t>(*w));
    return data;
}

ByteString RandomBytes(std::size_t n) {
    std::mt19937 rng(9);
    ByteString data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    return data;
}

ByteString LargestRealJdbg() {
    const std::filesystem::path root = std::filesystem::path(VORNA_TESTDATA_DIR) / "real";
    std::filesystem::path best;
    std::uintmax_t bestSize = 0;
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return {};
    for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec))
        if (e.path().extension() == ".map" && e.file_size() > bestSize) {
            bestSize = e.file_size();
            best = e.path();
        }
    if (best.empty()) return {};
    vorna::TBinDebugGenerator generator(best.string(), 0x400000);
    return generator.OutputData();
}

const ByteString& DataSet(int which) {
    static const ByteString jdbg = LargestRealJdbg();
    static const ByteString text = MapLikeText(4 << 20);
    static const ByteString random = RandomBytes(4 << 20);
    switch (which) {
        case 0:
            return jdbg;
        case 1:
            return text;
        default:
            return random;
    }
}

const char* DataName(int which) { return which == 0 ? "jdbg" : which == 1 ? "text" : "random"; }

bool Prepare(benchmark::State& state, const ByteString& data) {
    state.SetLabel(DataName(static_cast<int>(state.range(0))) + std::string(" ") +
                   std::to_string(data.size()) + " bytes");
    if (data.empty()) {
        state.SkipWithError("no real MAP file in the shared test data");
        return false;
    }
    return true;
}

void BareUcl(benchmark::State& state) {
    const ByteString& data = DataSet(static_cast<int>(state.range(0)));
    if (!Prepare(state, data)) return;
    ucl_init();
    ByteString out(2 * data.size() + 4096);
    for (auto _ : state) {
        ucl_uint outLength = static_cast<ucl_uint>(out.size());
        const int r = ucl_nrv2e_99_compress(data.data(), static_cast<ucl_uint>(data.size()), out.data(),
                                            &outLength, nullptr, 3, nullptr, nullptr);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The whole container writer in one format; "packed" is the container's size.
void CompressStringIn(benchmark::State& state, vorna::TCompressionFormat format) {
    const ByteString& data = DataSet(static_cast<int>(state.range(0)));
    if (!Prepare(state, data)) return;
    std::size_t packed = 0;
    for (auto _ : state) {
        ByteString c = vorna::CompressString(data, vorna::VornaScrambleBase, format);
        packed = c.size();
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["packed"] = static_cast<double>(packed);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void CompressStringUcl(benchmark::State& state) { CompressStringIn(state, vorna::cfUCL); }
void CompressStringRw1(benchmark::State& state) { CompressStringIn(state, vorna::cfLZRW1); }

void DecompressContainer(benchmark::State& state, vorna::TCompressionFormat format) {
    const ByteString& data = DataSet(static_cast<int>(state.range(0)));
    if (!Prepare(state, data)) return;
    const ByteString c = vorna::CompressString(data, vorna::VornaScrambleBase, format);
    for (auto _ : state) {
        ByteString out = vorna::DecompressContainer(c, vorna::VornaScrambleBase);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BareUcl)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(CompressStringUcl)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(CompressStringRw1)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecompressContainer, ucl, vorna::cfUCL)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecompressContainer, rw1, vorna::cfLZRW1)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
