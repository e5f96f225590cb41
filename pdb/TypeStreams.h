// The type streams and their hash streams.  TPI holds the one procedure
// type every procedure uses, void () with its empty argument list; IPI the
// build information of every module that names its source file (readers
// show a compile unit's file from it).
#pragma once

#include <cstdint>
#include <vector>

#include "pdb/PdbContent.h"
#include "platform/ByteIO.h"

namespace vorna {

struct TypeStream {
    ByteString stream, hashStream;
};

// The type index of void ().
std::uint32_t ProcedureTypeIndex();

TypeStream BuildTpiStream();

struct IdStream {
    TypeStream type;
    // Per module: the index of its LF_BUILDINFO, 0 for a module without one.
    std::vector<std::uint32_t> buildInfo;
};
IdStream BuildIpiStream(const PdbContent& content);

}  // namespace vorna
