// An independent view of a PE file: its headers, section table, data
// directories, debug entries and resource tree, read here without the
// tool's own reader.
//
// The tests compare a module before and after a rewrite through it, and
// check the tool's reader against it, so a fault in the reader cannot hide a
// fault in the writer.  It reads only what the checks need and stops at
// anything odd.  Plain C++ only: the tests of every system use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ByteIO.h"

namespace vorna::fixtures {

using Bytes = std::vector<uint8_t>;

inline uint64_t Fnv1a64(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

struct Section {
    std::string name;
    uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0, characteristics = 0;
    uint32_t MappedEnd() const { return virtualAddress + std::max(virtualSize, rawSize); }
};

struct Directory {
    uint32_t rva = 0, size = 0;
    bool operator==(const Directory&) const = default;
};

// One entry of the debug directory, with where it stands in the file.
struct DebugEntry {
    size_t at = 0;  // file offset of the 28-byte entry
    uint32_t size = 0, rva = 0, pointer = 0;
};

struct PeFacts {
    bool pe32plus = false;
    uint16_t machine = 0, characteristics = 0, subsystem = 0, dllCharacteristics = 0;
    uint32_t timeDateStamp = 0, pointerToSymbolTable = 0, numberOfSymbols = 0;
    uint32_t entryPoint = 0, sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0;
    uint32_t sizeOfHeaders = 0, sizeOfInitializedData = 0, checkSum = 0;
    uint64_t imageBase = 0;
    size_t checkSumOffset = 0, sectionTableEnd = 0;
    std::vector<Directory> directories;
    std::vector<Section> sections;
    std::vector<DebugEntry> debugEntries;  // when the debug directory lies in raw data

    Directory Dir(size_t i) const { return i < directories.size() ? directories[i] : Directory{}; }
    // End of the last section's raw data: everything after it is the tail
    // (symbol table, appended data, certificate table).
    uint32_t RawEnd() const {
        uint32_t end = sizeOfHeaders;
        for (auto& s : sections)
            if (s.rawSize) end = std::max(end, s.rawPointer + s.rawSize);
        return end;
    }
    // The file bytes [begin, end) a section owns in a file of `fileSize`
    // bytes: its raw data and, when the raw size stops short of the file
    // alignment, the padding up to it (the loader reads it as the section's),
    // cut short by the end of the file and by anything that has its own place
    // there: another section's raw data, the symbol table, the certificate
    // table, debug data.
    std::pair<uint64_t, uint64_t> FileExtent(const Section& s, uint64_t fileSize) const {
        const uint64_t raw = uint64_t(s.rawPointer) + s.rawSize;
        if (!s.rawSize) return {s.rawPointer, s.rawPointer};
        uint64_t end = fileAlignment ? (raw + fileAlignment - 1) / fileAlignment * fileAlignment : raw;
        end = std::min(end, fileSize);
        auto stopAt = [&](uint64_t named) {
            if (named >= raw && named < end) end = named;
        };
        for (auto& t : sections)
            if (t.rawSize) stopAt(t.rawPointer);
        stopAt(pointerToSymbolTable);
        stopAt(Dir(4).rva);
        for (auto& e : debugEntries)
            if (e.pointer) stopAt(e.pointer);
        return {s.rawPointer, std::max(raw, end)};
    }
    // Where the tail of a file of `fileSize` bytes starts: after the headers
    // and every section's extent.
    uint64_t TailStart(uint64_t fileSize) const {
        uint64_t end = RawEnd();
        for (auto& s : sections) end = std::max(end, FileExtent(s, fileSize).second);
        return end;
    }
    const Section* SectionOf(uint32_t rva) const {
        for (auto& s : sections)
            if (rva >= s.virtualAddress && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize))
                return &s;
        return nullptr;
    }
    // The index of the section mapping `rva`, or the section count.
    size_t IndexOf(uint32_t rva) const {
        const Section* s = SectionOf(rva);
        return s ? size_t(s - sections.data()) : sections.size();
    }
    std::optional<size_t> Offset(uint32_t rva, uint32_t size) const {
        const Section* s = SectionOf(rva);
        if (!s) return std::nullopt;
        uint64_t inSection = rva - s->virtualAddress;
        if (inSection + size > s->rawSize) return std::nullopt;
        return size_t(s->rawPointer + inSection);
    }
};

// A field that runs past the end of the file reads as 0.
inline uint32_t Le16(const Bytes& b, size_t at) { return LoadLE<uint16_t>(b, at).value_or(0); }
inline uint32_t Le32(const Bytes& b, size_t at) { return LoadLE<uint32_t>(b, at).value_or(0); }
inline uint64_t Le64(const Bytes& b, size_t at) { return Le32(b, at) | uint64_t(Le32(b, at + 4)) << 32; }

inline std::optional<PeFacts> ParseFacts(const Bytes& b) {
    if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
    size_t pe = Le32(b, 0x3C);
    if (pe + 24 > b.size() || Le32(b, pe) != 0x4550) return std::nullopt;
    PeFacts f;
    f.machine = uint16_t(Le16(b, pe + 4));
    uint32_t nsec = Le16(b, pe + 6);
    f.timeDateStamp = Le32(b, pe + 8);
    f.pointerToSymbolTable = Le32(b, pe + 12);
    f.numberOfSymbols = Le32(b, pe + 16);
    uint32_t optSize = Le16(b, pe + 20);
    f.characteristics = uint16_t(Le16(b, pe + 22));
    size_t opt = pe + 24;
    if (opt + optSize > b.size()) return std::nullopt;
    uint32_t magic = Le16(b, opt);
    if (magic != 0x10B && magic != 0x20B) return std::nullopt;
    f.pe32plus = magic == 0x20B;
    f.entryPoint = Le32(b, opt + 16);
    f.imageBase = f.pe32plus ? Le64(b, opt + 24) : Le32(b, opt + 28);
    f.sectionAlignment = Le32(b, opt + 32);
    f.fileAlignment = Le32(b, opt + 36);
    f.sizeOfInitializedData = Le32(b, opt + 8);
    f.sizeOfImage = Le32(b, opt + 56);
    f.sizeOfHeaders = Le32(b, opt + 60);
    f.checkSumOffset = opt + 64;
    f.checkSum = Le32(b, opt + 64);
    f.subsystem = uint16_t(Le16(b, opt + 68));
    f.dllCharacteristics = uint16_t(Le16(b, opt + 70));
    size_t countAt = opt + (f.pe32plus ? 108 : 92);
    uint32_t count = std::min<uint32_t>(Le32(b, countAt), 16);
    for (uint32_t i = 0; i < count; ++i)
        f.directories.push_back({Le32(b, countAt + 4 + 8 * i), Le32(b, countAt + 8 + 8 * i)});
    size_t table = opt + optSize;
    if (table + 40ull * nsec > b.size()) return std::nullopt;
    f.sectionTableEnd = table + 40 * nsec;
    for (uint32_t i = 0; i < nsec; ++i) {
        size_t at = table + 40 * i;
        Section s;
        s.name.assign(reinterpret_cast<const char*>(&b[at]),
                      strnlen(reinterpret_cast<const char*>(&b[at]), 8));
        s.virtualSize = Le32(b, at + 8);
        s.virtualAddress = Le32(b, at + 12);
        s.rawSize = Le32(b, at + 16);
        s.rawPointer = Le32(b, at + 20);
        s.characteristics = Le32(b, at + 36);
        f.sections.push_back(s);
    }
    Directory debug = f.Dir(6);
    if (debug.rva && debug.size % 28 == 0)
        if (auto at = f.Offset(debug.rva, debug.size))
            for (uint32_t i = 0; i < debug.size / 28; ++i) {
                size_t e = *at + 28 * i;
                f.debugEntries.push_back({e, Le32(b, e + 16), Le32(b, e + 20), Le32(b, e + 24)});
            }
    return f;
}

inline std::string Utf16ToListing(const std::u16string& s) {
    std::string out;
    char buf[8];
    for (char16_t c : s) {
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out.push_back(char(c));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            out += buf;
        }
    }
    return out;
}

