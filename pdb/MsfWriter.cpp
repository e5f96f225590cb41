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

MsfLayout::MsfLayout(const MsfStreams& streams) : blockSize_(kMsfBlockSize) {
    if (streams.size() > 0xFFFF)
        throw Exception("A PDB cannot hold " + std::to_string(streams.size()) + " streams.");
    std::uint32_t next = 3;  // after the super block and the first two free-block maps
    auto take = [&]() {
        while (IsFpmBlock(next, blockSize_)) ++next;
        if (next == 0xFFFFFFFFu) throw Exception("The PDB would be larger than an MSF container can be.");
        return next++;
    };
    streamBlocks_.resize(streams.size());
    ByteWriter dir;
    dir.u32(static_cast<std::uint32_t>(streams.size()));
    for (const auto& s : streams) {
        if (s.size() > 0xFFFFFFFEull) throw Exception("A PDB stream cannot be larger than 4 GiB.");
        dir.u32(static_cast<std::uint32_t>(s.size()));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const std::uint32_t count = BlocksFor(streams[i].size(), blockSize_);
        streamBlocks_[i].reserve(count);
        for (std::uint32_t b = 0; b < count; ++b) streamBlocks_[i].push_back(take());
        for (std::uint32_t b : streamBlocks_[i]) dir.u32(b);
    }
    directory_ = dir.take();
    const std::uint32_t dirBlocks = BlocksFor(directory_.size(), blockSize_);
    if (dirBlocks > blockSize_ / 4) throw Exception("The PDB's stream directory does not fit one block map.");
    for (std::uint32_t b = 0; b < dirBlocks; ++b) directoryBlocks_.push_back(take());
    blockMapBlock_ = take();
    numBlocks_ = next;
}

void MsfLayout::Write(const MsfStreams& streams,
                      const std::function<void(std::span<const std::uint8_t>)>& sink) const {
    // Which stream block (or directory block) each block holds.
    struct Source {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };
    std::vector<Source> sources(numBlocks_);
    for (std::size_t i = 0; i < streams.size(); ++i)
        for (std::size_t b = 0; b < streamBlocks_[i].size(); ++b) {
            const std::size_t at = b * blockSize_;
            sources[streamBlocks_[i][b]] = {streams[i].data() + at,
                                            std::min<std::size_t>(blockSize_, streams[i].size() - at)};
        }
    for (std::size_t b = 0; b < directoryBlocks_.size(); ++b) {
        const std::size_t at = b * blockSize_;
        sources[directoryBlocks_[b]] = {directory_.data() + at,
                                        std::min<std::size_t>(blockSize_, directory_.size() - at)};
    }

    ByteString block(blockSize_, 0);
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

    const std::uint32_t bitsPerFpmBlock = blockSize_ * 8;
    for (std::uint32_t b = 0; b < numBlocks_; ++b) {
        if (b == 0) {
            sink(super);
        } else if (b == blockMapBlock_) {
            sink(blockMap);
        } else if (IsFpmBlock(b, blockSize_)) {
            // Piece k of a free-block map covers blocks [k * 32768, (k + 1) * 32768):
            // a set bit is a free block; every block of the file is in use.
            const std::uint64_t first = std::uint64_t(b / blockSize_) * bitsPerFpmBlock;
            std::fill(block.begin(), block.end(), 0xFF);
            for (std::uint32_t bit = 0; bit < bitsPerFpmBlock && first + bit < numBlocks_; ++bit)
                block[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
            sink(block);
        } else {
            const Source& s = sources[b];
            if (s.size == blockSize_) {
                sink(std::span<const std::uint8_t>(s.data, s.size));
            } else {
                std::fill(block.begin(), block.end(), 0);
                if (s.size) std::copy_n(s.data, s.size, block.begin());
                sink(block);
            }
        }
    }
}

ByteString WriteMsf(const MsfStreams& streams) {
    const MsfLayout layout(streams);
    ByteString out;
    out.reserve(static_cast<std::size_t>(layout.FileSize()));
    layout.Write(streams, [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    });
    return out;
}

}  // namespace vorna
