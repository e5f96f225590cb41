// The MAP-to-JDBG conversion as a process of its own, what vornapack's first
// step does: reads the MAP file, builds and stamps the debug data and writes
// them beside it as App.jdbg.  The yardstick of the process benchmarks
// (bench/process_bench.sh):
//   map_to_jdbg App.map
#include <cstdio>
#include <exception>

#include "debuginfo/BinDebugGenerator.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: map_to_jdbg MAP\n");
        return 2;
    }
    try {
        std::int32_t lineErrors = 0, mapSize = 0, dataSize = 0;
        if (!vorna::MapFileToDebugFile(argv[1], lineErrors, mapSize, dataSize)) {
            std::fprintf(stderr, "map_to_jdbg: no debug data from %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "map_to_jdbg: %s\n", e.what());
        return 1;
    }
    return 0;
}
