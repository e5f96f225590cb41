// What must hold between a module and its copy rewritten with the "VORNA"
// resource, checked with gtest assertions:
//   - resources: every old entry kept with type, name, language, code page
//     and data; exactly one RT_RCDATA / "VORNA" / 0 entry holding the payload;
//     the tool's reader and the independent walk agree on both files, and the
//     new tree keeps the order the loader's binary search needs;
//   - structure: machine, entry point, image base, alignments and flags kept;
//     every section other than the resource section keeps its bytes, and its
//     RVA unless nothing but a data directory that follows it refers to it
//     (base relocations, discardable debug data); the section table is a
//     valid layout; data directories kept except resources, security and the
//     ones that follow a moved section; the bytes after the last section
//     (symbol table, appended data, certificate table) kept, with the symbol
//     table pointer, the security directory and the debug entries' file
//     pointers pointing at the same bytes;
//     the checksum right whenever the module had one.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/pe/FixtureSupport.h"
#include "platform/pe/PeImage.h"

namespace vorna::fixtures {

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

// Resource checks: `before` is the original file, `after` the rewritten one.
inline void CheckResources(const Bytes& before, const Bytes& after, const Bytes& payload) {
    auto fb = ParseFacts(before);
    auto fa = ParseFacts(after);
    ASSERT_TRUE(fb && fa) << "not a PE file";
    ResourceWalk walkBefore = WalkResources(before, *fb);
    ResourceWalk walkAfter = WalkResources(after, *fa);
    ASSERT_TRUE(walkBefore.problems.empty()) << "fixture itself: " << walkBefore.problems.front();
    for (auto& p : walkAfter.problems) ADD_FAILURE() << "rewritten resource tree: " << p;

    auto expected = ExpectedAfterEmbedding(walkBefore.resources, payload);
    auto got = Sorted(walkAfter.resources);
    EXPECT_EQ(got, expected) << "resources after embedding:\n"
                             << Describe(got) << "expected:\n"
                             << Describe(expected);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), IsVornaNeutral), 1);

    auto readerBefore = ReaderResources(before);
    auto readerAfter = ReaderResources(after);
    ASSERT_TRUE(readerBefore) << "the tool's reader refuses the original module";
    ASSERT_TRUE(readerAfter) << "the tool's reader refuses the rewritten module";
    EXPECT_EQ(Sorted(*readerBefore), Sorted(walkBefore.resources))
        << "reader and independent walk disagree (original)";
    EXPECT_EQ(Sorted(*readerAfter), got) << "reader and independent walk disagree (rewritten)";
}

inline bool SectionMayMove(const PeFacts& f, const Section& s) {
    // Base relocations are found through their directory only; discardable
    // sections (the C runtime's DWARF data) are never mapped for code to use.
    if (s.characteristics & 0x02000000u) return true;
    Directory reloc = f.Dir(5);
    return reloc.rva && reloc.rva >= s.virtualAddress &&
           reloc.rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize);
}

inline bool SameBytes(const Bytes& a, size_t atA, const Bytes& b, size_t atB, size_t n) {
    if (atA + n > a.size() || atB + n > b.size()) return false;
    return std::equal(a.begin() + long(atA), a.begin() + long(atA + n), b.begin() + long(atB));
}

