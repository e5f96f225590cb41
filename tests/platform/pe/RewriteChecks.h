// What must hold between a module and its copy rewritten with new resources,
// checked with gtest assertions through the independent view of PeView.h:
//   - resources: exactly the expected ones (type, name, language, code page,
//     data); the tool's reader and the independent walk agree on both files;
//     the new tree keeps the order the loader's binary search needs, and its
//     data start on 8-byte boundaries;
//   - headers: machine, time stamp, flags, entry point, image base,
//     alignments, subsystem kept; SizeOfHeaders, SizeOfImage and
//     SizeOfInitializedData agree with the new section table; the checksum
//     right whenever the module had one, zero otherwise;
//   - sections: the old ones keep their place in the table, name and flags;
//     every one but the rewritten resource section keeps its sizes and its
//     bytes (with the padding up to the file alignment that the loader reads
//     after a raw size that stops short of it), and its RVA unless it is
//     discardable and holds no entry point; new sections come after; the
//     table is a valid layout;
//   - data directories kept except resources and security, or moved with
//     their section; the bytes after the last section (symbol table, appended
//     data, certificate table) kept, with the symbol table pointer, the
//     security directory and the debug entries pointing at the same bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pe/PeImage.h"
#include "tests/fixtures/PeChecksum.h"
#include "tests/platform/pe/PeView.h"

