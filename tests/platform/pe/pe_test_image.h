// Small synthetic PE modules built in memory for the PE layer's tests, and
// the in-memory resource update they go through (tests/platform/pe/
// RewriteChecks.h checks its result).
//
// The builder lays out its sections one after the other (in RVA and in the
// file), writes its own resource tree (names inline after the data entries,
// data 4-aligned with code page 1252: a layout different from the writer's,
// so reading is not tested only on our own output), and can add what real
// linkers leave: base relocations, a
// debug directory, a COFF symbol table, appended data, a certificate table
// and a checksum.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/PeWriter.h"

namespace vorna::petest {

// Rounds v up to a multiple of a by division, so a need not be a power of two but must not be
// zero. With a = 0x200, 0x201 becomes 0x400, while 0x200 and 0 stay as they are.
inline std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// The checksum the slow way: 16-bit words, folded after every addition.
inline std::uint32_t ReferenceChecksum(const ByteString& file, std::size_t checkSumOffset) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        // The checksum field counts as zero, so the result is the same whether or not it is
        // already filled in. The offset must be even for the two skipped words to cover exactly
        // the four bytes of the field.
        if (i >= checkSumOffset && i < checkSumOffset + 4) continue;
        std::uint32_t word = file[i];
        // In a file of odd length the last byte is the low half of a word whose high half is zero.
        if (i + 1 < file.size()) word |= std::uint32_t(file[i + 1]) << 8;
        sum += word;
        // One fold is enough to get back to 16 bits: the largest sum, 0xFFFF + 0xFFFF = 0x1FFFE,
        // folds to 0xFFFF.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // The length is added after the folding, so the result may need more than 16 bits. It counts
    // the whole file, including the four skipped bytes.
    return sum + static_cast<std::uint32_t>(file.size());
}

// The role, not the name, decides a section's content, its characteristics and whether it counts
// as code or initialized data. Where a feature needs one section, BuildModule takes the first of
// that role, except for kReloc, where the last one wins.
enum SectionRole { kCode, kData, kReadOnly, kResources, kReloc, kDebug, kBss };

struct TestSection {
    // At most 8 characters: BuildModule copies it unchecked into the 8-byte field of the section
    // header, and the sizes that follow are written over anything longer.
    std::string name;
    SectionRole role = kData;
    // For kBss this becomes virtual size without file bytes; for kReloc it is ignored, as that
    // content is generated.
    std::uint32_t size = 0x300;      // bytes of content (for kResources: at least the tree)
    std::uint32_t extraVirtual = 0;  // VirtualSize beyond the content
};

struct TestModule {
    bool plus = false;
    std::uint32_t fileAlignment = 0x200;
    std::uint32_t sectionAlignment = 0x1000;
    // A non-zero value is used as given, also as the file offset of the first section, so it must
    // cover the section table and be a multiple of fileAlignment.
    std::uint32_t sizeOfHeaders = 0;  // 0: the smallest aligned size that holds the table
    std::vector<TestSection> sections = {{".text", kCode}, {".data", kData}, {".rsrc", kResources}};
    // May be in any order, as the tree builder sorts its own copy. The codePage of an entry is not
    // written to the module; the tree stores 1252 throughout.
    std::vector<ResourceEntry> resources;
    bool relocations = false;     // a .reloc section must be listed; fixes words in .data
    bool debugDirectory = false;  // in the first kReadOnly section, data there too
    bool debugDataInOverlay = false;
    bool symbolTable = false;  // COFF symbols + string table after the sections
    ByteString overlay;        // appended after the sections (and symbol table)
    bool certificate = false;  // a certificate table at the very end
    bool checksum = false;
    // The last section's SizeOfRawData stops short of the file alignment; its
    // padding up to the aligned end holds non-zero bytes (the loader reads
    // them as the section's).
    bool unalignedLastSection = false;
};

