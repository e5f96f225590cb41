// The process-wide match table of the LZRW1-KH compressor; see Lzrw1SharedTable.h.
#include "i-libs/Libraries/Lzrw1SharedTable.h"

#include <mutex>

namespace vorna {

namespace {

std::mutex gSharedTableLock;
alignas(64) Lzrw1MatchTable gSharedTable;

}  // namespace

Lzrw1SharedTable::Lzrw1SharedTable() { gSharedTableLock.lock(); }

Lzrw1SharedTable::~Lzrw1SharedTable() { gSharedTableLock.unlock(); }

Lzrw1MatchTable& Lzrw1SharedTable::Table() noexcept { return gSharedTable; }

}  // namespace vorna