inline void CheckStructure(const Bytes& before, const Bytes& after) {
    auto ob = ParseFacts(before);
    auto oa = ParseFacts(after);
    ASSERT_TRUE(ob && oa) << "not a PE file";
    const PeFacts& b = *ob;
    const PeFacts& a = *oa;

    EXPECT_EQ(a.pe32plus, b.pe32plus);
    EXPECT_EQ(a.machine, b.machine);
    EXPECT_EQ(a.characteristics, b.characteristics);
    EXPECT_EQ(a.entryPoint, b.entryPoint);
    EXPECT_EQ(a.imageBase, b.imageBase);
    EXPECT_EQ(a.sectionAlignment, b.sectionAlignment);
    EXPECT_EQ(a.fileAlignment, b.fileAlignment);
    EXPECT_EQ(a.subsystem, b.subsystem);
    EXPECT_EQ(a.dllCharacteristics, b.dllCharacteristics);

    // A valid layout: RVAs ascending and contiguous, SizeOfImage covering the
    // last section, raw data aligned and not overlapping.
    uint32_t va = 0;
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const Section& s = a.sections[i];
        if (i) {
            EXPECT_EQ(s.virtualAddress, va)
                << "section " << s.name << " does not follow the previous one directly (gap or overlap)";
        }
        uint32_t span = std::max(s.virtualSize, s.rawSize);
        va = s.virtualAddress + ((span + a.sectionAlignment - 1) / a.sectionAlignment) * a.sectionAlignment;
        if (s.rawSize) {
            EXPECT_EQ(s.rawPointer % a.fileAlignment, 0u) << s.name;
            EXPECT_EQ(s.rawSize % a.fileAlignment, 0u) << s.name;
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

    // Sections other than the resource one.
    Directory resB = b.Dir(2);
    const Section* rsrcB = resB.rva ? b.SectionOf(resB.rva) : nullptr;
    std::set<uint32_t> movedRvas;
    for (auto& s : b.sections) {
        if (&s == rsrcB) continue;
        auto it = std::find_if(a.sections.begin(), a.sections.end(),
                               [&](const Section& t) { return t.name == s.name; });
        if (it == a.sections.end()) {
            ADD_FAILURE() << "section " << s.name << " is gone";
            continue;
        }
        if (it->virtualAddress != s.virtualAddress) {
            EXPECT_TRUE(SectionMayMove(b, s))
                << "section " << s.name << " moved from RVA 0x" << std::hex << s.virtualAddress << " to 0x"
                << it->virtualAddress << " although code may address it";
            movedRvas.insert(s.virtualAddress);
        }
        EXPECT_EQ(it->virtualSize, s.virtualSize) << s.name;
        EXPECT_EQ(it->characteristics, s.characteristics) << s.name;
        EXPECT_TRUE(
            SameBytes(before, s.rawPointer, after, it->rawPointer, std::min(s.rawSize, it->rawSize)) &&
            (it->rawSize >= std::min(s.rawSize, s.virtualSize)))
            << "bytes of section " << s.name << " changed";
    }

    // Data directories (the debug directory's entries are checked below).
    for (size_t i = 0; i < std::max(a.directories.size(), b.directories.size()); ++i) {
        if (i == 2 || i == 4) continue;
        Directory db = b.Dir(i), da = a.Dir(i);
        const Section* home = db.rva ? b.SectionOf(db.rva) : nullptr;
        if (home && movedRvas.count(home->virtualAddress)) {
            // Must follow its section.
            auto it = std::find_if(a.sections.begin(), a.sections.end(),
                                   [&](const Section& t) { return t.name == home->name; });
            ASSERT_NE(it, a.sections.end());
            EXPECT_EQ(da.rva, db.rva - home->virtualAddress + it->virtualAddress)
                << "directory " << i << " did not follow its section";
            EXPECT_EQ(da.size, db.size) << "directory " << i;
        } else {
            EXPECT_EQ(da, db) << "data directory " << i << " changed";
        }
    }
    EXPECT_NE(a.Dir(2).rva, 0u) << "no resource directory";

    // The tail after the sections: same bytes; the symbol table pointer and the
    // certificate table entry point at the same bytes as before.
    const uint64_t tailB = b.TailStart(before.size()), tailA = a.TailStart(after.size());
    ASSERT_LE(tailB, before.size());
    ASSERT_LE(tailA, after.size());
    EXPECT_EQ(after.size() - tailA, before.size() - tailB) << "size of the data after the last section";
    EXPECT_TRUE(SameBytes(before, tailB, after, tailA, before.size() - tailB))
        << "data after the last section changed";
    if (b.pointerToSymbolTable) {
        EXPECT_EQ(a.numberOfSymbols, b.numberOfSymbols);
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

    // Debug directory entries: same data at the same RVA, and their file
    // pointer at the same bytes.
    Directory debugB = b.Dir(6), debugA = a.Dir(6);
    if (debugB.rva && debugB.size % 28 == 0) {
        auto atB = b.Offset(debugB.rva, debugB.size), atA = a.Offset(debugA.rva, debugA.size);
        ASSERT_TRUE(atB && atA) << "debug directory outside the sections";
        for (uint32_t i = 0; i < debugB.size / 28; ++i) {
            size_t eb = *atB + 28 * i, ea = *atA + 28 * i;
            uint32_t size = Le32(before, eb + 16), rvaB = Le32(before, eb + 20), ptrB = Le32(before, eb + 24);
            EXPECT_EQ(Le32(after, ea + 16), size) << "debug entry " << i;
            EXPECT_EQ(Le32(after, ea + 20), rvaB) << "debug entry " << i;
            uint32_t ptrA = Le32(after, ea + 24);
            if (ptrB) {
                EXPECT_TRUE(SameBytes(before, ptrB, after, ptrA, size))
                    << "debug entry " << i << " PointerToRawData 0x" << std::hex << ptrA
                    << " does not point at its data";
            }
        }
    }

    uint32_t sum = PeChecksum(after.data(), after.size(), a.checkSumOffset);
    if (b.checkSum) {
        EXPECT_EQ(a.checkSum, sum) << "checksum not recomputed";
    } else {
        EXPECT_TRUE(a.checkSum == 0 || a.checkSum == sum) << "checksum set wrongly";
    }
}

}  // namespace vorna::fixtures
