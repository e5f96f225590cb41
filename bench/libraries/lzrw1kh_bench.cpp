// Throughput of the LZRW1-KH codec and of the RW1 block stream built on it.
//
// Data sets (4 MiB each unless the file is smaller):
//   text   generated English-like prose with identifiers and numbers
//   map    a real linker MAP file from the shared test data, when present
//   random incompressible bytes (every block stored)
//   zeros  one long run
// Codec figures cut the data into 32768-byte blocks, as the block stream does;
// stream figures run CompressStream / DeCompressStream over the whole data set
// between the in-memory streams the packed container uses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "i-libs/Libraries/RW1Stream.h"
#include "i-libs/Libraries/UStreams.h"
#include "i-libs/Libraries/lzrw1kh.h"

namespace {

using vorna::ByteString;

constexpr std::size_t kDataSize = 4 << 20;

ByteString GenerateText(std::size_t n) {
    static const char* const words[] = {
        "the",       "of",       "and",         "to",        "in",          "is",     "that",   "for",
        "it",        "as",       "was",         "with",      "be",          "by",     "on",     "not",
        "he",        "this",     "are",         "or",        "his",         "from",   "at",     "which",
        "but",       "have",     "an",          "had",       "they",        "you",    "were",   "their",
        "one",       "all",      "we",          "can",       "her",         "has",    "there",  "been",
        "if",        "more",     "when",        "will",      "would",       "who",    "so",     "no",
        "procedure", "function", "address",     "segment",   "compression", "stream", "block",  "module",
        "resource",  "window",   "application", "exception", "memory",      "result", "string", "integer",
        "number",    "value",    "table",       "entry",     "position",    "length", "offset", "header",
        "section",   "program"};
    std::mt19937 rng(12345);
    ByteString out;
    out.reserve(n + 64);
    bool capital = true;
    while (out.size() < n) {
        std::string w = words[rng() % std::size(words)];
        if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        capital = false;
        out.insert(out.end(), w.begin(), w.end());
        const auto r = rng() % 40;
        if (r < 3) {
            out.push_back('.');
            capital = true;
            if (r == 0) out.push_back('\n');
        } else if (r < 6) {
            out.push_back(',');
        } else if (r == 6) {
            const std::string num = std::to_string(rng() % 65536);
            out.push_back(' ');
            out.insert(out.end(), num.begin(), num.end());
        }
        out.push_back(' ');
    }
    out.resize(n);
    return out;
}

ByteString LoadMap() {
#ifdef VORNA_TESTDATA_DIR
    std::ifstream f(std::string(VORNA_TESTDATA_DIR) + "/real/bravesoftdz-getoddsdata/cefclient.map",
                    std::ios::binary);
    if (f) {
        ByteString data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (data.size() > kDataSize) data.resize(kDataSize);
        return data;
    }
#endif
    return {};
}

const ByteString& DataSet(int which) {
    static const ByteString text = GenerateText(kDataSize);
    static const ByteString map = LoadMap();
    static const ByteString random = [] {
        std::mt19937 rng(99);
        ByteString r(kDataSize);
        for (auto& b : r) b = static_cast<std::uint8_t>(rng());
        return r;
    }();
    static const ByteString zeros(kDataSize, 0);
    switch (which) {
        case 0:
            return text;
        case 1:
            return map;
        case 2:
            return random;
        default:
            return zeros;
    }
}

const char* const kNames[] = {"text", "map", "random", "zeros"};

// Runs body(data) on the data set of the benchmark's argument and counts its
// bytes once per iteration; skips the run when the data set is missing.
template <class Body>
void OnDataSet(benchmark::State& state, Body body) {
    const ByteString& data = DataSet(static_cast<int>(state.range(0)));
    if (data.empty()) {
        state.SkipWithError("data set not available (shared test data missing)");
        return;
    }
    state.SetLabel(kNames[state.range(0)]);
    body(data);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Blocks of the data set, compressed once.
struct Blocks {
    std::vector<ByteString> blocks;
    std::size_t packedBytes = 0;
};

Blocks CompressAll(const ByteString& data) {
    Blocks b;
    ByteString out(vorna::Lzrw1MaxBlockSize + vorna::Lzrw1DestSlack);
    for (std::size_t at = 0; at < data.size(); at += vorna::Lzrw1MaxBlockSize) {
        const auto n =
            static_cast<std::int32_t>(std::min<std::size_t>(vorna::Lzrw1MaxBlockSize, data.size() - at));
        const auto c = vorna::Lzrw1Compress(data.data() + at, out.data(), n);
        b.blocks.emplace_back(out.begin(), out.begin() + c);
        b.packedBytes += static_cast<std::size_t>(c);
    }
    return b;
}

void BM_Lzrw1Compress(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        ByteString out(vorna::Lzrw1MaxBlockSize + vorna::Lzrw1DestSlack);
        std::size_t packed = 0;
        for (auto _ : state) {
            packed = 0;
            for (std::size_t at = 0; at < data.size(); at += vorna::Lzrw1MaxBlockSize) {
                const auto n = static_cast<std::int32_t>(
                    std::min<std::size_t>(vorna::Lzrw1MaxBlockSize, data.size() - at));
                packed += static_cast<std::size_t>(vorna::Lzrw1Compress(data.data() + at, out.data(), n));
            }
            benchmark::DoNotOptimize(out.data());
        }
        state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(data.size());
    });
}

