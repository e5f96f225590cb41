// Writes the seed corpus of fuzz_container_reader: one byte of scramble base,
// then a container made by CompressString, for each format, a few kinds of
// data and the bases 0 and VornaScrambleBase.  Build and run by hand from the
// repository root after a normal build (build/):
//   g++ -std=c++20 -Ii-libs/Libraries -Iplatform fuzz/libraries/make_container_seeds.cpp \
//       build/i-libs/Libraries/libvorna_libraries.a build/platform/libvorna_platform.a -lucl \
//       -o /tmp/make_container_seeds && /tmp/make_container_seeds fuzz/libraries/corpus/fuzz_container_reader
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "i-libs/Libraries/UCompressor.h"

using namespace vorna;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    std::mt19937 rng(4);
    ByteString text;
    static const char* const words[] = {"procedure ", "TForm1.", "FormCreate", "begin ", "end;\r\n"};
    while (text.size() < 3000)
        for (const char* w = words[rng() % 5]; *w; ++w) text.push_back(static_cast<std::uint8_t>(*w));
    ByteString random(300);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const ByteString inputs[] = {ByteString(100, 'a'), text, random, ToBytes("short")};
    int count = 0;
    for (const ByteString& in : inputs)
        for (int f = 0; f <= 3; ++f)
            for (std::uint8_t base : {std::uint8_t(0), VornaScrambleBase}) {
                const ByteString c = CompressString(in, base, TCompressionFormat(f));
                std::ofstream out(dir + "/seed" + std::to_string(count++), std::ios::binary);
                out.put(static_cast<char>(base));
                out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
            }
    std::printf("%d seeds\n", count);
    return 0;
}
