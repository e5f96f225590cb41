// The line tables' quicksort written down as plainly as possible, recursing
// as it was first written: the reference the scanner's sort must agree with,
// the arrangement of equal keys included (tests and a fuzz target).  Quadratic
// on keys crafted against its middle pivot: for small tables only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "debuginfo/MapScanner.h"

namespace vorna::testing {

inline void PlainQuicksort(std::vector<TMapLineEntry>& a, int l, int r) {
    int i, j, p;
    do {
        i = l;
        j = r;
        p = (l + r) / 2;
        do {
            while (static_cast<std::int32_t>(a[i].RelAddr - a[p].RelAddr) < 0) ++i;
            while (static_cast<std::int32_t>(a[j].RelAddr - a[p].RelAddr) > 0) --j;
            if (i <= j) {
                std::swap(a[i], a[j]);
                if (p == i)
                    p = j;
                else if (p == j)
                    p = i;
                ++i;
                --j;
            }
        } while (i <= j);
        if (l < j) PlainQuicksort(a, l, j);
        l = i;
    } while (i < r);
}

}  // namespace vorna::testing
