// The symbol record stream (S_PUB32 per public, then S_PROCREF per
// procedure) and the two streams that index it: the globals (a hash table
// of the procedure references) and the publics (a hash table of the
// publics and their address map).
//
// The records (a large MAP gives a million of them) are laid out, not kept:
// the two hash tables need only where each one starts, and the records are
// written in pieces when the file is written.
#pragma once

#include <functional>
#include <span>

#include "pdb/ModuleStreams.h"
#include "pdb/PdbContent.h"
#include "platform/ByteIO.h"

namespace vorna {

struct SymbolStreams {
    ByteString globals, publics;
    bool publicsAhead = false;      // the publics stream is the content's, built ahead (`publics` empty)
    std::uint64_t recordBytes = 0;  // the size of the symbol record stream
};

// The publics stream of `publics`, ahead of the rest (see PdbPublicsStream).
// Raises Exception when their records would not fit 4 GiB.
PdbPublicsStream BuildPublicsStream(const std::vector<PdbPublic>& publics);

// Takes the content's publics stream when it was built ahead from its
// publics.  Raises Exception when the records would not fit 4 GiB.
SymbolStreams BuildSymbolStreams(const PdbContent& content);

// The symbol record stream, in pieces of about a megabyte, each handed to
// `piece` (valid until it returns).
void WriteSymbolRecords(const PdbContent& content, const ModuleStreams& modules,
                        const std::function<void(std::span<const std::uint8_t>)>& piece);

}  // namespace vorna