namespace vorna::fixtures {

// Section flags the checks read.
constexpr uint32_t kInitializedDataSection = 0x00000040u;
constexpr uint32_t kDiscardableSection = 0x02000000u;

inline Resource FromEntry(const vorna::ResourceEntry& e) {
    Resource r;
    if (e.type.isName)
        r.typeName = e.type.name;
    else
        r.typeId = e.type.id;
    if (e.name.isName)
        r.name = e.name.name;
    else
        r.nameId = e.name.id;
    r.language = e.language;
    r.codePage = e.codePage;
    r.data = e.data;
    return r;
}

inline bool IsVornaNeutral(const Resource& r) {
    std::u16string upper = r.name;
    for (auto& c : upper)
        if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    return r.typeName.empty() && r.typeId == 10 && upper == u"VORNA" && r.language == 0;
}

inline std::vector<Resource> Sorted(std::vector<Resource> v) {
    std::stable_sort(v.begin(), v.end());
    return v;
}

// The resources the tool's reader lists, in the independent form; nothing
// when the reader refuses the file.
inline std::optional<std::vector<Resource>> ReaderResources(const Bytes& file) {
    auto listed = vorna::ListResources(file);
    if (!listed) return std::nullopt;
    std::vector<Resource> out;
    for (auto& e : *listed) out.push_back(FromEntry(e));
    return out;
}

// The resources a module should hold after the embedding of `payload`.
inline std::vector<Resource> ExpectedAfterEmbedding(const std::vector<Resource>& before,
                                                    const Bytes& payload) {
    std::vector<Resource> out;
    for (auto& r : before)
        if (!IsVornaNeutral(r)) out.push_back(r);
    Resource v;
    v.typeId = 10;
    v.name = u"VORNA";
    v.language = 0;
    v.codePage = 0;
    v.data = payload;
    out.push_back(v);
    return Sorted(out);
}

inline std::string Describe(const std::vector<Resource>& rs) {
    std::string out;
    for (auto& r : rs) out += "  " + ListingLine(r) + " cp " + std::to_string(r.codePage) + "\n";
    return out;
}

// Resource checks: `before` is the original file, `after` the rewritten one,
// `expected` the resources it must hold.
inline void CheckResources(const Bytes& before, const Bytes& after, const std::vector<Resource>& expected) {
    auto fb = ParseFacts(before);
    auto fa = ParseFacts(after);
    ASSERT_TRUE(fb && fa) << "not a PE file";
    ResourceWalk walkBefore = WalkResources(before, *fb);
    ResourceWalk walkAfter = WalkResources(after, *fa);
    ASSERT_TRUE(walkBefore.problems.empty()) << "module before the rewrite: " << walkBefore.problems.front();
    for (auto& p : walkAfter.problems) ADD_FAILURE() << "rewritten resource tree: " << p;

    auto want = Sorted(expected);
    auto got = Sorted(walkAfter.resources);
    EXPECT_EQ(got, want) << "resources after the rewrite:\n"
                         << Describe(got) << "expected:\n"
                         << Describe(want);
    for (size_t i = 0; i < walkAfter.resources.size(); ++i)
        EXPECT_EQ(walkAfter.dataRvas[i] % 8, 0u)
            << "data of " << ListingLine(walkAfter.resources[i]) << " not 8-aligned";

    auto readerBefore = ReaderResources(before);
    auto readerAfter = ReaderResources(after);
    ASSERT_TRUE(readerBefore) << "the tool's reader refuses the original module";
    ASSERT_TRUE(readerAfter) << "the tool's reader refuses the rewritten module";
    EXPECT_EQ(Sorted(*readerBefore), Sorted(walkBefore.resources))
        << "reader and independent walk disagree (original)";
    EXPECT_EQ(Sorted(*readerAfter), got) << "reader and independent walk disagree (rewritten)";
}

inline bool SameBytes(const Bytes& a, size_t atA, const Bytes& b, size_t atB, size_t n) {
    if (atA + n > a.size() || atB + n > b.size()) return false;
    return std::equal(a.begin() + long(atA), a.begin() + long(atA + n), b.begin() + long(atB));
}

// The bytes [begin, end) of a file with the RVA and file pointer of its debug
// entries cleared: the rewrite may fix those.
inline Bytes WithoutDebugPointers(const Bytes& file, const PeFacts& f, uint64_t begin, uint64_t end) {
    Bytes out(file.begin() + long(begin), file.begin() + long(end));
    for (auto& e : f.debugEntries)
        for (size_t k = 20; k < 28; ++k)
            if (e.at + k >= begin && e.at + k < end) out[e.at + k - begin] = 0;
    return out;
}

inline void CheckStructure(const Bytes& before, const Bytes& after) {
    auto ob = ParseFacts(before);
    auto oa = ParseFacts(after);
    ASSERT_TRUE(ob && oa) << "not a PE file";
    const PeFacts& b = *ob;
    const PeFacts& a = *oa;

    EXPECT_EQ(a.pe32plus, b.pe32plus);
    EXPECT_EQ(a.machine, b.machine);
    EXPECT_EQ(a.timeDateStamp, b.timeDateStamp);
    EXPECT_EQ(a.characteristics, b.characteristics);
    EXPECT_EQ(a.entryPoint, b.entryPoint);
    EXPECT_EQ(a.imageBase, b.imageBase);
    EXPECT_EQ(a.sectionAlignment, b.sectionAlignment);
    EXPECT_EQ(a.fileAlignment, b.fileAlignment);
    EXPECT_EQ(a.subsystem, b.subsystem);
    EXPECT_EQ(a.dllCharacteristics, b.dllCharacteristics);
    EXPECT_EQ(a.numberOfSymbols, b.numberOfSymbols);
    EXPECT_NE(a.Dir(2).rva, 0u) << "no resource directory";

    // The sections holding the resource tree, before and after.
    const size_t treeB = b.IndexOf(b.Dir(2).rva), treeA = a.IndexOf(a.Dir(2).rva);

    // A valid layout: headers before the first section, RVAs aligned,
    // ascending and contiguous, SizeOfImage covering the last section, raw
    // data aligned and not overlapping.  A raw size may stop short of the
    // file alignment only on a section the rewrite kept as it was.
    EXPECT_GE(a.sizeOfHeaders, a.sectionTableEnd) << "SizeOfHeaders does not cover the section table";
    EXPECT_EQ(a.sizeOfHeaders % a.fileAlignment, 0u) << "SizeOfHeaders";
    if (!a.sections.empty()) {
        EXPECT_LE(a.sizeOfHeaders, a.sections[0].virtualAddress) << "headers overlap the first section";
    }
    uint32_t va = 0;
    int64_t initializedB = 0, initializedA = 0;
    for (auto& s : b.sections)
        if (s.characteristics & kInitializedDataSection) initializedB += s.rawSize;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const Section& s = a.sections[i];
        if (s.characteristics & kInitializedDataSection) initializedA += s.rawSize;
        EXPECT_EQ(s.virtualAddress % a.sectionAlignment, 0u) << s.name;
        if (i) {
            EXPECT_EQ(s.virtualAddress, va)
                << "section " << s.name << " does not follow the previous one directly (gap or overlap)";
        }
        uint32_t span = std::max(s.virtualSize, s.rawSize);
        va = s.virtualAddress + ((span + a.sectionAlignment - 1) / a.sectionAlignment) * a.sectionAlignment;
        if (s.rawSize) {
            EXPECT_EQ(s.rawPointer % a.fileAlignment, 0u) << s.name;
            if (s.rawSize % a.fileAlignment) {
                EXPECT_TRUE(i < b.sections.size() && i != treeA && b.sections[i].rawSize == s.rawSize)
                    << "raw size of " << s.name << " stops short of the file alignment";
            }
            EXPECT_LE(uint64_t(s.rawPointer) + s.rawSize, after.size()) << s.name;
            for (auto& t : a.sections) {
                if (&t != &s && t.rawSize) {
                    EXPECT_TRUE(t.rawPointer >= s.rawPointer + s.rawSize ||
                                s.rawPointer >= t.rawPointer + t.rawSize)
                        << s.name << " and " << t.name << " share file bytes";
                }
            }
        }
    }
    EXPECT_EQ(a.sizeOfImage, va) << "SizeOfImage";
    EXPECT_EQ(int64_t(a.sizeOfInitializedData) - int64_t(b.sizeOfInitializedData),
              initializedA - initializedB)
        << "SizeOfInitializedData does not follow the raw sizes of initialized data";

