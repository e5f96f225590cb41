// Binding on its own: an old CodeView entry replaced, entries of other types
// kept, judged by binutils' objdump and llvm-readobj.  (The PDB writer's own
// tests are in tests/pdb/.)
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "VornaPdbTestSupport.h"
#include "i-libs/Libraries/UFileUtils.h"
#include "platform/pe/DebugDirectoryUpdate.h"
#include "platform/pe/PeImage.h"
#include "platform/pe/PeWriter.h"
#include "tests/platform/pe/pe_test_image.h"

namespace vorna::testing {
namespace {

// A module that has a CodeView entry already (mingw's --build-id): binding
// replaces it, keeps the directory's other bytes and the module readable,
// and binutils' objdump, reading the module on its own, finds our record.
TEST(BindingTest, BindingReplacesAnOldCodeViewEntry) {
    const std::string gcc = FindTool({"x86_64-w64-mingw32-gcc"});
    const std::string objdump = FindTool({"x86_64-w64-mingw32-objdump"});
    if (gcc.empty() || objdump.empty()) VORNA_MISSING_DATA() << "the x86_64 mingw-w64 toolchain is missing";
    TempDir dir("vornapdb-bind");
    WriteFile(dir / "m.c", "int main(void) { return 0; }\n");
    ASSERT_EQ(RunProgram(gcc, {"-O1", "-Wl,--build-id", "-o", dir / "m.exe", dir / "m.c"}, "").status, 0);
    ASSERT_NE(RunProgram(objdump, {"-p", dir / "m.exe"}, "").out.find("CodeView"), std::string::npos);

    ByteString record = {'R', 'S', 'D', 'S'};
    for (int i = 0; i < 16; ++i) record.push_back(static_cast<std::uint8_t>(0xA0 + i));
    for (std::uint8_t b : {1, 0, 0, 0}) record.push_back(b);
    for (char c : std::string("m.pdb")) record.push_back(static_cast<std::uint8_t>(c));
    record.push_back(0);
    CodeViewBinding binding;
    binding.recordSize = record.size();
    std::size_t sectionsSeen = 0;
    binding.makeRecord = [&](const std::vector<PeSection>& sections) {
        sectionsSeen = sections.size();
        return record;
    };
    std::string reason;
    ASSERT_EQ(BindCodeView(dir / "m.exe", binding, reason), BindResult::Written) << reason;
    const ByteString bound = LoadFileToBytes(dir / "m.exe");
    const auto read = ReadPeImage(bound);
    ASSERT_TRUE(read) << read.error;
    EXPECT_EQ(read.image->sections.size(), sectionsSeen);
    std::size_t codeView = 0;
    for (const auto& e : read.image->debugEntries) codeView += e.type == pe::kDebugTypeCodeView;
    EXPECT_EQ(codeView, 1u);
    const auto stored = CodeViewRecord(bound, *read.image);
    ASSERT_TRUE(stored);
    EXPECT_EQ(ByteString(stored->begin(), stored->end()), record);
    const std::string dump = RunProgram(objdump, {"-p", dir / "m.exe"}, "").out;
    // objdump prints the GUID as Data1, Data2, Data3 (little-endian) and the rest.
    EXPECT_NE(dump.find("signature a3a2a1a0a5a4a7a6a8a9aaabacadaeaf age 1 pdb m.pdb"), std::string::npos)
        << dump;
    // The same record again: nothing to do.
    EXPECT_EQ(BindCodeView(dir / "m.exe", binding, reason), BindResult::Unchanged);
    EXPECT_EQ(LoadFileToBytes(dir / "m.exe"), bound);
}

// Entries of other types, as linkers leave them, each with data bytes of its
// own: binding keeps every one of them (header and data) and adds exactly one
// CodeView entry, whether the directory moves behind a resource tree that
// grows in place, into a new section, or is carried along from the resource
// section.  The judges are binutils' objdump and llvm-readobj, which dumps
// each entry's data from its address.
struct OtherEntry {
    std::uint32_t type, size;
    bool mapped;  // false: in the file only (after the sections), address 0
};
const OtherEntry kOtherEntries[] = {
    {13, 0x30, true},  // POGO
    {12, 0x14, true},  // VC_FEATURE
    {16, 0x24, true},  // REPRO
    {20, 0x04, true},  // EX_DLLCHARACTERISTICS
    {1, 0x40, false},  // COFF symbols, not mapped
};

struct BindingCase {
    const char* name;
    bool plus;
    bool oldCodeView;
    bool full;         // the resource section has no room left before the next section
    bool noResources;  // the module has no resource section at all
    bool inResources;  // the directory and its data lie in the resource section
    bool newSection;   // the directory must end in a new section
};

const BindingCase kBindingCases[] = {
    {"pe32_room_behind_the_tree", false, true, false, false, false, false},
    {"pe64_room_behind_the_tree", true, false, false, false, false, false},
    {"pe32_full_resource_section", false, false, true, false, false, true},
    {"pe64_full_resource_section", true, true, true, false, false, true},
    {"pe64_no_resources", true, true, false, true, false, true},
    {"pe32_directory_in_resource_section", false, true, false, false, true, false},
};

// llvm-readobj --coff-debug-directory, one map of fields per entry
// ("Type" -> "0xD", "RawData" -> the bytes).
struct ReadobjEntry {
    std::map<std::string, std::string> fields;
    ByteString raw;
};
std::vector<ReadobjEntry> ReadobjDebugEntries(const std::string& text) {
    std::vector<ReadobjEntry> entries;
    std::istringstream lines(text);
    std::string line;
    bool inRaw = false;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const std::string t = line.substr(first);
        if (t == "DebugEntry {") {
            entries.emplace_back();
            continue;
        }
        if (entries.empty()) continue;
        if (t.rfind("RawData (", 0) == 0) {
            inRaw = true;
            continue;
        }
        if (inRaw) {
            if (t == ")") {
                inRaw = false;
                continue;
            }
            // 0000: 0D0E0F10 11121314 ...  |....|
            const std::size_t colon = t.find(": "), bar = t.find('|');
            if (colon == std::string::npos) continue;
            std::istringstream groups(
                t.substr(colon + 2, bar == std::string::npos ? std::string::npos : bar - colon - 2));
            std::string group;
            while (groups >> group)
                for (std::size_t i = 0; i + 1 < group.size(); i += 2)
                    entries.back().raw.push_back(
                        static_cast<std::uint8_t>(std::stoul(group.substr(i, 2), nullptr, 16)));
            continue;
        }
        const std::size_t colon = t.find(": ");
        if (colon != std::string::npos) entries.back().fields[t.substr(0, colon)] = t.substr(colon + 2);
    }
    return entries;
}

class BindingKeepsOtherEntries : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BindingKeepsOtherEntries, EveryOtherEntryKeepsItsHeaderAndData) {
    const BindingCase& c = GetParam();
    const std::string objdumpName = c.plus ? "x86_64-w64-mingw32-objdump" : "i686-w64-mingw32-objdump";
    const std::string objdump = FindTool({objdumpName});
    const std::string readobj = FindTool({"llvm-readobj", "llvm-readobj-14"});
    if (objdump.empty() || readobj.empty())
        VORNA_MISSING_DATA() << objdumpName
                             << " or llvm-readobj is missing (Debian packages "
                                "binutils-mingw-w64-i686, binutils-mingw-w64-x86-64, llvm)";

