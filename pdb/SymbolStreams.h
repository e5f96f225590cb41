// The symbol record stream (S_PUB32 per public, then S_PROCREF per
// procedure) and the two streams that index it: the globals (a hash table
// of the procedure references) and the publics (a hash table of the
// publics and their address map).
#pragma once

#include "pdb/ModuleStreams.h"
#include "pdb/PdbContent.h"
#include "platform/ByteIO.h"

namespace vorna {

struct SymbolStreams {
    ByteString records, globals, publics;
};

// Raises Exception when the records would not fit 4 GiB.
SymbolStreams BuildSymbolStreams(const PdbContent& content, const ModuleStreams& modules);

}  // namespace vorna
