// Writes the seed corpus of fuzz_debug_data_reader from the MAP seeds of
// fuzz_map_to_debug_data: for each MAP file, its stamped debug data behind the
// mode byte 0 (taken as is) and 3 (signature and checksum restamped).  Build
// and run by hand from the repository root after a normal build (build/):
//   g++ -std=c++20 -Idebuginfo -Iplatform -Ii-libs/Libraries fuzz/debuginfo/make_reader_seeds.cpp \
//       build/debuginfo/libvorna_debuginfo.a build/i-libs/Libraries/libvorna_libraries.a \
//       build/platform/libvorna_platform.a -lucl -lpthread -o /tmp/make_reader_seeds &&
//   /tmp/make_reader_seeds fuzz/debuginfo/corpus/fuzz_map_to_debug_data
//   fuzz/debuginfo/corpus/fuzz_debug_data_reader
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "debuginfo/BinDebugGenerator.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    namespace fs = std::filesystem;
    for (const auto& entry : fs::directory_iterator(argv[1])) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        vorna::TBinDebugGenerator generator(vorna::TMapTextBytes{text}, entry.path().filename().string(), 0);
        if (!generator.StampChecksum()) continue;
        const auto& data = generator.OutputData();
        for (char mode : {'\0', '\3'}) {
            const fs::path out =
                fs::path(argv[2]) / (entry.path().stem().string() + (mode ? "_restamped" : "_as_is"));
            std::ofstream(out, std::ios::binary)
                .put(mode)
                .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        }
    }
    return 0;
}