void BM_Lzrw1Decompress(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        const Blocks b = CompressAll(data);
        ByteString out(vorna::Lzrw1MaxBlockSize);
        for (auto _ : state) {
            for (const auto& block : b.blocks) {
                const auto n =
                    vorna::Lzrw1Decompress(block.data(), out.data(), static_cast<std::int32_t>(block.size()));
                benchmark::DoNotOptimize(n);
            }
            benchmark::ClobberMemory();
        }
    });
}

// The codec producing the whole data set: every block decoded to its own place
// in one output of the data's size, as any user of the decoded bytes needs.
// Compared with BM_Lzrw1Decompress (one hot 32 KiB buffer reused), this adds
// the cost of writing the decoded megabytes to memory, which the stream pays too.
void BM_Lzrw1DecompressWhole(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        const Blocks b = CompressAll(data);
        ByteString out(data.size());
        for (auto _ : state) {
            std::uint8_t* at = out.data();
            for (const auto& block : b.blocks) {
                const auto n =
                    vorna::Lzrw1Decompress(block.data(), at, static_cast<std::int32_t>(block.size()),
                                           static_cast<std::int32_t>(std::min<std::size_t>(
                                               vorna::Lzrw1MaxBlockSize, out.data() + out.size() - at)));
                at += n;
            }
            benchmark::DoNotOptimize(at);
            benchmark::ClobberMemory();
        }
    });
}

// The stream benchmarks reuse one target across iterations (rewound to 0), so
// they time the stream code rather than the kernel handing out fresh pages for
// a new multi-megabyte target each time; the FreshTarget variants show that
// cost as well.
void BM_RW1CompressStream(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        // The target grows as the packed container's does: blocks of a quarter of the input.
        const auto blockSize = std::max<std::int32_t>(static_cast<std::int32_t>(data.size() / 4), 16384);
        vorna::TBlockStringStream target({}, blockSize);
        for (auto _ : state) {
            vorna::TReadOnlyStream source(data.data(), static_cast<std::int32_t>(data.size()));
            target.Seek(0, vorna::soBeginning);
            vorna::CompressStream(&source, &target);
            benchmark::DoNotOptimize(target.Position());
        }
    });
}

void BM_RW1CompressStreamFreshTarget(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        const auto blockSize = std::max<std::int32_t>(static_cast<std::int32_t>(data.size() / 4), 16384);
        for (auto _ : state) {
            vorna::TReadOnlyStream source(data.data(), static_cast<std::int32_t>(data.size()));
            vorna::TBlockStringStream target({}, blockSize);
            vorna::CompressStream(&source, &target);
            benchmark::DoNotOptimize(target.GetSize());
        }
    });
}

ByteString PackedStream(const ByteString& data) {
    vorna::TReadOnlyStream packSource(data.data(), static_cast<std::int32_t>(data.size()));
    vorna::TBlockStringStream packed;
    vorna::CompressStream(&packSource, &packed);
    return packed.AsBytes();
}

void BM_RW1DeCompressStream(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        const ByteString stream = PackedStream(data);
        vorna::TBlockStringStream target;
        for (auto _ : state) {
            vorna::TReadOnlyStream source(stream.data(), static_cast<std::int32_t>(stream.size()));
            target.Seek(0, vorna::soBeginning);
            vorna::DeCompressStream(&source, &target);
            benchmark::DoNotOptimize(target.Position());
        }
    });
}

void BM_RW1DeCompressStreamFreshTarget(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        const ByteString stream = PackedStream(data);
        for (auto _ : state) {
            vorna::TReadOnlyStream source(stream.data(), static_cast<std::int32_t>(stream.size()));
            vorna::TBlockStringStream target;
            vorna::DeCompressStream(&source, &target);
            benchmark::DoNotOptimize(target.GetSize());
        }
    });
}

void BM_BlockChecksum(benchmark::State& state) {
    const ByteString& data = DataSet(0);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (std::size_t at = 0; at < data.size(); at += vorna::Lzrw1MaxBlockSize)
            sum += vorna::BlockChecksum(data.data() + at, vorna::Lzrw1MaxBlockSize);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_BlockChecksum)->Unit(benchmark::kMillisecond);

// A target that takes every byte and keeps none: the reader's own cost
// without the copy of the decoded bytes into a memory stream.
class DiscardStream : public vorna::TStream {
public:
    std::int32_t GetSize() override { return size_; }
    void SetSize(std::int32_t newSize) override { size_ = newSize; }
    std::int32_t Read(void*, std::int32_t) override { return 0; }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        benchmark::DoNotOptimize(buffer);
        pos_ += count;
        if (pos_ > size_) size_ = pos_;
        return count;
    }
    std::int32_t Seek(std::int32_t offset, std::int32_t origin) override {
        pos_ = origin == vorna::soCurrent ? pos_ + offset : origin == vorna::soEnd ? size_ + offset : offset;
        return pos_;
    }

private:
    std::int32_t size_ = 0, pos_ = 0;
};

void BM_RW1DeCompressStreamDiscard(benchmark::State& state) {
    OnDataSet(state, [&](const ByteString& data) {
        const ByteString stream = PackedStream(data);
        DiscardStream target;
        for (auto _ : state) {
            vorna::TReadOnlyStream source(stream.data(), static_cast<std::int32_t>(stream.size()));
            target.Seek(0, vorna::soBeginning);
            vorna::DeCompressStream(&source, &target);
        }
    });
}

void DataSets(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < 4; ++i) b->Arg(i);
}

BENCHMARK(BM_Lzrw1Compress)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lzrw1Decompress)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lzrw1DecompressWhole)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RW1CompressStream)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RW1DeCompressStream)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RW1DeCompressStreamDiscard)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RW1CompressStreamFreshTarget)->Apply(DataSets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RW1DeCompressStreamFreshTarget)->Apply(DataSets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
