#include "pdb/PdbWriter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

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
    publicsAhead_ = symbols.publicsAhead;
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
                                                   : HeldStream(i).size());
}

void PdbFile::StreamPieces(std::size_t index, ByteWriter& scratch, const MsfPieceSink& piece) const {
    if (index == kStreamSymbolRecords) {
        WriteSymbolRecords(content_, modules_, piece);
    } else if (index >= kFirstModuleStream) {
        scratch.clear();
        WriteModuleStream(content_, modules_, index - kFirstModuleStream, scratch);
        piece(scratch.data());
    } else {
        piece(index == kStreamPdbInfo ? std::span<const std::uint8_t>(info_) : HeldStream(index));
    }
}

std::span<const std::uint8_t> PdbFile::HeldStream(std::size_t index) const {
    if (index == kStreamPublics && publicsAhead_) return content_.publicsStream.bytes;
    return streams_[index];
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

namespace {

// The file's chunks on their way from the thread that makes them to the two
// that take them, the writer and the hash: each chunk goes to both, in
// order, and comes back to be filled again once both are done with it, so
// the file is made once and only a few megabytes of it are held.
class ChunkRelay {
public:
    enum Taker : std::size_t { kWriter, kHash, kTakers };

    // The maker: hands the full chunk on and gets empty buffers in its
    // place, once one is free.  Raises Stopped when a taker gave up.
    struct Stopped {};
    void Hand(MsfChunk& full) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !free_.empty() || stopped_; });
        if (stopped_) throw Stopped{};
        Slot* slot = free_.back();
        free_.pop_back();
        std::swap(slot->chunk, full);
        full.bytes.clear();
        full.parts.clear();
        slot->takers = kTakers;
        for (auto& queue : queues_) queue.push_back(slot);
        changed_.notify_all();
    }
    // The maker has handed its last chunk.
    void Close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Every side gives up: the maker at its next chunk, the takers at once.
    void Stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    // A taker: passes the chunks to `take` in order, until the last or a stop.
    template <typename Use>
    void Take(Taker taker, Use take) {
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                auto& queue = queues_[taker];
                changed_.wait(lock, [&] { return !queue.empty() || closed_ || stopped_; });
                if (stopped_ || queue.empty()) return;
                slot = queue.front();
                queue.pop_front();
            }
            take(std::as_const(slot->chunk));
            const std::lock_guard lock(mutex_);
            if (--slot->takers == 0) {
                free_.push_back(slot);
                changed_.notify_all();
            }
        }
    }

private:
    struct Slot {
        MsfChunk chunk;
        std::size_t takers = 0;  // still to be done with it
    };
    static constexpr std::size_t kSlots = 4;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Slot, kSlots> slots_;
    std::vector<Slot*> free_ = [this] {
        std::vector<Slot*> all;
        for (Slot& s : slots_) all.push_back(&s);
        return all;
    }();
    std::array<std::deque<Slot*>, kTakers> queues_;
    bool closed_ = false, stopped_ = false;
};

}  // namespace

void PdbFile::Write(FileOutput& out) const {
    const MsfLayout layout(sizes_);
    const auto append = [&](std::span<const std::uint8_t> piece) { out.Append(piece); };
    if (guid_) {
        WriteStreams(layout, append);
        return;
    }
    // The file is made once, on this thread, and written and hashed beside
    // it; what the making reads is not changed until it is done.
    ChunkRelay relay;
    auto writing = StartBeside([&] {
        try {
            relay.Take(ChunkRelay::kWriter, [&](const MsfChunk& chunk) { out.Append(chunk.bytes); });
        } catch (...) {
            relay.Stop();
            throw;
        }
    });
    auto hashing = StartBeside([&] {
        ContentHash hash;
        relay.Take(ChunkRelay::kHash, [&](const MsfChunk& chunk) {
            for (const MsfStreamPart& part : chunk.parts) {
                if (part.stream == kStreamPdbInfo) continue;
                hash.AddPiece(std::span(chunk.bytes).subspan(part.begin, part.end - part.begin));
                if (part.last) hash.EndString();
            }
        });
        hash.Add(content_.identity);
        return hash.Finish();
    });
    const auto deferred = [](const auto& work) {
        return work.wait_for(std::chrono::seconds(0)) == std::future_status::deferred;
    };
    PdbGuid guid;
    if (deferred(writing) || deferred(hashing)) {
        // No threads to be had: the hash first, then the file, on this one.
        relay.Stop();
        if (!deferred(writing)) writing.get();
        guid = HashContent();
        WriteStreams(layout, append);
    } else {
        ByteWriter scratch;
        try {
            layout.WriteChunks(
                [&](std::size_t i, const MsfPieceSink& piece) { StreamPieces(i, scratch, piece); },
                [&](MsfChunk& chunk) { relay.Hand(chunk); });
            relay.Close();
        } catch (const ChunkRelay::Stopped&) {
            hashing.wait();
            writing.get();  // raises why the writer stopped
            throw Exception("The PDB's writing stopped.");
        } catch (...) {
            relay.Stop();
            hashing.wait();
            writing.wait();
            throw;
        }
        writing.get();
        guid = hashing.get();
    }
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
