// Lays a PE module out again with a new resource tree.
//
// The writer works from the original file bytes and the reader's model and
// produces a plan of the new file: a sequence of pieces, each either a range
// of the original bytes or bytes the writer computed.  Writing the plan out
// (or flattening it for tests) gives the new module; the original is never
// copied as a whole, so rewriting a large module costs one read and one
// write of it.
//
// What the new module keeps: every section's bytes at the same RVA except the
// resource section, the entry point, image base, imports, relocations, TLS,
// exception and debug data, and whatever follows the sections in the file
// (symbol table, certificate table, appended data).  File offsets that move
// are fixed: section raw-data pointers, debug entries' PointerToRawData, the
// COFF symbol-table pointer, the security directory.  The checksum, when the
// module had one, is recomputed.  How the resource tree gets its room is
// described at the top of PeWriter.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/PeImage.h"

namespace vorna {

// The resource tree to store: records of the original file (data taken from
// it) and new entries (data owned here), in any order.
struct PendingResource {
    ResourceId type;
    ResourceId name;
    std::uint16_t language = 0;
    std::uint32_t codePage = 0;
    // Exactly one source: the original file's bytes [fileOffset, +size), or owned.
    bool fromFile = false;
    std::uint64_t fileOffset = 0;
    std::uint32_t size = 0;
    ByteString owned;
};

// The new file as an ordered list of pieces.
class PeOutputPlan {
public:
    struct Piece {
        const std::uint8_t* data = nullptr;  // into the original file or into `owned_`
        std::size_t size = 0;
    };

    std::uint64_t Size() const { return size_; }

    // Set when the layout left the 4-byte checksum field at this offset zero
    // for whoever writes the plan out to fill in (see PeChecksumAccumulator):
    // summing while writing saves a separate pass over a large module.
    std::optional<std::uint64_t> deferredChecksumAt;
    const std::vector<Piece>& Pieces() const { return pieces_; }
    ByteString Flatten() const;
    // `size` bytes of the new file from `offset` (which must lie in it).
    ByteString Read(std::uint64_t offset, std::size_t size) const;

