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

PdbFile::PdbFile(const PdbContent& content) {
    if (content.modules.size() > 0xFFFE) throw Exception("A PDB cannot hold more than 65534 units.");
    if (kFirstModuleStream + content.modules.size() > 0xFFFF)
        throw Exception("A PDB cannot hold that many streams.");
    streams_.assign(kFirstModuleStream, ByteString());

    PdbStringTable names;
    TypeStream types = BuildTpiStream();
    IdStream ids = BuildIpiStream(content);
    modules_ = BuildModuleStreams(content, ids.buildInfo, names);
    SymbolStreams symbols = BuildSymbolStreams(content, modules_);
    streams_[kStreamGlobals] = std::move(symbols.globals);
    streams_[kStreamPublics] = std::move(symbols.publics);
    streams_[kStreamSymbolRecords] = std::move(symbols.records);
    streams_[kStreamSectionHeaders] = BuildSectionHeadersStream(content.sections);
    streams_[kStreamTpi] = std::move(types.stream);
    streams_[kStreamTpiHash] = std::move(types.hashStream);
    streams_[kStreamIpi] = std::move(ids.type.stream);
    streams_[kStreamIpiHash] = std::move(ids.type.hashStream);
    streams_[kStreamDbi] = BuildDbiStream(content, modules_, Age());
    streams_[kStreamNames] = names.Serialize();

    // The GUID: everything but the info stream, and the caller's identity.
    ContentHash hash;
    const MsfStreams all = Streams();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (i != kStreamPdbInfo) hash.Add(all[i]);
    hash.Add(content.identity);
    guid_ = hash.Finish();
    streams_[kStreamPdbInfo] = BuildInfoStream(guid_, Age());
}

MsfStreams PdbFile::Streams() const {
    MsfStreams all(streams_.begin(), streams_.end());
    for (std::size_t m = 0; m < modules_.modules.size(); ++m) all.push_back(modules_.Stream(m));
    return all;
}

std::uint64_t PdbFile::FileSize() const { return MsfLayout(Streams()).FileSize(); }

void PdbFile::Write(const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    const MsfStreams all = Streams();
    MsfLayout(all).Write(all, sink);
}

ByteString PdbFile::Bytes() const { return WriteMsf(Streams()); }

}  // namespace vorna
