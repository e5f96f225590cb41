#include "pdb/MsfWriter.h"

#include <algorithm>
#include <string>

#include "pdb/PdbLayout.h"
#include "platform/Errors.h"

namespace vorna {

using namespace pdb;

namespace {

bool IsFpmBlock(std::uint32_t block, std::uint32_t blockSize) {
    const std::uint32_t inInterval = block % blockSize;
    return inInterval == kFpm1InInterval || inInterval == kFpm2InInterval;
}

std::uint32_t BlocksFor(std::uint64_t bytes, std::uint32_t blockSize) {
    return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize);
}

}  // namespace

MsfLayout::MsfLayout(const std::vector<std::uint64_t>& streamSizes)
    : blockSize_(kMsfBlockSize), sizes_(streamSizes) {
    if (sizes_.size() > 0xFFFF)
        throw Exception("A PDB cannot hold " + std::to_string(sizes_.size()) + " streams.");
    std::uint32_t next = 3;  // after the super block and the first two free-block maps
    auto take = [&]() {
        while (IsFpmBlock(next, blockSize_)) ++next;
        if (next == 0xFFFFFFFFu) throw Exception("The PDB would be larger than an MSF container can be.");
        return next++;
    };
    ByteWriter dir;
    dir.u32(static_cast<std::uint32_t>(sizes_.size()));
    for (const std::uint64_t size : sizes_) {
        if (size > 0xFFFFFFFEull) throw Exception("A PDB stream cannot be larger than 4 GiB.");
        dir.u32(static_cast<std::uint32_t>(size));
    }
    firstBlockEntry_.reserve(sizes_.size());
    std::uint32_t entries = 0;
    for (const std::uint64_t size : sizes_) {
        firstBlockEntry_.push_back(entries);
        const std::uint32_t count = BlocksFor(size, blockSize_);
        for (std::uint32_t b = 0; b < count; ++b) dir.u32(take());
        entries += count;
    }
    directory_ = dir.take();
    const std::uint32_t dirBlocks = BlocksFor(directory_.size(), blockSize_);
    if (dirBlocks > blockSize_ / 4) throw Exception("The PDB's stream directory does not fit one block map.");
    for (std::uint32_t b = 0; b < dirBlocks; ++b) directoryBlocks_.push_back(take());
    blockMapBlock_ = take();
    numBlocks_ = next;
}

MsfLayout::FilePlace MsfLayout::PlaceOf(std::size_t index, std::uint64_t at) const {
    if (index >= sizes_.size() || at >= sizes_[index])
        throw Exception("A PDB stream has no byte " + std::to_string(at) + ".");
    const std::size_t entry = 4 * (1 + sizes_.size() + firstBlockEntry_[index] + at / blockSize_);
    const std::uint32_t block = LoadLE32(&directory_[entry]);
    const auto inBlock = static_cast<std::uint32_t>(at % blockSize_);
    return {std::uint64_t(block) * blockSize_ + inBlock,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize_ - inBlock, sizes_[index] - at))};
}

namespace {

// The file's blocks in order: the streams' bytes are cut into blocks (the
// last one of each filled with zeros) and the free-block maps put in where
// they fall; the bytes go to the sink in chunks of about a megabyte, with
// the parts of them that are streams' bytes.
class BlockOutput {
public:
    BlockOutput(std::uint32_t blockSize, std::uint32_t numBlocks, const MsfChunkSink& sink)
        : blockSize_(blockSize), numBlocks_(numBlocks), sink_(sink) {
        Reserve();
    }

    // A block of its own (the super block, the block map), at the next block.
    void Block(std::span<const std::uint8_t> bytes) {
        Data(bytes);
        EndBlocks();
    }
    // Bytes of stream `index` follow, from the next block on.
    void BeginStream(std::size_t index) { stream_ = index; }
    // Bytes, of the stream begun or of no stream.
    void Data(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (inBlock_ == 0) SkipFpmBlocks();
            const std::size_t n = std::min<std::size_t>(blockSize_ - inBlock_, bytes.size());
            ByteString& staged = chunk_.bytes;
            const std::size_t at = staged.size();
            staged.insert(staged.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            if (stream_ != kNoStream) {
                auto& parts = chunk_.parts;
                if (!parts.empty() && parts.back().stream == stream_ && parts.back().end == at &&
                    !parts.back().last)
                    parts.back().end = at + n;
                else
                    parts.push_back({stream_, at, at + n, false});
            }
            bytes = bytes.subspan(n);
            inBlock_ += n;
            if (inBlock_ == blockSize_) EndBlock();
        }
    }
    // The stream's end: its last block filled with zeros.
    void EndStream() {
        const std::size_t at = chunk_.bytes.size();
        chunk_.parts.push_back({stream_, at, at, true});
        EndBlocks();
    }
    // Bytes of no stream follow (the directory).
    void EndBlocks() {
        stream_ = kNoStream;
        if (inBlock_ == 0) return;
        chunk_.bytes.resize(chunk_.bytes.size() + (blockSize_ - inBlock_), 0);
        EndBlock();
    }
    // The blocks written so far; the rest of the bytes to the sink.
    std::uint32_t Finish() {
        if (!chunk_.bytes.empty() || !chunk_.parts.empty()) Hand();
        return next_;
    }

private:
    static constexpr std::size_t kStage = 1 << 20;
    static constexpr std::size_t kNoStream = static_cast<std::size_t>(-1);