    // The old sections keep their place in the table, their name and flags;
    // all but the resource section rewritten in place keep their sizes and
    // bytes, and their RVA unless only a directory that follows them refers
    // to them (discardable, no entry point).
    ASSERT_GE(a.sections.size(), b.sections.size()) << "a section is gone";
    std::set<uint32_t> movedRvas;
    for (size_t i = 0; i < b.sections.size(); ++i) {
        const Section& s = b.sections[i];
        const Section& t = a.sections[i];
        EXPECT_EQ(t.name, s.name) << "section " << i;
        EXPECT_EQ(t.characteristics, s.characteristics) << s.name;
        if (i == treeB && i == treeA) continue;
        if (t.virtualAddress != s.virtualAddress) {
            const bool holdsEntry = b.entryPoint >= s.virtualAddress && b.entryPoint < s.MappedEnd();
            EXPECT_TRUE((s.characteristics & kDiscardableSection) && !holdsEntry)
                << "section " << s.name << " moved from RVA 0x" << std::hex << s.virtualAddress << " to 0x"
                << t.virtualAddress << " although code may address it";
            movedRvas.insert(s.virtualAddress);
        }
        EXPECT_EQ(t.virtualSize, s.virtualSize) << s.name;
        ASSERT_EQ(t.rawSize, s.rawSize) << s.name;
        const auto [beginB, endB] = b.FileExtent(s, before.size());
        const auto [beginA, endA] = a.FileExtent(t, after.size());
        ASSERT_LE(endB, before.size()) << "raw data of " << s.name << " run past the end of the original";
        ASSERT_LE(endA, after.size()) << "raw data of " << s.name << " run past the end of the file";
        EXPECT_GE(endA - beginA, endB - beginB) << "other data took the padding of section " << s.name;
        const uint64_t kept = std::min(endB - beginB, endA - beginA);
        EXPECT_TRUE(WithoutDebugPointers(before, b, beginB, beginB + kept) ==
                    WithoutDebugPointers(after, a, beginA, beginA + kept))
            << "bytes of section " << s.name << " changed";
    }
    // Where an RVA of the old module lies in the new one.
    auto followed = [&](uint32_t rva) {
        const size_t i = b.IndexOf(rva);
        if (!rva || i == b.sections.size() || !movedRvas.count(b.sections[i].virtualAddress)) return rva;
        return rva - b.sections[i].virtualAddress + a.sections[i].virtualAddress;
    };

