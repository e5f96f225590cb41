// The line table's sort against the plain quicksort: the same arrangement,
// equal keys included, for any keys.  The first byte picks how the rest
// becomes keys: four bytes a key (spread over the whole address space, where
// the comparison is no total order), one byte a key (many equal keys), or one
// byte a step (runs in order, a step of 0xFF starting a new run elsewhere, a
// step of 0xFE turning the run backwards).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "debuginfo/MapScanner.h"
#include "tests/support/PlainQuicksort.h"

namespace {

constexpr std::size_t kMaxKeys = 4096;  // the plain quicksort recurses and may go quadratic

std::vector<vorna::TMapLineEntry> Keys(const std::uint8_t* data, std::size_t size) {
    std::vector<vorna::TMapLineEntry> table;
    if (size == 0) return table;
    const std::uint8_t mode = data[0] % 3;
    ++data;
    --size;
    std::uint32_t running = 0x1000;
    std::int32_t direction = 1;
    for (std::size_t at = 0; table.size() < kMaxKeys; ++at) {
        std::uint32_t key = 0;
        if (mode == 0) {
            if (at * 4 + 4 > size) break;
            key = data[at * 4] | data[at * 4 + 1] << 8 | data[at * 4 + 2] << 16 |
                  static_cast<std::uint32_t>(data[at * 4 + 3]) << 24;
        } else {
            if (at >= size) break;
            if (mode == 1) {
                key = data[at];
            } else if (data[at] == 0xFF) {
                running = 0x1000u + running * 2654435761u % 0x100000u;
                key = running;
            } else if (data[at] == 0xFE) {
                direction = -direction;
                key = running;
            } else {
                running += static_cast<std::uint32_t>(direction * (data[at] % 16));
                key = running;
            }
        }
        table.push_back(vorna::TMapLineEntry{1, key, static_cast<std::int32_t>(table.size())});
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<vorna::TMapLineEntry> table = Keys(data, size);
    std::vector<vorna::TMapLineEntry> expected = table;
    if (expected.size() > 1)
        vorna::testing::PlainQuicksort(expected, 0, static_cast<int>(expected.size()) - 1);
    vorna::TMapScanner::SortTable(table);
    for (std::size_t s = 0; s < table.size(); ++s)
        if (table[s].LineNo != expected[s].LineNo) __builtin_trap();
    return 0;
}