// The offsets count from the start of the file, while sectionRva holds mapped addresses in the
// order of TestModule::sections. Sizes stay 0 for parts that were not requested.
struct BuiltModule {
    ByteString bytes;
    std::vector<std::uint32_t> sectionRva;
    std::uint64_t symbolOffset = 0, symbolSize = 0;
    // End of the sections and symbol table. With debugDataInOverlay the debug data sits here and
    // TestModule::overlay follows it.
    std::uint64_t overlayOffset = 0;
    std::uint64_t certOffset = 0, certSize = 0;
};

// Writes in place and never grows the buffer, so the caller must have sized it to hold at + 2
// bytes.
inline void Put16(ByteString& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(ByteString& b, std::size_t at, std::uint32_t v) { StoreLE32(&b[at], v); }
inline void Put64(ByteString& b, std::size_t at, std::uint64_t v) {
    Put32(b, at, static_cast<std::uint32_t>(v));
    Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint32_t Get32(const ByteString& b, std::size_t at) { return LoadLE32(&b[at]); }

// A resource tree with the data first and the tables behind, entries sorted
// the way the loader expects.  `rva` is where the section is mapped.
inline ByteString TestResourceTree(std::vector<ResourceEntry> entries, std::uint32_t rva,
                                   std::uint32_t& directoryOffset) {
    // Strict ordering by type, then name, then language. Each id is compared both ways because
    // neither being less is what lets the next field decide.
    auto key = [](const ResourceEntry& a, const ResourceEntry& b) {
        if (ResourceIdLess(a.type, b.type)) return true;
        if (ResourceIdLess(b.type, a.type)) return false;
        if (ResourceIdLess(a.name, b.name)) return true;
        if (ResourceIdLess(b.name, a.name)) return false;
        return a.language < b.language;
    };
    std::sort(entries.begin(), entries.end(), key);
    ByteString out;
    // Offsets within the data block, in sorted order. They become addresses at the end, once the
    // size of everything in front of the block is known.
    std::vector<std::uint32_t> dataAt;
    for (const auto& e : entries) {
        out.resize(AlignUp(out.size(), 4), 0);
        dataAt.push_back(static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    out.resize(AlignUp(out.size(), 4), 0);
    // The tables start the section; the data block `out` goes behind them.
    ByteString dir;
    // Type, then name, then indices into the sorted entries: the three levels of a resource
    // directory.
    std::vector<std::pair<ResourceId, std::vector<std::pair<ResourceId, std::vector<std::size_t>>>>> types;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Sorting has put equal ids next to each other, so comparing with the last group is enough
        // to find out whether a new one starts.
        if (types.empty() || !(types.back().first == entries[i].type)) types.push_back({entries[i].type, {}});
        auto& names = types.back().second;
        if (names.empty() || !(names.back().first == entries[i].name)) names.push_back({entries[i].name, {}});
        names.back().second.push_back(i);
    }
    // Every table takes a 16-byte header plus 8 bytes per entry. A single resource needs three
    // tables of 24 bytes, so its data entry is at 72 and the strings start at 88.
    std::size_t tables = 16 + 8 * types.size();
    for (auto& t : types) {
        tables += 16 + 8 * t.second.size();
        for (auto& n : t.second) tables += 16 + 8 * n.second.size();
    }
    const std::size_t dataEntries = tables;
    std::size_t strings = dataEntries + 16 * entries.size();
    dir.resize(strings, 0);
    // Appends a 16-bit length and the UTF-16 units, without a terminator, and returns the offset.
    // A name used under two types is stored twice. This can reallocate dir, so the code around it
    // holds offsets, not pointers.
    auto addString = [&](const std::u16string& s) {
        const std::size_t at = dir.size();
        dir.resize(at + 2 + 2 * s.size(), 0);
        Put16(dir, at, static_cast<std::uint16_t>(s.size()));
        for (std::size_t i = 0; i < s.size(); ++i) Put16(dir, at + 2 + 2 * i, s[i]);
        return static_cast<std::uint32_t>(at);
    };
    // The high bit tells the reader that the rest is the offset of a string rather than a numeric
    // id.
    auto idField = [&](const ResourceId& id) {
        return id.isName ? (0x80000000u | addString(id.name)) : id.id;
    };
    // Offsets 12 and 14 hold the counts of named and numbered entries; the other header fields
    // stay zero. The counts reorder nothing: the format wants named entries first, and that order
    // has to come from the sort.
    auto header = [&](std::size_t at, std::size_t named, std::size_t ids) {
        Put16(dir, at + 12, static_cast<std::uint16_t>(named));
        Put16(dir, at + 14, static_cast<std::uint16_t>(ids));
    };
    // First free byte for a table. The root is in front of it, and each name table is followed by
    // its language tables, which uses up exactly the space summed in `tables`.
    std::size_t next = 16 + 8 * types.size();
    std::size_t entryIndex = 0;
    {
        std::size_t named = 0;
        for (auto& t : types) named += t.first.isName;
        header(0, named, types.size() - named);
    }
    std::vector<std::pair<std::size_t, std::size_t>> pendingLeaves;  // (entry slot, resource index)
    for (std::size_t t = 0; t < types.size(); ++t) {
        Put32(dir, 16 + 8 * t, idField(types[t].first));
        const std::size_t nameTable = next;
        // Here the high bit marks an offset to another table. The language level leaves it clear,
        // because its entries point to data entries.
        Put32(dir, 16 + 8 * t + 4, 0x80000000u | static_cast<std::uint32_t>(nameTable));
        auto& names = types[t].second;
        std::size_t named = 0;
        for (auto& n : names) named += n.first.isName;
        header(nameTable, named, names.size() - named);
        next += 16 + 8 * names.size();
        for (std::size_t n = 0; n < names.size(); ++n) {
            Put32(dir, nameTable + 16 + 8 * n, idField(names[n].first));
            const std::size_t langTable = next;
            Put32(dir, nameTable + 16 + 8 * n + 4, 0x80000000u | static_cast<std::uint32_t>(langTable));
            header(langTable, 0, names[n].second.size());
            next += 16 + 8 * names[n].second.size();
            for (std::size_t l = 0; l < names[n].second.size(); ++l) {
                const std::size_t index = names[n].second[l];
                Put32(dir, langTable + 16 + 8 * l, entries[index].language);
                const std::size_t dataEntry = dataEntries + 16 * entryIndex++;
                Put32(dir, langTable + 16 + 8 * l + 4, static_cast<std::uint32_t>(dataEntry));
                // The data address cannot be written yet: names still to be added make dir longer
                // and move the data block.
                pendingLeaves.push_back({dataEntry, index});
            }
        }
    }
    // The block starts 8-aligned, so the 4-alignment of the offsets inside it also holds within
    // the section.
    dir.resize(AlignUp(dir.size(), 8), 0);
    const std::size_t dataBase = dir.size();
    for (auto [slot, index] : pendingLeaves) {
        // Unlike the other offsets in the tree, which count from its start, this one is an RVA. A
        // block at 88 in a section mapped at 0x3000 gives 0x3058 for the first resource.
        Put32(dir, slot, rva + static_cast<std::uint32_t>(dataBase + dataAt[index]));
        Put32(dir, slot + 4, static_cast<std::uint32_t>(entries[index].data.size()));
        Put32(dir, slot + 8, 1252);
    }
    directoryOffset = 0;
    dir.insert(dir.end(), out.begin(), out.end());
    return dir;
}

// Works in passes that depend on each other: contents and RVAs, then relocations and debug data
// patched into the contents, then file offsets, then what follows the sections, and last the
// headers, which need all those positions. The checksum comes after everything else because it
// covers the finished bytes.
inline BuiltModule BuildModule(const TestModule& m) {
    BuiltModule built;
    const std::uint32_t fa = m.fileAlignment, sa = m.sectionAlignment;
    const std::uint32_t peOffset = 0x80;
    // The fixed part of the optional header, 112 or 96 bytes, plus 16 data directories of 8 bytes.
    const std::uint32_t optSize = m.plus ? 240 : 224;
    // The 24 bytes are the 4-byte signature and the 20-byte COFF header.
    const std::size_t tableAt = peOffset + 24 + optSize;
    const std::size_t tableEnd = tableAt + 40 * m.sections.size();
    // The default three sections end at 0x1F0 in a 32-bit module and at exactly 0x200 in a 64-bit
    // one, so both get 0x200 bytes of headers; a fourth section makes it 0x400.
    const std::uint32_t headers =
        m.sizeOfHeaders ? m.sizeOfHeaders : static_cast<std::uint32_t>(AlignUp(tableEnd, fa));
    const std::uint64_t imageBase = m.plus ? 0x140000000ull : 0x400000ull;

    // Section contents.
    std::vector<ByteString> content(m.sections.size());
    std::vector<std::uint32_t> rva(m.sections.size()), vsize(m.sections.size());
    std::uint32_t va = static_cast<std::uint32_t>(AlignUp(headers, sa));
    std::optional<std::size_t> rsrc, reloc, data, rdata, code;
    for (std::size_t i = 0; i < m.sections.size(); ++i) {
        rva[i] = va;
        const auto role = m.sections[i].role;
        if (role == kResources && !rsrc) rsrc = i;
        if (role == kReloc) reloc = i;
        if (role == kData && !data) data = i;
        if (role == kReadOnly && !rdata) rdata = i;
        if (role == kCode && !code) code = i;
        ByteString c;
        if (role == kResources) {
            std::uint32_t dirOffset = 0;
            // The tree holds absolute RVAs, so it must be built with the address this section
            // finally gets.
            c = TestResourceTree(m.resources, va, dirOffset);
            if (c.size() < m.sections[i].size) c.resize(m.sections[i].size, 0);
        } else if (role != kBss) {
            // The pattern depends on the section index, so bytes copied from the wrong section or
            // offset tend to show: section 0 starts 1, 8, 15 and section 1 starts with 14.
            c.resize(m.sections[i].size);
            for (std::size_t k = 0; k < c.size(); ++k)
                c[k] = static_cast<std::uint8_t>((k * 7 + i * 13 + 1) & 0xFF);
        }
        if (role == kReloc) c.clear();  // filled below
        content[i] = std::move(c);
        vsize[i] = static_cast<std::uint32_t>(
                       std::max<std::size_t>(content[i].size(), role == kBss ? m.sections[i].size : 0)) +
                   m.sections[i].extraVirtual;
        // Later sections are placed using this value. The real block is 16 bytes, so the
        // correction below only shrinks the section and the addresses already given out stay
        // valid.
        if (role == kReloc) vsize[i] = 0x100;  // provisional, fixed below
        // Counting an empty section as one byte gives it an address range of its own instead of
        // the RVA of the next section.
        va = static_cast<std::uint32_t>(AlignUp(va + std::max<std::uint32_t>(vsize[i], 1), sa));
    }
    // Base relocations: one block fixing four words of .data that point into .data.
    if (m.relocations && reloc && data) {
        // An 8-byte header, page RVA and block size, followed by four 2-byte entries.
        ByteString block(8 + 2 * 4, 0);
        Put32(block, 0, rva[*data]);
        Put32(block, 4, static_cast<std::uint32_t>(block.size()));
        const unsigned word = m.plus ? 8 : 4;
        for (unsigned k = 0; k < 4; ++k) {
            const std::uint32_t at = 0x10 + 0x20 * k;
            // The top four bits are the relocation type, which goes with the pointer width, and
            // the low twelve the offset in the page. The 32-bit entries are 0x3010, 0x3030, 0x3050
            // and 0x3070.
            Put16(block, 8 + 2 * k, static_cast<std::uint16_t>(((m.plus ? 10 : 3) << 12) | at));
            // With .data at RVA 0x2000 in a 32-bit module the words hold 0x402100 to 0x402103. The
            // data section must reach past offset 0x70 plus one word, since nothing here enlarges
            // it.
            const std::uint64_t value = imageBase + rva[*data] + 0x100 + k;
            if (word == 8)
                Put64(content[*data], at, value);
            else
                Put32(content[*data], at, static_cast<std::uint32_t>(value));
        }
        content[*reloc] = block;
        vsize[*reloc] = static_cast<std::uint32_t>(block.size());
    }
    // Debug directory: one CodeView entry in the read-only section.
    const std::size_t debugAt = 0x40, debugDataAt = 0x80, debugDataSize = 0x40;
    if (m.debugDirectory && rdata) {
        ByteString& c = content[*rdata];
        if (c.size() < debugDataAt + debugDataSize) c.resize(debugDataAt + debugDataSize, 0);
        Put32(c, debugAt + 12, 2);  // CodeView
        // The two location fields, at 20 and 24, wait until the file offsets are known.
        Put32(c, debugAt + 16, debugDataSize);
        c[debugDataAt] = 'R';
        c[debugDataAt + 1] = 'S';
        c[debugDataAt + 2] = 'D';
        c[debugDataAt + 3] = 'S';
    }

    // File layout.
    std::vector<std::uint32_t> raw(m.sections.size()), rawSize(m.sections.size());
    std::uint64_t pos = headers;
    for (std::size_t i = 0; i < m.sections.size(); ++i) {
        rawSize[i] = static_cast<std::uint32_t>(AlignUp(content[i].size(), fa));
        // A section without file bytes gets offset 0, as is usual for uninitialized data, and
        // takes no space in the file.
        raw[i] = rawSize[i] ? static_cast<std::uint32_t>(pos) : 0;
        pos += rawSize[i];
    }
    ByteString f(pos, 0);
    for (std::size_t i = 0; i < m.sections.size(); ++i)
        std::copy(content[i].begin(), content[i].end(), f.begin() + raw[i]);
    // Only the size reported in the header may become unaligned; the file keeps the padded layout.
    // Content of 0x300 bytes at alignment 0x200 is reported as 0x300, with 0xEE from there up to
    // 0x400.
    std::vector<std::uint32_t> headerRawSize = rawSize;
    if (m.unalignedLastSection && !m.sections.empty()) {
        const std::size_t last = m.sections.size() - 1;
        headerRawSize[last] = static_cast<std::uint32_t>(content[last].size());
        std::fill(f.begin() + raw[last] + content[last].size(), f.begin() + raw[last] + rawSize[last], 0xEE);
    }
    if (m.debugDirectory && rdata) {
        const std::size_t entry = raw[*rdata] + debugAt;
        if (m.debugDataInOverlay) {
            // A zero RVA says the debug data is not mapped. Its file offset is filled in when the
            // data is appended.
            Put32(f, entry + 20, 0);
        } else {
            Put32(f, entry + 20, rva[*rdata] + static_cast<std::uint32_t>(debugDataAt));
            Put32(f, entry + 24, raw[*rdata] + static_cast<std::uint32_t>(debugDataAt));
        }
    }
    if (m.symbolTable) {
        built.symbolOffset = f.size();
        const std::uint32_t symbols = 3;
        ByteString table(18 * symbols, 0);
        for (std::size_t k = 0; k < table.size(); ++k) table[k] = static_cast<std::uint8_t>(0x30 + k % 40);
        const char strings[] = "long_section_name\0another_symbol";
        // sizeof keeps the inner and the final zero, 33 bytes in all. The length field counts its
        // own 4 bytes, so it says 37, and with three 18-byte records symbolSize is 91.
        ByteString strtab(4 + sizeof strings, 0);
        Put32(strtab, 0, static_cast<std::uint32_t>(strtab.size()));
        std::copy(strings, strings + sizeof strings, strtab.begin() + 4);
        f.insert(f.end(), table.begin(), table.end());
        f.insert(f.end(), strtab.begin(), strtab.end());
        built.symbolSize = table.size() + strtab.size();
        Put32(f, peOffset + 12, static_cast<std::uint32_t>(built.symbolOffset));
        Put32(f, peOffset + 16, symbols);
    }
    built.overlayOffset = f.size();
    // Must come before the caller's overlay is appended, as the entry records the current end of
    // the file. A rewrite that moves the overlay has to adjust that offset.
    if (m.debugDirectory && rdata && m.debugDataInOverlay) {
        const std::size_t entry = raw[*rdata] + debugAt;
        Put32(f, entry + 24, static_cast<std::uint32_t>(f.size()));
        ByteString dbg(debugDataSize, 0xDB);
        f.insert(f.end(), dbg.begin(), dbg.end());
    }
    f.insert(f.end(), m.overlay.begin(), m.overlay.end());
    if (m.certificate) {
        // Certificate tables start 8-aligned. The zero padding lies between the overlay and
        // certOffset and belongs to neither.
        f.resize(AlignUp(f.size(), 8), 0);
        built.certOffset = f.size();
        ByteString cert(0x48, 0);
        Put32(cert, 0, static_cast<std::uint32_t>(cert.size()));
        Put16(cert, 4, 0x200);
        Put16(cert, 6, 2);
        for (std::size_t k = 8; k < cert.size(); ++k) cert[k] = static_cast<std::uint8_t>(0xC0 + k);
        f.insert(f.end(), cert.begin(), cert.end());
        built.certSize = cert.size();
    }

    // Headers.
    f[0] = 'M';
    f[1] = 'Z';
    Put32(f, 0x3C, peOffset);
    f[peOffset] = 'P';
    f[peOffset + 1] = 'E';
    const std::size_t coff = peOffset + 4;
    Put16(f, coff, m.plus ? 0x8664 : 0x14C);
    Put16(f, coff + 2, static_cast<std::uint16_t>(m.sections.size()));
    // A constant time stamp keeps the output identical for identical input.
    Put32(f, coff + 4, 0x5F000000);
    Put16(f, coff + 16, static_cast<std::uint16_t>(optSize));
    Put16(f, coff + 18, 0x0102);
    const std::size_t opt = coff + 20;
    Put16(f, opt, m.plus ? 0x20B : 0x10B);
    std::uint32_t codeSize = 0, initSize = 0;
    for (std::size_t i = 0; i < m.sections.size(); ++i) {
        if (m.sections[i].role == kCode)
            codeSize += rawSize[i];
        else if (m.sections[i].role != kBss)
            initSize += rawSize[i];
    }
    Put32(f, opt + 4, codeSize);
    Put32(f, opt + 8, initSize);
    // An entry point of 0 stands for a module without code.
    Put32(f, opt + 16, code ? rva[*code] + 0x10 : 0);
    Put32(f, opt + 20, code ? rva[*code] : 0);
    // The 64-bit base takes 8 bytes from offset 24; in the 32-bit layout those four bytes are
    // BaseOfData, left zero here, and the base follows at 28.
    if (m.plus)
        Put64(f, opt + 24, imageBase);
    else
        Put32(f, opt + 28, static_cast<std::uint32_t>(imageBase));
    Put32(f, opt + 32, sa);
    Put32(f, opt + 36, fa);
    Put16(f, opt + 40, 4);
    Put16(f, opt + 48, 4);
    // After the loop va is the aligned end of the last section, 0x4000 for the default sections
    // with a small tree.
    Put32(f, opt + 56, va);  // SizeOfImage
    Put32(f, opt + 60, headers);
    Put16(f, opt + 68, 3);
    const std::size_t dirs = opt + (m.plus ? 112 : 96);
    Put32(f, dirs - 4, 16);
    if (rsrc) {
        Put32(f, dirs + 8 * kDirResource, rva[*rsrc]);
        Put32(f, dirs + 8 * kDirResource + 4, static_cast<std::uint32_t>(content[*rsrc].size()));
    }
    if (m.relocations && reloc) {
        Put32(f, dirs + 8 * kDirBaseReloc, rva[*reloc]);
        Put32(f, dirs + 8 * kDirBaseReloc + 4, static_cast<std::uint32_t>(content[*reloc].size()));
    }
    if (m.debugDirectory && rdata) {
        Put32(f, dirs + 8 * kDirDebug, rva[*rdata] + static_cast<std::uint32_t>(debugAt));
        Put32(f, dirs + 8 * kDirDebug + 4, 28);
    }
    if (data) {  // stands for the imports: a directory pointing at the data section
        // The bytes there are just the fill pattern, not a real import table. The range ends at
        // 0x228, within the default section size of 0x300.
        Put32(f, dirs + 8 * kDirImport, rva[*data] + 0x200);
        Put32(f, dirs + 8 * kDirImport + 4, 0x28);
    }
    if (m.certificate) {
        // This directory holds a file offset, not an RVA, because certificates are not mapped into
        // memory.
        Put32(f, dirs + 8 * kDirSecurity, static_cast<std::uint32_t>(built.certOffset));
        Put32(f, dirs + 8 * kDirSecurity + 4, static_cast<std::uint32_t>(built.certSize));
    }
    for (std::size_t i = 0; i < m.sections.size(); ++i) {
        const std::size_t at = tableAt + 40 * i;
        std::copy(m.sections[i].name.begin(), m.sections[i].name.end(), f.begin() + at);
        Put32(f, at + 8, vsize[i]);
        Put32(f, at + 12, rva[i]);
        // Can be smaller than the space the section takes in the file, see unalignedLastSection.
        Put32(f, at + 16, headerRawSize[i]);
        Put32(f, at + 20, raw[i]);
        std::uint32_t ch = 0;
        switch (m.sections[i].role) {
            case kCode:
                ch = kScnCntCode | kScnMemExecute | kScnMemRead;
                break;
            case kData:
                ch = kScnCntInitializedData | kScnMemRead | kScnMemWrite;
                break;
            case kReadOnly:
            case kResources:
                ch = kScnCntInitializedData | kScnMemRead;
                break;
            case kReloc:
            case kDebug:
                ch = kScnCntInitializedData | kScnMemRead | kScnMemDiscardable;
                break;
            case kBss:
                ch = kScnCntUninitializedData | kScnMemRead | kScnMemWrite;
                break;
        }
        Put32(f, at + 36, ch);
    }
    // Any later change to f would make the stored value stale.
    if (m.checksum) Put32(f, opt + 64, ReferenceChecksum(f, opt + 64));
    built.bytes = std::move(f);
    built.sectionRva = rva;
    return built;
}

}  // namespace vorna::petest

namespace vorna {
// Readable failure messages for resource lists.
inline void PrintTo(const ResourceId& id, std::ostream* os) {
    // googletest finds PrintTo by argument-dependent lookup, so these overloads must be in the
    // namespace of the types. Name units are cut to one byte each, which is enough for ASCII
    // names.
    if (id.isName)
        *os << '"' << std::string(id.name.begin(), id.name.end()) << '"';
    else
        *os << '#' << id.id;
}
inline void PrintTo(const ResourceEntry& e, std::ostream* os) {
    PrintTo(e.type, os);
    *os << '/';
    PrintTo(e.name, os);
    *os << '/' << e.language << " cp " << e.codePage << " size " << e.data.size();
    // A hash in place of the bytes keeps messages short yet tells apart most entries of equal
    // size. It wraps modulo 2^32; the bytes 1, 2 give 33.
    std::uint32_t h = 0;
    for (auto b : e.data) h = h * 31 + b;
    *os << " hash " << h;
}
}  // namespace vorna

namespace vorna::petest {

// Brings lists into the same order as TestResourceTree, so that they can be compared whatever
// order they were collected in.
inline std::vector<ResourceEntry> Sorted(std::vector<ResourceEntry> v) {
    std::sort(v.begin(), v.end(), [](const ResourceEntry& a, const ResourceEntry& b) {
        if (ResourceIdLess(a.type, b.type)) return true;
        if (ResourceIdLess(b.type, a.type)) return false;
        if (ResourceIdLess(a.name, b.name)) return true;
        if (ResourceIdLess(b.name, a.name)) return false;
        return a.language < b.language;
    });
    return v;
}

inline ByteString Bytes(std::size_t n, std::uint8_t seed) {
    ByteString b(n);
    // The i >> 8 term keeps 256-byte blocks from repeating: index 0 gives seed and index 256 gives
    // seed + 1.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return b;
}

// The default code page is the one TestResourceTree stores, so such an entry can match what is
// read back from a built module.
inline ResourceEntry Entry(ResourceId type, ResourceId name, std::uint16_t lang, ByteString data,
                           std::uint32_t codePage = 1252) {
    return ResourceEntry{std::move(type), std::move(name), lang, codePage, std::move(data)};
}

// The new module of an in-memory update, or why it was refused.
struct RewriteResult {
    // Set on success only; otherwise error says why the update was refused.
    std::optional<ByteString> bytes;
    std::string error;
    explicit operator bool() const { return bytes.has_value(); }
};

// Runs the in-memory update the way EndUpdateResource does: all old
// resources (unless dropped) plus add-or-replace of `add`.
inline RewriteResult Rewrite(const ByteString& file, const std::vector<ResourceEntry>& add,
                             std::vector<ResourceEntry>* expected = nullptr) {
    auto read = ReadPeImage(file);
    if (!read) return RewriteResult{std::nullopt, read.error};
    std::vector<PendingResource> pending;
    std::vector<ResourceEntry> result;
    for (const auto& r : read.image->resources) {
        // An old resource is described by its place in the file and carries no bytes; an added one
        // below has the flag false, a zero range and its own data.
        PendingResource p{r.type, r.name, r.language, r.codePage, true, r.dataOffset, r.dataSize, {}};
        pending.push_back(p);
        auto d = ResourceData(file, r);
        result.push_back(
            ResourceEntry{r.type, r.name, r.language, r.codePage, ByteString(d.begin(), d.end())});
    }
    for (const auto& a : add) {
        PendingResource p{a.type, a.name, a.language, a.codePage, false, 0, 0, a.data};
        bool replaced = false;
        // pending and result run in parallel, so one index serves both. The language must match
        // too: the same type and name in another language is added beside the old one. Later items
        // in `add` replace earlier ones with the same key.
        for (std::size_t i = 0; i < pending.size(); ++i)
            if (ResourceIdMatches(pending[i].type, a.type) && ResourceIdMatches(pending[i].name, a.name) &&
                pending[i].language == a.language) {
                pending[i] = p;
                result[i] = a;
                replaced = true;
            }
        if (!replaced) {
            pending.push_back(p);
            result.push_back(a);
        }
    }
    // Filled before the build, so it is set even when the build is refused, but not when reading
    // fails. Old resources come first in file order, then additions, so it may need Sorted before
    // comparing.
    if (expected) *expected = result;
    auto built = BuildModuleWithResources(file, *read.image, pending);
    if (!built) return RewriteResult{std::nullopt, built.error};
    ByteString bytes = built.plan->Flatten();  // while `pending`, which the plan views, lives
    // Checks that the size the plan announces is the number of bytes it really produces.
    if (bytes.size() != built.plan->Size()) return RewriteResult{std::nullopt, "plan size disagrees"};
    return RewriteResult{std::move(bytes), {}};
}

}  // namespace vorna::petest
