// Shared pieces of the vornainfo tests: modules with embedded debug data
// built from a MAP file, and MAP-side expectations.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "debuginfo/BinDebugGenerator.h"
#include "platform/ByteIO.h"
#include "debuginfo/MapScanner.h"
#include "debuginfo/NameEncoding.h"
#include "tool/ResourceEmbedding.h"
#include "tests/support/TestFiles.h"
#include "TestSystem.h"
#include "i-libs/Libraries/UCompressor.h"

namespace vorna::vornainfo_testing {

namespace fs = std::filesystem;

using vorna::testing::ReadBytes;
using vorna::testing::RunResult;
using vorna::testing::TempDir;
using vorna::testing::WriteBytes;

inline std::string SampleDir() { return std::string(VORNA_SOURCE_DIR) + "/sample"; }
inline std::string RealDir(const std::string& slug) {
    return std::string(VORNA_TESTDATA_DIR) + "/real/" + slug;
}

// Copies a module and its MAP file into `dir` as <base>.<the module's
// extension> and <base>.map, the MAP's time set to the module's (vornapack
// refuses an old MAP file).
inline std::string CopyModule(const TempDir& dir, const std::string& exe, const std::string& map,
                              const std::string& base) {
    std::string exeCopy = dir / (base + fs::path(exe).extension().string());
    std::string mapCopy = dir / (base + ".map");
    fs::copy_file(exe, exeCopy, fs::copy_options::overwrite_existing);
    fs::copy_file(map, mapCopy, fs::copy_options::overwrite_existing);
    fs::permissions(exeCopy, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(mapCopy, fs::perms::owner_read | fs::perms::owner_write);
    std::time_t now = std::time(nullptr);
    vorna::testing::SetModifiedTime(exeCopy, now);
    vorna::testing::SetModifiedTime(mapCopy, now);
    return exeCopy;
}

// The debug data of a MAP file, as the tool's conversion writes them.
inline ByteString DebugDataOfMap(const std::string& mapPath) {
    if (!MapFileToDebugFile(mapPath)) throw std::runtime_error("no debug data for " + mapPath);
    std::string jdbg = mapPath.substr(0, mapPath.rfind('.')) + ".jdbg";
    ByteString data = ReadBytes(jdbg);
    fs::remove(jdbg);
    return data;
}

// Stores container bytes in the module as its "VORNA" resource, the way the
// tool does (through the .vorna file beside it).
inline void EmbedContainer(const std::string& exePath, std::span<const std::uint8_t> container) {
    std::string vorna = exePath.substr(0, exePath.rfind('.')) + ".vorna";
    WriteBytes(vorna, container);
    bool embedded = EmbedPackedData(exePath);
    fs::remove(vorna);
    if (!embedded) throw std::runtime_error("cannot embed into " + exePath);
}

// ASCII letters folded: the debug data keep the letter case of the first of
// several names that differ only in case.
inline std::string Fold(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline std::string Utf8(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Runs a built program with the arguments, standard input from `input`.
inline vorna::testing::RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& input, const TempDir&) {
    return vorna::testing::RunProgram(program, args, "", input);
}

inline std::string BinDir() {
    if (const char* dir = std::getenv("VORNA_BIN_DIR"); dir && *dir) return fs::absolute(dir).string();
    return std::string(VORNA_BINARY_DIR) + "/bin";
}

// A name as the debug data give it back: a name made only of identifier
// characters is stored 6 bits per character, every character other than an
// ASCII letter or digit reading back as "_" (at most 255 characters).
inline std::u16string AsStoredName(std::u16string name) {
    std::size_t first = (name.size() > 1 && name[0] == u'@') ? 1 : 0;
    for (std::size_t i = first; i < name.size(); ++i)
        if (!IsNameChar(name[i])) return name;
    for (std::size_t i = first; i < name.size(); ++i) {
        char16_t c = name[i];
        bool plain = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
        if (!plain) name[i] = u'_';
    }
    if (name.size() > 255) name.resize(255);
    return name;
}

// A public name as read back: split at the first ".", each part stored as a
// name of its own.
inline std::string AsStoredProcedure(const std::u16string& name) {
    std::size_t dot = name.find(u'.');
    if (dot == 0) return {};
    if (dot == std::u16string::npos) return Fold(Utf8(AsStoredName(name)));
    std::u16string second = name.substr(dot + 1);
    std::string result = Utf8(AsStoredName(name.substr(0, dot)));
    if (!second.empty()) result += "." + Utf8(AsStoredName(second));
    return Fold(result);
}

// The MAP's own answer for a relative address.  Several publics or lines may
// share an address and which of them a lookup names is not fixed, so the
// answer lists all of them.
struct MapAnswer {
    bool inUnit = false;               // a unit piece holds the address
    std::string unit;                  // folded
    std::set<std::string> procedures;  // folded; "" when none qualifies
    std::uint32_t procedureOffset = 0;
    std::set<std::int32_t> lines;  // 0 when none qualifies
    std::uint32_t lineOffset = 0;
    std::string sourceFile;  // folded
};

// The MAP file read with the tool's own scanner.  Its tables are searched
// here independently of both readers: only entries of the code classes (the
// only ones the debug data keep), the unit piece that holds an address, and
// for publics, lines and source files the nearest entry at or below the
// address that does not lie before that piece.
class MapOracle {
public:
    explicit MapOracle(const std::string& mapPath) : map_(mapPath, 0) {
        std::set<std::uint16_t> seen;
        for (const TMapClassEntry& c : map_.ClassTable()) {
            std::u16string cls = TAbstractMapParser::MapTextToString(c.ClassPos, false);
            if ((cls == u"CODE" || cls == u"ICODE") && !seen.contains(c.SegNumber))
                codeSegments_.insert(c.SegNumber);
            seen.insert(c.SegNumber);
        }
        for (const TMapUnitEntry& u : map_.UnitTable())
            if (IsCode(u.SegNumber)) units_.push_back(u);
        for (const TMapPublicEntry& p : map_.PublicTable())
            if (IsCode(p.SegNumber))
                publicsAt_[p.RelAddr].insert(
                    AsStoredProcedure(TAbstractMapParser::MapTextToString(p.NamePos, true)));
        for (const TMapLineEntry& l : map_.LineTable())
            if (IsCode(l.SegNumber)) linesAt_[l.RelAddr].insert(l.LineNo);
        for (const TMapSourceEntry& e : map_.SourceTable())
            if (IsCode(e.SegNumber))
                sourceAt_[e.RelAddr] =
                    Fold(Utf8(AsStoredName(TAbstractMapParser::MapTextToString(e.FilePos, false))));
    }

    const TMapScanner& Scanner() const { return map_; }
    bool IsCode(std::uint16_t segment) const { return codeSegments_.contains(segment); }
    const std::map<std::uint32_t, std::set<std::string>>& PublicsByAddress() const { return publicsAt_; }
    const std::map<std::uint32_t, std::set<std::int32_t>>& LinesByAddress() const { return linesAt_; }

    MapAnswer At(std::uint32_t rel) const {
        MapAnswer a;
        a.procedures = {""};
        a.lines = {0};
        const TMapUnitEntry* piece = nullptr;
        for (auto it = units_.rbegin(); it != units_.rend(); ++it)
            if (it->StartAddr <= rel && rel < it->EndAddr) {
                piece = &*it;
                break;
            }
        if (!piece) return a;
        a.inUnit = true;
        const std::uint32_t start = piece->StartAddr;
        a.unit = Fold(Utf8(AsStoredName(TAbstractMapParser::MapTextToString(piece->UnitPos, false))));
        if (auto p = AtOrBelow(publicsAt_, rel); p != publicsAt_.end() && p->first >= start) {
            a.procedures = p->second;
            a.procedureOffset = rel - p->first;
        }
        if (auto l = AtOrBelow(linesAt_, rel); l != linesAt_.end() && l->first >= start) {
            a.lines = l->second;
            a.lineOffset = rel - l->first;
        }
        if (auto s = AtOrBelow(sourceAt_, rel); s != sourceAt_.end() && s->first >= start)
            a.sourceFile = s->second;
        return a;
    }

private:
    template <class Map>
    static typename Map::const_iterator AtOrBelow(const Map& m, std::uint32_t rel) {
        auto it = m.upper_bound(rel);
        if (it == m.begin()) return m.end();
        return std::prev(it);
    }

    TMapScanner map_;
    std::set<std::uint16_t> codeSegments_;
    std::vector<TMapUnitEntry> units_;
    std::map<std::uint32_t, std::set<std::string>> publicsAt_;
    std::map<std::uint32_t, std::set<std::int32_t>> linesAt_;
    std::map<std::uint32_t, std::string> sourceAt_;
};

}  // namespace vorna::vornainfo_testing