    void EndBlock() {
        inBlock_ = 0;
        ++next_;
        if (chunk_.bytes.size() >= kStage) Hand();
    }
    void Hand() {
        sink_(chunk_);
        chunk_.bytes.clear();
        chunk_.parts.clear();
        Reserve();
    }
    void Reserve() {
        if (chunk_.bytes.capacity() < kStage + blockSize_) chunk_.bytes.reserve(kStage + blockSize_);
    }
    // Piece k of a free-block map covers blocks [k * 32768, (k + 1) * 32768):
    // a set bit is a free block; every block of the file is in use.
    void SkipFpmBlocks() {
        const std::uint32_t bitsPerFpmBlock = blockSize_ * 8;
        while (next_ != 0 && IsFpmBlock(next_, blockSize_)) {
            const std::uint64_t first = std::uint64_t(next_ / blockSize_) * bitsPerFpmBlock;
            ByteString& staged = chunk_.bytes;
            const std::size_t at = staged.size();
            staged.resize(at + blockSize_, 0xFF);
            for (std::uint32_t bit = 0; bit < bitsPerFpmBlock && first + bit < numBlocks_; ++bit)
                staged[at + bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
            EndBlock();
        }
    }

    const std::uint32_t blockSize_, numBlocks_;
    const MsfChunkSink& sink_;
    MsfChunk chunk_;
    std::size_t stream_ = kNoStream;  // whose bytes Data is given
    std::uint32_t next_ = 0;          // the block being filled
    std::size_t inBlock_ = 0;         // its bytes so far
};

}  // namespace

void MsfLayout::Write(const MsfStreamSource& source, const MsfPieceSink& sink) const {
    WriteChunks(source, [&sink](MsfChunk& chunk) {
        if (!chunk.bytes.empty()) sink(chunk.bytes);
    });
}

void MsfLayout::WriteChunks(const MsfStreamSource& source, const MsfChunkSink& sink) const {
    ByteString super(blockSize_, 0);
    std::copy_n(MsfSuperBlock::kMagic, MsfSuperBlock::kMagicSize, super.begin());
    StoreLE32(&super[MsfSuperBlock::kBlockSize], blockSize_);
    StoreLE32(&super[MsfSuperBlock::kFreeBlockMapBlock], kFpm1InInterval);
    StoreLE32(&super[MsfSuperBlock::kNumBlocks], numBlocks_);
    StoreLE32(&super[MsfSuperBlock::kNumDirectoryBytes], static_cast<std::uint32_t>(directory_.size()));
    StoreLE32(&super[MsfSuperBlock::kBlockMapAddr], blockMapBlock_);
    ByteString blockMap(blockSize_, 0);
    for (std::size_t i = 0; i < directoryBlocks_.size(); ++i)
        StoreLE32(&blockMap[4 * i], directoryBlocks_[i]);

    BlockOutput out(blockSize_, numBlocks_, sink);
    out.Block(super);
    for (std::size_t i = 0; i < sizes_.size(); ++i) {
        std::uint64_t given = 0;
        out.BeginStream(i);
        source(i, [&](std::span<const std::uint8_t> piece) {
            given += piece.size();
            if (given > sizes_[i]) throw Exception("A PDB stream came out larger than laid out.");
            out.Data(piece);
        });
        if (given != sizes_[i]) throw Exception("A PDB stream came out smaller than laid out.");
        out.EndStream();
    }
    out.Data(directory_);
    out.EndBlocks();
    out.Block(blockMap);
    if (out.Finish() != numBlocks_) throw Exception("The PDB's blocks are not those laid out.");
}

std::vector<std::uint64_t> MsfStreamSizes(const MsfStreams& streams) {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(streams.size());
    for (const auto& s : streams) sizes.push_back(s.size());
    return sizes;
}

void MsfLayout::Write(const MsfStreams& streams, const MsfPieceSink& sink) const {
    Write([&](std::size_t i, const MsfPieceSink& piece) { piece(streams.at(i)); }, sink);
}

ByteString WriteMsf(const MsfLayout& layout, const MsfStreamSource& source) {
    ByteString out;
    out.reserve(static_cast<std::size_t>(layout.FileSize()));
    layout.Write(source, [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    });
    return out;
}

ByteString WriteMsf(const MsfStreams& streams) {
    return WriteMsf(MsfLayout(streams),
                    [&](std::size_t i, const MsfPieceSink& piece) { piece(streams.at(i)); });
}

}  // namespace vorna
