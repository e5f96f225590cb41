#include "pdb/PdbWriter.h"

#include <algorithm>

#include "pdb/DbiStream.h"
#include "pdb/InfoStream.h"
#include "pdb/MsfWriter.h"
#include "pdb/PdbLayout.h"
#include "pdb/SymbolStreams.h"
#include "pdb/TypeStreams.h"
#include "platform/Concurrency.h"
#include "platform/Errors.h"
#include "platform/PositionedFileOutput.h"

namespace vorna {

using namespace pdb;

PdbFile::PdbFile(const PdbContent& content) : content_(content) {
    if (content.modules.size() > 0xFFFE) throw Exception("A PDB cannot hold more than 65534 units.");
    if (kFirstModuleStream + content.modules.size() > 0xFFFF)
        throw Exception("A PDB cannot hold that many streams.");
    streams_.assign(kFirstModuleStream, ByteString());

    // The symbol streams' hash tables beside the module streams' layout.
    auto symbolStreams = StartBeside([&content] { return BuildSymbolStreams(content); });
    PdbStringTable names;
    TypeStream types = BuildTpiStream();
    IdStream ids = BuildIpiStream(content);
    modules_ = LayOutModuleStreams(content, ids.buildInfo, names);
    SymbolStreams symbols = symbolStreams.get();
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

    // The info stream as it will be, but for the GUID (the same size).
    info_ = BuildInfoStream(PdbGuid{}, Age());

    const std::size_t count = kFirstModuleStream + content.modules.size();
    sizes_.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        sizes_.push_back(i == kStreamSymbolRecords ? recordBytes
                         : i >= kFirstModuleStream ? modules_.modules[i - kFirstModuleStream].size
                         : i == kStreamPdbInfo     ? info_.size()
                                                   : streams_[i].size());
}

void PdbFile::StreamPieces(std::size_t index, ByteWriter& scratch, const MsfPieceSink& piece) const {
    if (index == kStreamSymbolRecords) {
        WriteSymbolRecords(content_, modules_, piece);
    } else if (index >= kFirstModuleStream) {
        scratch.clear();
        WriteModuleStream(content_, modules_, index - kFirstModuleStream, scratch);
        piece(scratch.data());
    } else {
        piece(index == kStreamPdbInfo ? info_ : streams_[index]);
    }
}

// Everything but the info stream, and the caller's identity.
PdbGuid PdbFile::HashContent() const {
    ContentHash hash;
    ByteWriter scratch;
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
        if (i == kStreamPdbInfo) continue;
        StreamPieces(i, scratch, [&](std::span<const std::uint8_t> piece) { hash.AddPiece(piece); });
        hash.EndString();
    }
    hash.Add(content_.identity);
    return hash.Finish();
}

const PdbGuid& PdbFile::Guid() const {
    if (!guid_) {
        guid_ = HashContent();
        info_ = BuildInfoStream(*guid_, Age());
    }
    return *guid_;
}

std::uint64_t PdbFile::FileSize() const { return MsfLayout(sizes_).FileSize(); }

void PdbFile::WriteStreams(const MsfLayout& layout, const MsfPieceSink& sink) const {
    ByteWriter scratch;
    layout.Write([&](std::size_t i, const MsfPieceSink& piece) { StreamPieces(i, scratch, piece); }, sink);
}

void PdbFile::Write(const MsfPieceSink& sink) const {
    Guid();
    WriteStreams(MsfLayout(sizes_), sink);
}

void PdbFile::Write(FileOutput& out) const {
    const MsfLayout layout(sizes_);
    const auto append = [&](std::span<const std::uint8_t> piece) { out.Append(piece); };
    if (guid_) {
        WriteStreams(layout, append);
        return;
    }
    // Hashing and writing each generate the large streams on their own;
    // what they read is not changed until both are done.
    auto hashing = StartBeside([this] { return HashContent(); });
    WriteStreams(layout, append);
    const PdbGuid guid = hashing.get();
    const ByteString info = BuildInfoStream(guid, Age());
    if (info.size() != sizes_[kStreamPdbInfo]) throw Exception("The PDB info stream changed its size.");
    for (std::uint64_t at = 0; at < info.size();) {
        const MsfLayout::FilePlace place = layout.PlaceOf(kStreamPdbInfo, at);
        out.Overwrite(place.offset, std::span(info).subspan(at, place.inBlock));
        at += place.inBlock;
    }
    guid_ = guid;
    info_ = info;
}

namespace {

// A file held in memory.
class MemoryOutput final : public PositionedFileOutput {
public:
    explicit MemoryOutput(std::uint64_t size) { bytes.reserve(static_cast<std::size_t>(size)); }
    ByteString bytes;

private:
    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> piece) override {
        if (offset == bytes.size())
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        else
            std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
};

}  // namespace

ByteString PdbFile::Bytes() const {
    MemoryOutput out(FileSize());
    Write(out);
    return std::move(out.bytes);
}

}  // namespace vorna