    using namespace petest;
    using pe::DebugDirectoryEntry;
    using pe::kDebugTypeCodeView;
    TestModule m;
    m.plus = c.plus;
    const std::uint32_t rsrcSize = c.inResources ? 0x600 : 0x300;
    if (c.noResources)
        m.sections = {{".text", kCode}, {".rdata", kReadOnly, 0x400}, {".data", kData}};
    else
        m.sections = {{".text", kCode},
                      {".rdata", kReadOnly, 0x400},
                      {".rsrc", kResources, rsrcSize},
                      {".data", kData}};
    // A full resource section: the tree alone takes nearly all of its page.
    if (!c.noResources)
        m.resources = {
            Entry(ResourceId::Number(10), ResourceId::Number(1), 0, Bytes(c.full ? 0xF60 : 0x20, 3))};
    m.overlay = Bytes(0x80, 0x77);
    BuiltModule built = BuildModule(m);
    ByteString& file = built.bytes;
    const std::size_t home = c.inResources ? 2 : 1;
    std::uint32_t homeRva = 0, homeRaw = 0;
    {
        const auto read = ReadPeImage(file);
        ASSERT_TRUE(read) << read.error;
        homeRva = read.image->sections[home].virtualAddress;
        homeRaw = read.image->sections[home].pointerToRawData;
    }
    // The directory at +0x100 of its section (behind the resource tree when
    // it lies there), the data from +0x200, 0x40 apart; the unmapped data
    // open the overlay.
    const std::uint32_t dirAt = 0x100 + (c.inResources ? 0x100 : 0);
    std::vector<OtherEntry> entries(std::begin(kOtherEntries), std::end(kOtherEntries));
    if (c.oldCodeView) entries.insert(entries.begin() + 2, OtherEntry{pe::kDebugTypeCodeView, 0x30, true});
    std::vector<ByteString> headers, data;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const OtherEntry& e = entries[k];
        ByteString d = Bytes(e.size, static_cast<std::uint8_t>(0x11 * (k + 1)));
        if (e.type == kDebugTypeCodeView) std::copy_n("RSDS", 4, d.begin());
        const std::uint32_t dataAt = dirAt + 0x100 + 0x40 * static_cast<std::uint32_t>(k);
        ByteString h(DebugDirectoryEntry::kSize, 0);
        Put32(h, DebugDirectoryEntry::kTimeDateStamp, 0x5F000100 + static_cast<std::uint32_t>(k));
        Put16(h, DebugDirectoryEntry::kMajorVersion, static_cast<std::uint16_t>(k + 1));
        Put16(h, DebugDirectoryEntry::kMinorVersion, static_cast<std::uint16_t>(0x20 + k));
        Put32(h, DebugDirectoryEntry::kType, e.type);
        Put32(h, DebugDirectoryEntry::kSizeOfData, e.size);
        if (e.mapped) {
            Put32(h, DebugDirectoryEntry::kAddressOfRawData, homeRva + dataAt);
            Put32(h, DebugDirectoryEntry::kPointerToRawData, homeRaw + dataAt);
            std::copy(d.begin(), d.end(), file.begin() + homeRaw + dataAt);
        } else {
            Put32(h, DebugDirectoryEntry::kPointerToRawData, static_cast<std::uint32_t>(built.overlayOffset));
            std::copy(d.begin(), d.end(), file.begin() + static_cast<std::ptrdiff_t>(built.overlayOffset));
        }
        std::copy(h.begin(), h.end(), file.begin() + homeRaw + dirAt + DebugDirectoryEntry::kSize * k);
        if (e.type != kDebugTypeCodeView) {
            headers.push_back(h);
            data.push_back(d);
        }
    }
    std::size_t sectionsBefore = 0;
    {
        const auto read = ReadPeImage(file);
        ASSERT_TRUE(read) << read.error;
        const std::uint64_t dirs = read.image->DataDirectoryOffset();
        Put32(file, dirs + 8 * kDirDebug, homeRva + dirAt);
        Put32(file, dirs + 8 * kDirDebug + 4,
              static_cast<std::uint32_t>(DebugDirectoryEntry::kSize * entries.size()));
        sectionsBefore = read.image->sections.size();
    }
    ASSERT_EQ(ReadPeImage(file).image->debugEntries.size(), entries.size());

    TempDir dir("vornapdb-keep");
    const std::string path = dir / "m.exe";
    WriteFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    ASSERT_EQ(ReadPeImage(LoadFileToBytes(path)).image->debugEntries.size(), entries.size());
    ByteString record = {'R', 'S', 'D', 'S'};
    for (int i = 0; i < 16; ++i) record.push_back(static_cast<std::uint8_t>(0xC0 + i));
    for (std::uint8_t b : {1, 0, 0, 0}) record.push_back(b);
    for (char ch : std::string("m.pdb")) record.push_back(static_cast<std::uint8_t>(ch));
    record.push_back(0);
    CodeViewBinding binding;
    binding.recordSize = record.size();
    binding.makeRecord = [&](const std::vector<PeSection>&) { return record; };
    std::string reason;
    ASSERT_EQ(BindCodeView(path, binding, reason), BindResult::Written) << reason;

    // Our reader, with each entry's data looked up by file pointer and by address.
    const ByteString bound = LoadFileToBytes(path);
    const auto read = ReadPeImage(bound);
    ASSERT_TRUE(read) << read.error;
    const PeImage& image = *read.image;
    EXPECT_EQ(image.sections.size(), sectionsBefore + (c.newSection ? 1 : 0));
    ASSERT_EQ(image.debugEntries.size(), headers.size() + 1);
    std::size_t other = 0, codeView = 0;
    for (const auto& e : image.debugEntries) {
        if (e.type == kDebugTypeCodeView) {
            ++codeView;
            ASSERT_LE(std::uint64_t(e.pointerToRawData) + e.sizeOfData, bound.size());
            EXPECT_EQ(ByteString(bound.begin() + e.pointerToRawData,
                                 bound.begin() + e.pointerToRawData + e.sizeOfData),
                      record);
            continue;
        }
        ASSERT_LT(other, headers.size());
        SCOPED_TRACE("entry of type " + std::to_string(e.type));
        const ByteString& h = headers[other];
        const ByteString& d = data[other];
        ++other;
        // Characteristics, stamp, versions, type and size as they were.
        EXPECT_TRUE(std::equal(h.begin(), h.begin() + DebugDirectoryEntry::kAddressOfRawData,
                               bound.begin() + static_cast<std::ptrdiff_t>(e.entryOffset)));
        ASSERT_LE(std::uint64_t(e.pointerToRawData) + e.sizeOfData, bound.size());
        EXPECT_EQ(
            ByteString(bound.begin() + e.pointerToRawData, bound.begin() + e.pointerToRawData + e.sizeOfData),
            d)
            << "at the file pointer";
        if (LoadLE32(&h[DebugDirectoryEntry::kAddressOfRawData]) == 0) {
            EXPECT_EQ(e.addressOfRawData, 0u);
            continue;
        }
        const auto at = image.RvaToOffset(e.addressOfRawData, e.sizeOfData);
        ASSERT_TRUE(at) << "the address lies outside the sections";
        EXPECT_EQ(*at, e.pointerToRawData);
        if (!c.inResources) {
            EXPECT_EQ(e.addressOfRawData, LoadLE32(&h[DebugDirectoryEntry::kAddressOfRawData]));
        }
    }
    EXPECT_EQ(codeView, 1u);
    if (!c.inResources) {
        // The old directory, its old CodeView entry and the data are left as
        // they were, unreferenced: the section keeps every byte.
        const auto& s = image.sections[home];
        EXPECT_TRUE(std::equal(file.begin() + homeRaw, file.begin() + homeRaw + 0x400,
                               bound.begin() + s.pointerToRawData));
    }

    // llvm-readobj: every field of every entry, the data read from the address.
    const auto judged = ReadobjDebugEntries(RunProgram(readobj, {"--coff-debug-directory", path}, "").out);
    ASSERT_EQ(judged.size(), headers.size() + 1);
    other = 0;
    for (const auto& j : judged) {
        const std::string type = j.fields.count("Type") ? j.fields.at("Type") : "";
        if (type.find("CodeView") != std::string::npos) {
            EXPECT_EQ(j.fields.count("PDBFileName") ? j.fields.at("PDBFileName") : "", "m.pdb");
            continue;
        }
        const ByteString& h = headers[other];
        const OtherEntry& e = kOtherEntries[other];
        ++other;
        SCOPED_TRACE("llvm-readobj, entry of type " + type);
        auto hex = [](std::uint32_t v) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%X", v);
            return std::string(text);
        };
        auto field = [&](const char* name) { return j.fields.count(name) ? j.fields.at(name) : "(none)"; };
        EXPECT_NE(type.find("(" + hex(e.type) + ")"), std::string::npos);
        EXPECT_NE(field("TimeDateStamp").find(hex(LoadLE32(&h[DebugDirectoryEntry::kTimeDateStamp]))),
                  std::string::npos)
            << field("TimeDateStamp");
        EXPECT_EQ(field("MajorVersion"), hex(LoadLE16(&h[DebugDirectoryEntry::kMajorVersion])));
        EXPECT_EQ(field("MinorVersion"), hex(LoadLE16(&h[DebugDirectoryEntry::kMinorVersion])));
        EXPECT_EQ(field("SizeOfData"), hex(e.size));
        if (e.mapped) {
            EXPECT_EQ(j.raw, data[other - 1]);
        }
    }

    // objdump: the same entries in the same order (type, size, address,
    // file pointer), our record in the CodeView entry.
    const std::string dump = RunProgram(objdump, {"-p", path}, "").out;
    const std::size_t table = dump.find("Type                Size     Rva      Offset\n");
    ASSERT_NE(table, std::string::npos) << dump;
    std::istringstream rows(dump.substr(table));
    std::string row;
    std::getline(rows, row);
    for (const auto& e : image.debugEntries) {
        std::getline(rows, row);
        std::istringstream words(row);
        std::uint32_t type = 0;
        std::string name, size, rva, offset;
        words >> type >> name >> size >> rva >> offset;
        EXPECT_EQ(type, e.type) << row;
        EXPECT_EQ(std::stoul(size, nullptr, 16), e.sizeOfData) << row;
        EXPECT_EQ(std::stoul(rva, nullptr, 16), e.addressOfRawData) << row;
        EXPECT_EQ(std::stoul(offset, nullptr, 16), e.pointerToRawData) << row;
    }
    EXPECT_NE(dump.find("(format RSDS signature c3c2c1c0c5c4c7c6c8c9cacbcccdcecf age 1 pdb m.pdb)"),
              std::string::npos)
        << dump;
}

INSTANTIATE_TEST_SUITE_P(Layouts, BindingKeepsOtherEntries, ::testing::ValuesIn(kBindingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorna::testing
