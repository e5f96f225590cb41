// Writes a generated MAP file, for hand runs of the tools on large input:
//   make_large_map PATH BYTES [SEED]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/support/LargeMapText.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_large_map PATH BYTES [SEED]\n");
        return 2;
    }
    try {
        const auto bytes = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
        const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
        const auto stats = vorna::WriteLargeMapFile(argv[1], seed, bytes);
        std::printf("%zu bytes, %zu units, %zu segment lines, %zu publics, %zu line pairs in %zu blocks\n",
                    stats.Bytes, stats.Units, stats.Segments, stats.Publics, stats.LinePairs,
                    stats.LineBlocks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