    // Building (used by the writer).  A view must outlive the plan: the
    // writer only views the original file and the pending resources' data.
    void AppendView(std::span<const std::uint8_t> bytes);
    void AppendOwned(ByteString bytes);
    void AppendZeros(std::size_t count);
    // Overwrites bytes already appended, at an offset of the new file.
    void Patch(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void PatchLE32(std::uint64_t offset, std::uint32_t value);

private:
    std::vector<Piece> pieces_;
    std::vector<std::unique_ptr<ByteString>> owned_;
    std::uint64_t size_ = 0;
};

// The result of laying out a module: the plan, or why it cannot be done.
struct PeWriteResult {
    std::optional<PeOutputPlan> plan;
    std::string error;
    std::vector<PeSection> sections;  // the new module's section table, with the plan
    // With a DebugDirectoryEdit: the file offset of the CodeView record in
    // the new file, where its bytes may be patched in before the plan is
    // written (the checksum, if any, must then be deferred).
    std::optional<std::uint64_t> codeViewOffset;
    explicit operator bool() const { return plan.has_value(); }
};

// Where the new resource tree goes (see PeWriter.cpp): in place of the
// resource section, the sections after it moving up by rvaShift, or else in a
// new last section, for the reason whyNotInPlace.
struct ResourcePlacement {
    bool inPlace = false;
    std::optional<std::size_t> section;  // the resource section, when the module owns it
    std::uint64_t rvaShift = 0;
    std::string whyNotInPlace;  // a clause, when !inPlace
};
ResourcePlacement ChooseResourcePlacement(std::span<const std::uint8_t> file, const PeImage& image,
                                          std::uint64_t treeSize);

// Lays `file` (read as `image`) out again with exactly `resources` as its
// resource tree.  `file` and `resources` must outlive the plan, which views
// their bytes instead of copying them.
// With deferChecksum, a checksum the module needs is left to the writer of
// the plan (deferredChecksumAt); otherwise it is computed here.
//
// The debug directory.  When it lies in the resource section (where this
// writer puts one it writes, see DebugDirectoryEdit), it is rebuilt behind
// the new tree, so a resource update keeps it.  With `debugEdit`, the module
// gets a CodeView entry holding those bytes: the directory with every other
// entry kept and the record are written behind the tree (the resource
// section is the module's read-only data that this writer already knows how
// to grow or add), and the debug data directory points there.  Entries whose
// data lie wholly in the resource section (by their address when they have
// one, else by their file pointer) move with it, their data written once
// however many entries share them (the plan views them in `file`); other
// entries keep their fields.
struct DebugDirectoryEdit {
    ByteString codeView;              // the record (RSDS ...)
    std::uint32_t timeDateStamp = 0;  // of the entry; the module's own
};
PeWriteResult BuildModuleWithResources(std::span<const std::uint8_t> file, const PeImage& image,
                                       const std::vector<PendingResource>& resources,
                                       bool deferChecksum = false,
                                       const DebugDirectoryEdit* debugEdit = nullptr);

// The module's CodeView record (the data of its first CodeView debug
// entry), or nothing.
std::optional<std::span<const std::uint8_t>> CodeViewRecord(std::span<const std::uint8_t> file,
                                                            const PeImage& image);

// The module's own resources as pending entries, their data left in the file.
std::vector<PendingResource> PendingFromImage(const PeImage& image);

// Puts `entry` into `resources`: it replaces the entry of the same type, name
// (names compared without regard to case) and language, or is added.  A type
// or name that matches an existing one keeps the existing spelling.
void PutPendingResource(std::vector<PendingResource>& resources, PendingResource entry);

// Why the resources of `file`, already read as `image`, cannot be updated
// with `entry` (added, or replacing the entry of its type, name and
// language), judged on the bytes alone by laying the module out again.
// Empty when the update is possible (writing the file may still fail).
// The entry's data need only have the right size.
std::string ResourceUpdateRefusal(std::span<const std::uint8_t> file, const PeImage& image,
                                  PendingResource entry);

// The serialised resource tree for a section at `baseRva`: directories, data
// entries, names and data, in the order the loader expects.  Its size does not
// depend on baseRva.  AppendResourceTree adds it to a plan with the data as
// views; BuildResourceTree returns it as one byte string.
void AppendResourceTree(PeOutputPlan& plan, std::span<const std::uint8_t> file,
                        const std::vector<PendingResource>& resources, std::uint32_t baseRva);
ByteString BuildResourceTree(std::span<const std::uint8_t> file,
                             const std::vector<PendingResource>& resources, std::uint32_t baseRva);
std::uint64_t ResourceTreeSize(const std::vector<PendingResource>& resources);
// The directory entries of the tree, all three levels (what the reader caps).
std::uint64_t ResourceTreeEntryCount(const std::vector<PendingResource>& resources);

// Sums a file given in consecutive pieces of any length, for the PE
// checksum: 16-bit little-endian words, one's-complement, plus the length.
class PeChecksumAccumulator {
public:
    void Add(const std::uint8_t* p, std::size_t n);
    void Add(std::span<const std::uint8_t> bytes) { Add(bytes.data(), bytes.size()); }
    // The checksum of everything added, taken as a file of `length` bytes.
    std::uint32_t Finish(std::uint64_t length);

private:
    std::uint64_t sum_ = 0;
    std::uint8_t oddByte_ = 0;
    bool pendingOdd_ = false;
};

// The PE checksum of a file whose checksum field lies at `checkSumOffset`
// (that field counts as zero): the 16-bit one's-complement sum of the file
// plus its length.
std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::uint64_t checkSumOffset);
std::uint32_t PeChecksum(const PeOutputPlan& plan, std::uint64_t checkSumOffset);

}  // namespace vorna