// One resource as the Windows API reports it.  Text names are kept as UTF-16.
struct Resource {
    std::u16string typeName, name;  // empty when the id is a number
    uint32_t typeId = 0, nameId = 0;
    uint16_t language = 0;
    uint32_t codePage = 0;
    Bytes data;
    bool operator==(const Resource&) const = default;
    auto Key() const { return std::tie(typeName, typeId, name, nameId, language); }
    bool operator<(const Resource& o) const { return Key() < o.Key(); }
};

inline std::string ListingLine(const Resource& r);
inline void PrintTo(const Resource& r, std::ostream* os) { *os << ListingLine(r) << " cp " << r.codePage; }

struct ResourceWalk {
    std::vector<Resource> resources;
    std::vector<uint32_t> dataRvas;     // where each resource's data lie, in the same order
    std::vector<std::string> problems;  // order or bounds faults, with where they were found
};

// Walks the three-level resource tree (type, name, language) and checks on
// the way what the loader's binary search relies on: in every directory the
// named entries come first, ordered by their upper-cased text, then the ids
// in ascending order.  Data entries must lie inside a section's raw data.
inline ResourceWalk WalkResources(const Bytes& b, const PeFacts& f) {
    ResourceWalk walk;
    Directory rd = f.Dir(2);
    if (rd.rva == 0) return walk;
    auto base = f.Offset(rd.rva, 16);
    if (!base) {
        walk.problems.push_back("resource directory outside the sections' raw data");
        return walk;
    }
    const Section* sec = f.SectionOf(rd.rva);
    size_t limit = sec->rawPointer + sec->rawSize;  // tree offsets stay inside this section
    auto readName = [&](uint32_t off, std::u16string& out) {
        size_t at = *base + off;
        if (at + 2 > limit) return false;
        uint32_t len = Le16(b, at);
        if (at + 2 + 2ull * len > limit) return false;
        for (uint32_t i = 0; i < len; ++i) out.push_back(char16_t(Le16(b, at + 2 + 2 * i)));
        return true;
    };
    auto upper = [](std::u16string s) {
        for (auto& c : s)
            if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
        return s;
    };
    struct Entry {
        bool named;
        std::u16string name;
        uint32_t id;
        uint32_t target;
    };
    auto readDir = [&](uint32_t off, const std::string& where, std::vector<Entry>& entries) {
        size_t at = *base + off;
        if (at + 16 > limit) {
            walk.problems.push_back(where + ": directory out of range");
            return false;
        }
        uint32_t named = Le16(b, at + 12), ids = Le16(b, at + 14);
        if (at + 16 + 8ull * (named + ids) > limit) {
            walk.problems.push_back(where + ": entries out of range");
            return false;
        }
        for (uint32_t i = 0; i < named + ids; ++i) {
            uint32_t nameField = Le32(b, at + 16 + 8 * i), target = Le32(b, at + 20 + 8 * i);
            Entry e{(nameField & 0x80000000u) != 0, {}, 0, target};
            if (e.named != (i < named))
                walk.problems.push_back(where + ": named/id entry counts do not match the entries");
            if (e.named) {
                if (!readName(nameField & 0x7FFFFFFFu, e.name)) {
                    walk.problems.push_back(where + ": name out of range");
                    return false;
                }
            } else {
                e.id = nameField;
            }
            if (!entries.empty()) {
                const Entry& p = entries.back();
                bool ordered = p.named && e.named     ? upper(p.name) < upper(e.name)
                               : p.named              ? true
                               : !p.named && !e.named ? p.id < e.id
                                                      : false;
                auto show = [](const Entry& x) {
                    return x.named ? "\"" + Utf16ToListing(x.name) + "\"" : "#" + std::to_string(x.id);
                };
                if (!ordered)
                    walk.problems.push_back(where + ": entries out of order or repeated: " + show(p) +
                                            " then " + show(e));
            }
            entries.push_back(e);
        }
        return true;
    };
    // The table an entry of the level above points at.
    auto subdirectory = [&](const Entry& e, const std::string& level, std::vector<Entry>& entries) {
        if (!(e.target & 0x80000000u)) {
            walk.problems.push_back(level + " entry points at data");
            return false;
        }
        return readDir(e.target & 0x7FFFFFFFu, level, entries);
    };
    std::vector<Entry> types;
    if (!readDir(0, "root", types)) return walk;
    for (auto& t : types) {
        std::vector<Entry> names;
        if (!subdirectory(t, "type", names)) continue;
        for (auto& n : names) {
            std::vector<Entry> langs;
            if (!subdirectory(n, "name", langs)) continue;
            for (auto& l : langs) {
                if (l.named || (l.target & 0x80000000u)) {
                    walk.problems.push_back("language entry malformed");
                    continue;
                }
                size_t at = *base + l.target;
                if (at + 16 > limit) {
                    walk.problems.push_back("data entry out of range");
                    continue;
                }
                uint32_t rva = Le32(b, at), size = Le32(b, at + 4);
                auto data = f.Offset(rva, size);
                if (!data) {
                    walk.problems.push_back("resource data outside the sections' raw data");
                    continue;
                }
                Resource r;
                r.typeName = t.named ? t.name : u"";
                r.typeId = t.named ? 0 : t.id;
                r.name = n.named ? n.name : u"";
                r.nameId = n.named ? 0 : n.id;
                r.language = uint16_t(l.id);
                r.codePage = Le32(b, at + 8);
                r.data.assign(b.begin() + long(*data), b.begin() + long(*data + size));
                walk.resources.push_back(std::move(r));
                walk.dataRvas.push_back(rva);
            }
        }
    }
    return walk;
}

// The line the Windows-side checker prints for a resource.
inline std::string ListingLine(const Resource& r) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " %u %zu %016llx", unsigned(r.language), r.data.size(),
                  static_cast<unsigned long long>(Fnv1a64(r.data.data(), r.data.size())));
    std::string type = r.typeName.empty() ? "#" + std::to_string(r.typeId) : Utf16ToListing(r.typeName);
    std::string name = r.name.empty() ? "#" + std::to_string(r.nameId) : Utf16ToListing(r.name);
    return "res " + type + " " + name + tail;
}

}  // namespace vorna::fixtures
