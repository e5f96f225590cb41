// Synthetic modules whose debug directory lies in the resource section, as
// a module bound before has it, with entries whose data the test chooses:
// shared by many entries, overlapping, named by address only or by file
// pointer only, or with address and pointer naming different bytes.  Built
// on the image builder of pe_test_image.h (.text, .rsrc with one RCDATA
// entry, optionally .reloc after it).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/platform/pe/pe_test_image.h"

namespace vorna::petest {

// One entry: its data at `offset` bytes into the data block (or, with
// outsideSection, that far into .text), `size` bytes; which fields it fills.
struct DebugEntryShape {
    std::uint32_t offset = 0;
    std::uint32_t size = 16;
    bool address = true;
    bool pointer = true;
    bool pointerElsewhere = false;  // the file pointer names bytes of .text instead
    std::uint32_t type = 13;        // POGO
};

struct DebugImageShape {
    std::vector<DebugEntryShape> entries;
    std::uint32_t blockSize = 0x100;  // the data block behind the directory
    bool plus = false;
    bool relocAfter = false;  // a .reloc section after the resources
    std::uint32_t resourceData = 0x40;
};

inline ByteString BuildDebugImage(const DebugImageShape& shape) {
    TestModule m;
    m.plus = shape.plus;
    // Into the section, behind the tree (tables and data entry take 0x58 bytes).
    const std::uint32_t directoryAt = static_cast<std::uint32_t>(AlignUp(0x60 + shape.resourceData, 16));
    const std::uint32_t dirSize = static_cast<std::uint32_t>(28 * shape.entries.size());
    const std::uint32_t blockAt = static_cast<std::uint32_t>(AlignUp(directoryAt + dirSize, 16));
    m.sections = {{".text", kCode}, {".rsrc", kResources, blockAt + shape.blockSize}};
    if (shape.relocAfter) {
        m.sections.insert(m.sections.begin() + 1, TestSection{".data", kData});
        m.sections.push_back({".reloc", kReloc});
        m.relocations = true;
    }
    m.resources = {
        Entry(ResourceId::Number(RT_RCDATA), ResourceId::Number(1), 0, Bytes(shape.resourceData, 3))};
    ByteString f = BuildModule(m).bytes;
    auto read = ReadPeImage(f);
    if (!read) return {};
    const PeImage& image = *read.image;
    const PeSection& text = image.sections.front();
    const PeSection& rsrc = image.sections[shape.relocAfter ? 2 : 1];
    if (rsrc.sizeOfRawData < blockAt + shape.blockSize) return {};
    for (std::uint32_t i = 0; i < shape.blockSize; ++i)
        f[rsrc.pointerToRawData + blockAt + i] = static_cast<std::uint8_t>(0x40 + i * 7 + (i >> 8));
    for (std::size_t k = 0; k < shape.entries.size(); ++k) {
        const auto& e = shape.entries[k];
        const std::size_t at = rsrc.pointerToRawData + directoryAt + 28 * k;
        Put32(f, at + 4, 0x5F000000);
        Put32(f, at + 12, e.type);
        Put32(f, at + 16, e.size);
        Put32(f, at + 20, e.address ? rsrc.virtualAddress + blockAt + e.offset : 0);
        std::uint32_t pointer = rsrc.pointerToRawData + blockAt + e.offset;
        if (e.pointerElsewhere) pointer = text.pointerToRawData + e.offset;
        Put32(f, at + 24, e.pointer ? pointer : 0);
    }
    const std::size_t dirs = image.DataDirectoryOffset();
    Put32(f, dirs + 8 * kDirDebug, rsrc.virtualAddress + directoryAt);
    Put32(f, dirs + 8 * kDirDebug + 4, dirSize);
    return f;
}

}  // namespace vorna::petest
