// Writes a list of streams as an MSF 7.00 container ("big MSF", 4096-byte
// blocks), the file format of a PDB.
//
// Layout: block 0 the super block; blocks 1 and 2 of every interval of 4096
// blocks the two free-block maps (the live one, 1, says which blocks are
// used; its pieces cover 32768 blocks each); the streams' blocks in stream
// order, then the stream directory (stream count, sizes, block lists) over as
// many blocks as it needs, then the one block listing the directory's blocks.
// Nothing is left free, so the file is exactly its blocks; the same streams
// always give the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/ByteIO.h"

namespace vorna {

// The streams' bytes, in stream order (the writer keeps them where it likes).
using MsfStreams = std::vector<std::span<const std::uint8_t>>;

// Bytes handed on, valid until the call returns.
using MsfPieceSink = std::function<void(std::span<const std::uint8_t>)>;
// Hands stream `index` to `piece`, whole or in pieces, in order: the streams
// need not be held all at once.
using MsfStreamSource = std::function<void(std::size_t index, const MsfPieceSink& piece)>;

// The file's next bytes, whole blocks of it, and where the streams' bytes
// lie among them: `parts` in order, each a stretch of one stream's bytes,
// and after a stream's last bytes (in this chunk or a later one) an empty
// part with `last` set, also for an empty stream.  The super block, the
// directory and the block map are in `bytes` but in no part.
struct MsfStreamPart {
    std::size_t stream = 0;
    std::size_t begin = 0, end = 0;  // in `bytes`
    bool last = false;
};
struct MsfChunk {
    ByteString bytes;
    std::vector<MsfStreamPart> parts;
};
// Takes a chunk, valid until the call returns; it may swap the chunk's
// members for others of its own (which are cleared to take the next bytes).
using MsfChunkSink = std::function<void(MsfChunk&)>;

// The sizes of `streams`.
std::vector<std::uint64_t> MsfStreamSizes(const MsfStreams& streams);

class MsfLayout {
public:
    // The streams' sizes, in stream order.  Raises Exception when they do
    // not fit one container (more than 65535 streams, or a directory beyond
    // one block of block numbers).
    explicit MsfLayout(const std::vector<std::uint64_t>& streamSizes);
    explicit MsfLayout(const MsfStreams& streams) : MsfLayout(MsfStreamSizes(streams)) {}

    std::uint64_t FileSize() const { return std::uint64_t(numBlocks_) * blockSize_; }
    std::uint32_t BlockCount() const { return numBlocks_; }
    // Where in the file byte `at` of stream `index` lies, and how many of
    // the stream's bytes from there on are in the same block.  Raises
    // Exception for a byte the stream does not have.
    struct FilePlace {
        std::uint64_t offset = 0;
        std::uint32_t inBlock = 0;
    };
    FilePlace PlaceOf(std::size_t index, std::uint64_t at) const;

    // Hands the file to `sink` in order, in pieces of up to a megabyte,
    // asking `source` for each stream in stream order.  Raises Exception when
    // a stream comes out another size than laid out.
    void Write(const MsfStreamSource& source, const MsfPieceSink& sink) const;
    // The same in chunks of about a megabyte, each with its streams' parts.
    void WriteChunks(const MsfStreamSource& source, const MsfChunkSink& sink) const;
    // The same for streams held whole.
    void Write(const MsfStreams& streams, const MsfPieceSink& sink) const;

private:
    std::uint32_t blockSize_;
    std::uint32_t numBlocks_ = 0;
    std::vector<std::uint64_t> sizes_;
    std::vector<std::uint32_t> firstBlockEntry_;  // of each stream, among the directory's block numbers
    std::vector<std::uint32_t> directoryBlocks_;
    std::uint32_t blockMapBlock_ = 0;
    ByteString directory_;
};

// The whole container in memory (tests, small PDBs): from a layout and the
// source of its streams, or from streams held whole.
ByteString WriteMsf(const MsfLayout& layout, const MsfStreamSource& source);
ByteString WriteMsf(const MsfStreams& streams);

}  // namespace vorna
