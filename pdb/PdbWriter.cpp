#include "pdb/PdbWriter.h"

#include "pdb/DbiStream.h"
#include "pdb/InfoStream.h"
#include "pdb/MsfWriter.h"
#include "pdb/PdbLayout.h"
#include "pdb/SymbolStreams.h"
#include "pdb/TypeStreams.h"
#include "platform/Errors.h"

namespace vorna {

using namespace pdb;

PdbFile::PdbFile(const PdbContent& content) : content_(content) {
    if (content.modules.size() > 0xFFFE) throw Exception("A PDB cannot hold more than 65534 units.");
    if (kFirstModuleStream + content.modules.size() > 0xFFFF)
        throw Exception("A PDB cannot hold that many streams.");
    streams_.assign(kFirstModuleStream, ByteString());

    PdbStringTable names;
    TypeStream types = BuildTpiStream();
    IdStream ids = BuildIpiStream(content);
    modules_ = LayOutModuleStreams(content, ids.buildInfo, names);
    SymbolStreams symbols = BuildSymbolStreams(content);
    streams_[kStreamGlobals] = std::move(symbols.globals);
    streams_[kStreamPublics] = std::move(symbols.publics);
    const std::uint64_t recordBytes = symbols.recordBytes;
    streams_[kStreamSectionHeaders] = BuildSectionHeadersStream(content.sections);
    streams_[kStreamTpi] = std::move(types.stream);
    streams_[kStreamTpiHash] = std::move(types.hashStream);
    streams_[kStreamIpi] = std::move(ids.type.stream);
    streams_[kStreamIpiHash] = std::move(ids.type.hashStream);
    streams_[kStreamDbi] = BuildDbiStream(content, modules_, Age());
    streams_[kStreamNames] = names.Serialize();

    // The GUID: everything but the info stream, and the caller's identity.
    ContentHash hash;
    const std::size_t count = kFirstModuleStream + content.modules.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i == kStreamPdbInfo) continue;
        StreamPieces(i, [&](std::span<const std::uint8_t> piece) { hash.AddPiece(piece); });
        hash.EndString();
    }
    hash.Add(content.identity);
    guid_ = hash.Finish();
    streams_[kStreamPdbInfo] = BuildInfoStream(guid_, Age());

    sizes_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        sizes_.push_back(i == kStreamSymbolRecords ? recordBytes
                         : i >= kFirstModuleStream ? modules_.modules[i - kFirstModuleStream].size
                                                   : streams_[i].size());
}

void PdbFile::StreamPieces(std::size_t index, const MsfPieceSink& piece) const {
    if (index == kStreamSymbolRecords) {
        WriteSymbolRecords(content_, modules_, piece);
    } else if (index >= kFirstModuleStream) {
        scratch_.clear();
        WriteModuleStream(content_, modules_, index - kFirstModuleStream, scratch_);
        piece(scratch_.data());
    } else {
        piece(streams_[index]);
    }
}

std::uint64_t PdbFile::FileSize() const { return MsfLayout(sizes_).FileSize(); }

void PdbFile::Write(const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    MsfLayout(sizes_).Write([this](std::size_t i, const MsfPieceSink& piece) { StreamPieces(i, piece); },
                            sink);
}

ByteString PdbFile::Bytes() const {
    return WriteMsf(MsfLayout(sizes_),
                    [this](std::size_t i, const MsfPieceSink& piece) { StreamPieces(i, piece); });
}

}  // namespace vorna
