// The bare UCL call of vornapack's packing step as a process of its own:
// reads a file, packs its bytes with ucl_nrv2e_99_compress at level 3 (the
// level of the "UCL" container, cfUCL) and writes the packed stream.  No
// container tag, length field or scrambling: only the library's work.  The
// yardstick of bench/pack_bench.sh, beside map_to_jdbg and cp:
//   ucl_pack IN OUT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ucl/ucl.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

constexpr int kLevel = 3;

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ucl_pack IN OUT\n");
        return 2;
    }
    const int in = ::open(argv[1], O_RDONLY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || st.st_size <= 0 || st.st_size > 0x7FFFFFFF) {
        std::fprintf(stderr, "ucl_pack: cannot read %s\n", argv[1]);
        return 1;
    }
    const auto n = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[n]);
    if (!ReadAll(in, data.get(), n)) {
        std::fprintf(stderr, "ucl_pack: cannot read %s\n", argv[1]);
        return 1;
    }
    ::close(in);
    // The same room the packing step gives the library (2n + 4096): only the
    // pages written are touched.
    const std::size_t room = 2 * n + 4096;
    std::unique_ptr<std::uint8_t[]> packed(new std::uint8_t[room]);
    ucl_uint packedLength = static_cast<ucl_uint>(room);
    if (ucl_init() != UCL_E_OK ||
        ucl_nrv2e_99_compress(data.get(), static_cast<ucl_uint>(n), packed.get(), &packedLength, nullptr,
                              kLevel, nullptr, nullptr) != UCL_E_OK) {
        std::fprintf(stderr, "ucl_pack: the library failed\n");
        return 1;
    }
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || !WriteAll(out, packed.get(), packedLength) || ::close(out) != 0) {
        std::fprintf(stderr, "ucl_pack: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
