// vornainfo --dump on a large minidump: a generated 100 MB dump of a 64-bit
// process (the crashing test program of tests/vornainfo/crashreport/crashdemo, packed
// with its MAP file) with 32 threads of 1 MiB stack each and 68 further
// 1 MiB blocks in the memory list.  The exception lies in a module we do not
// have, so every stack is scanned from end to end; a return address into the
// program every 2 KiB gives each thread 512 frames to look up.  Measured:
// map the file, read the dump and the module, walk and symbolize all
// threads (--all-threads), print the text report.
//
//   minidump_bench [--benchmark_filter=...]; environment VORNA_BENCH_DUMP_MB
//   (default 100) sets the dump size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>

#include "vornainfo/DumpReport.h"
#include "tests/support/MinidumpBuilder.h"
#include "platform/pe/PeImage.h"
#include "tool/UVORNA.h"

using namespace vorna;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBase = 0x140000000;
constexpr std::size_t kThreads = 32;
constexpr std::size_t kBlock = 1u << 20;

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Files {
    fs::path dir;
    std::string module, dump;
    std::uintmax_t dumpSize = 0;
    ~Files() { fs::remove_all(dir); }
};

const Files& Data() {
    static const Files files = [] {
        Files f;
        std::size_t mb = 100;
        if (const char* env = std::getenv("VORNA_BENCH_DUMP_MB")) mb = std::strtoul(env, nullptr, 10);
        f.dir = fs::temp_directory_path() / ("vornainfo-dump-bench-" + std::to_string(::getpid()));
        fs::create_directories(f.dir);
        const fs::path source = fs::path(VORNA_SOURCE_DIR) / "tests/vornainfo/crashreport/crashdemo";
        f.module = (f.dir / "crash.exe").string();
        fs::copy_file(source / "crash.exe", f.module);
        fs::copy_file(source / "crash.map", f.dir / "crash.map");
        fs::permissions(f.module, fs::perms::owner_read | fs::perms::owner_write);
        PackModule(f.module, (f.dir / "crash.map").string());

        std::ifstream in(f.module, std::ios::binary);
        ByteString bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        PeReadResult pe = ReadPeImage(bytes);
        if (!pe) std::abort();

        testing::MinidumpBuilder b(testing::MinidumpBuilder::kX64);
        b.Module("C:\\app\\crash.exe", kBase, pe.image->sizeOfImage, pe.image->timeDateStamp,
                 pe.image->checkSum);
        b.Module("C:\\Windows\\System32\\ntdll.dll", 0x7FFA00000000, 0x200000);
        // Return addresses after the calls in Compute, Start and main, among
        // values that point nowhere useful.
        const std::uint64_t returns[] = {0x140001644, 0x14000166D, 0x1400016C4};
        for (std::size_t t = 0; t < kThreads; ++t) {
            std::vector<std::uint64_t> stack(kBlock / 8);
            for (std::size_t i = 0; i < stack.size(); ++i)
                stack[i] = i % 256 == 255 ? returns[i / 256 % 3] : 0x22F000 + i * 8 + t;
            const std::uint64_t start = 0x10000000 + t * 2 * kBlock;
            b.Thread(static_cast<std::uint32_t>(t + 1), start, b.Stack(stack),
                     {0x7FFA00001200, start, start + 0x40});
        }
        b.Exception(1, 0xC0000005u, 0x7FFA00001200, {0, 0}, {0x7FFA00001200, 0x10000000, 0x10000040});
        const std::size_t blocks = mb > kThreads ? mb - kThreads : 0;
        for (std::size_t i = 0; i < blocks; ++i)
            b.Memory(0x200000000 + i * 2 * kBlock, ByteString(kBlock, static_cast<std::uint8_t>(i)));
        ByteString dump = b.Build();
        f.dump = (f.dir / "large.dmp").string();
        std::ofstream(f.dump, std::ios::binary)
            .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
        f.dumpSize = fs::file_size(f.dump);
        return f;
    }();
    return files;
}

void BM_DumpAllThreads(benchmark::State& state) {
    const Files& f = Data();
    DumpCommand command{f.dump, {f.module}, true, false, true};
    NullBuffer null;
    std::ostream out(&null), err(&null);
    for (auto _ : state)
        if (RunDumpCommand(command, out, err) != 0) state.SkipWithError("the dump report failed");
    state.counters["dump_MB"] = static_cast<double>(f.dumpSize) / (1 << 20);
    state.counters["frames"] = static_cast<double>(kThreads * (kBlock / 2048));
}
BENCHMARK(BM_DumpAllThreads)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