    // Data directories (the certificate table is checked below).
    for (size_t i = 0; i < std::max(a.directories.size(), b.directories.size()); ++i) {
        if (i == 2 || i == 4) continue;
        const Directory db = b.Dir(i), da = a.Dir(i);
        EXPECT_EQ(da, (Directory{followed(db.rva), db.size})) << "data directory " << i;
    }

    // The tail after the sections: same bytes; the symbol table pointer and the
    // certificate table entry point at the same bytes as before.
    const uint64_t tailB = b.TailStart(before.size()), tailA = a.TailStart(after.size());
    ASSERT_LE(tailB, before.size());
    ASSERT_LE(tailA, after.size());
    EXPECT_EQ(after.size() - tailA, before.size() - tailB) << "size of the data after the last section";
    EXPECT_TRUE(SameBytes(before, tailB, after, tailA, before.size() - tailB))
        << "data after the last section changed";
    if (b.pointerToSymbolTable) {
        ASSERT_LE(b.pointerToSymbolTable, before.size());
        EXPECT_TRUE(SameBytes(before, b.pointerToSymbolTable, after, a.pointerToSymbolTable,
                              before.size() - b.pointerToSymbolTable))
            << "PointerToSymbolTable 0x" << std::hex << a.pointerToSymbolTable
            << " does not point at the symbol table";
    } else {
        EXPECT_EQ(a.pointerToSymbolTable, 0u);
    }
    Directory certB = b.Dir(4), certA = a.Dir(4);
    if (certB.rva) {
        EXPECT_EQ(certA.size, certB.size);
        EXPECT_EQ(certA.rva % 8, 0u) << "certificate table not 8-aligned";
        EXPECT_TRUE(SameBytes(before, certB.rva, after, certA.rva, certB.size))
            << "security directory 0x" << std::hex << certA.rva << " does not point at the certificate table";
    } else {
        EXPECT_EQ(certA, certB);
    }

    // Debug directory entries: the same data at the same RVA (or moved with
    // their section), and their file pointer at the same bytes.
    ASSERT_EQ(a.debugEntries.size(), b.debugEntries.size()) << "debug entries";
    for (size_t i = 0; i < b.debugEntries.size(); ++i) {
        const DebugEntry& eb = b.debugEntries[i];
        const DebugEntry& ea = a.debugEntries[i];
        EXPECT_EQ(ea.size, eb.size) << "debug entry " << i;
        EXPECT_EQ(ea.rva, followed(eb.rva)) << "debug entry " << i;
        if (eb.pointer) {
            EXPECT_TRUE(SameBytes(before, eb.pointer, after, ea.pointer, eb.size))
                << "debug entry " << i << " PointerToRawData 0x" << std::hex << ea.pointer
                << " does not point at its data";
        }
    }

    if (b.checkSum) {
        EXPECT_EQ(a.checkSum, PeChecksum(after.data(), after.size(), a.checkSumOffset))
            << "checksum not recomputed";
    } else {
        EXPECT_EQ(a.checkSum, 0u) << "checksum set on a module that had none";
    }
}

// Everything a rewrite must keep, with `expected` the resources the new
// module holds.
inline void ExpectFaithfulRewrite(const Bytes& before, const Bytes& after,
                                  const std::vector<Resource>& expected) {
    CheckResources(before, after, expected);
    CheckStructure(before, after);
}

inline void ExpectFaithfulRewrite(const Bytes& before, const Bytes& after,
                                  const std::vector<vorna::ResourceEntry>& expected) {
    std::vector<Resource> resources;
    for (auto& e : expected) resources.push_back(FromEntry(e));
    ExpectFaithfulRewrite(before, after, resources);
}

// The same after the embedding of `payload`: the old resources but a neutral
// "VORNA" entry, and one neutral "VORNA" entry holding the payload.
inline void ExpectFaithfulEmbedding(const Bytes& before, const Bytes& after, const Bytes& payload) {
    auto facts = ParseFacts(before);
    ASSERT_TRUE(facts) << "not a PE file";
    auto expected = ExpectedAfterEmbedding(WalkResources(before, *facts).resources, payload);
    ExpectFaithfulRewrite(before, after, expected);
}

}  // namespace vorna::fixtures
