// The LZRW1-KH compressor's one match table per process, and the lock that
// guards it.
//
// Lzrw1Compress takes the table for the whole of a call, so calls from
// several threads are serialised.  The table is a static array: it costs no
// allocation (and so cannot fail) and its pages are only touched once the
// first call fills it.
#pragma once

#include "i-libs/Libraries/lzrw1kh.h"

namespace vorna {

// Holds the process-wide lock from construction to destruction and gives the
// shared table meanwhile.
class Lzrw1SharedTable {
public:
    Lzrw1SharedTable();
    ~Lzrw1SharedTable();
    Lzrw1SharedTable(const Lzrw1SharedTable&) = delete;
    Lzrw1SharedTable& operator=(const Lzrw1SharedTable&) = delete;

    Lzrw1MatchTable& Table() noexcept;
};

}  // namespace vorna
