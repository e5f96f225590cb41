// Builds a PDB (program database) from plain tables: the module's sections,
// one compilation unit ("module" in PDB terms) per source unit with its
// files, code ranges, procedures and line blocks, and the publics.
//
// What it holds, and why each part is there (every reader needs some):
//   PDB info stream   version VC70, GUID and age, named stream map ("/names")
//   /names            the source file names the line information refers to
//   TPI               the one procedure type every procedure uses, void ()
//   IPI               empty
//   DBI               machine, one module record per unit with its section
//                     contribution, all contributions, the section map, the
//                     file info, the EC substream and the optional debug
//                     header pointing at the section-headers stream
//   module streams    S_OBJNAME, S_COMPILE3 (Pascal), S_GPROC32/S_END per
//                     procedure; C13 lines and file checksums (no checksum)
//   symbol records    S_PUB32 per public, S_PROCREF per procedure
//   publics, globals  their hash tables; the publics' address map
//
// The GUID is derived from the content: a 128-bit hash of every stream but
// the info stream and of the caller's identity bytes, so the same input
// always gives the same file and other input another GUID.  However the
// file is written, its bytes are the same.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "pdb/MsfWriter.h"
#include "pdb/PdbContent.h"
#include "pdb/ModuleStreams.h"
#include "pdb/PdbGuid.h"
#include "pdb/StringTable.h"
#include "platform/AtomicFileWriter.h"
#include "platform/ByteIO.h"

namespace vorna {

// The streams are laid out when it is made; the symbol records and the
// module streams, most of the file, are generated again each time the file
// is written (or the GUID worked out on its own), a few megabytes at a time,
// never held whole: `content` must stay as it is while the PdbFile is used.
class PdbFile {
public:
    // Builds every stream; raises Exception for content a PDB cannot hold.
    explicit PdbFile(const PdbContent& content);
    explicit PdbFile(PdbContent&&) = delete;  // it must outlive the PdbFile

    // Known once the file has been written to a FileOutput; else worked out
    // here, by a pass over the content.
    const PdbGuid& Guid() const;
    std::uint32_t Age() const { return 1; }
    std::uint64_t FileSize() const;
    // The file.  It is made once, in chunks of about a megabyte, which a
    // second thread writes and a third hashes for the GUID as they come;
    // the info stream, which holds the GUID, is written again at the end.
    // An output that raises an error stops the making, and the error is
    // raised here.
    void Write(FileOutput& out) const;
    // The file in order, in pieces (the GUID first, as Guid()).
    void Write(const MsfPieceSink& sink) const;
    ByteString Bytes() const;

private:
    // Hands stream `index` to `piece`, in one or more pieces, generating
    // module streams in `scratch`.
    void StreamPieces(std::size_t index, ByteWriter& scratch, const MsfPieceSink& piece) const;
    // A stream held whole (not the records, the module streams, the info).
    std::span<const std::uint8_t> HeldStream(std::size_t index) const;
    PdbGuid HashContent() const;
    void WriteStreams(const MsfLayout& layout, const MsfPieceSink& sink) const;

    const PdbContent& content_;
    std::vector<ByteString> streams_;  // up to the first module stream (the records and info aside)
    bool publicsAhead_ = false;        // the publics stream is the content's (streams_ holds none)
    mutable ByteString info_;          // the info stream: GUID 0 until the GUID is known
    ModuleStreams modules_;
    std::vector<std::uint64_t> sizes_;  // of every stream
    mutable std::optional<PdbGuid> guid_;
};

}  // namespace vorna
