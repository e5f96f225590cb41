// Real MAP files written by Pascal linkers (shared test data, not part of the
// repository): every one converts, the result validates with its checksum,
// and the reader's lookups agree with the scanner's lookups on the tables the
// data was made from.
//
// Where the two may legitimately differ, an address is left out of the
// comparison (and counted), because the data keeps less than the tables:
// - only entries of the classes CODE and ICODE are in the data; where the
//   scanner's nearest entry (or the unit piece holding the address) belongs to
//   another class, or pieces of several classes overlap (old linkers start
//   every class at 0), the answers differ by design;
// - the data has no unit ends: the reader's unit is the last unit start at or
//   below the address, the scanner's the piece that holds it, so only
//   addresses held by exactly one piece, which is also the reader's, count;
// - several entries at one address: the scanner's binary search takes any of
//   them, the reader the last; there the reader's line must be one of theirs;
// - walked procedure and line lookups that run into the end marker answer
//   without comparing with the unit's start, the scanner does compare;
// - names: the reader gives back the first-added spelling of names equal but
//   for letter case, and a procedure name rebuilt from its two parts ("Foo."
//   reads "Foo", ".Foo" reads nothing); names compare ignoring case after
//   that rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "debuginfo/BinDebugFormat.h"
#include "debuginfo/BinDebugGenerator.h"
#include "debuginfo/BinDebugScanner.h"
#include "tests/support/MissingData.h"
#include "tests/support/RealMaps.h"
#include "debuginfo/NameEncoding.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> RealMaps() {
    std::vector<std::string> maps;
    for (const auto& map : testing::RealMapFiles().value_or(std::vector<fs::path>{}))
        maps.push_back(map.string());
    return maps;
}

// The procedure name the data gives back for a public's name.
std::u16string AsStoredProcName(const std::u16string& name) {
    const std::size_t dot = name.find(u'.');
    if (dot == std::u16string::npos) return name;
    if (dot == 0) return u"";
    if (dot + 1 == name.size()) return name.substr(0, dot);
    return name;
}

bool IsCodeClass(const TMapScanner& s, std::uint16_t seg) {
    for (const auto& c : s.ClassTable()) {
        if (c.SegNumber != seg) continue;
        const std::string_view cls = TAbstractMapParser::MapTextSpan(c.ClassPos, false);
        return cls == "CODE" || cls == "ICODE";
    }
    return false;
}

struct Counts {
    std::size_t asked = 0, units = 0, procs = 0, procsWalked = 0, lines = 0, linesWalked = 0, sources = 0;
};

class RealMapAgreement {
public:
    explicit RealMapAgreement(const TBinDebugGenerator& g) : g_(g) {
        for (const auto& u : g.UnitTable())
            if (IsCodeClass(g, u.SegNumber)) codeUnits_.push_back(&u);
    }

    // Index of the entry at `i`'s address is unique in the table.
    template <class Entry>
    static bool UniqueAt(const std::vector<Entry>& t, std::int32_t i) {
        const std::uint32_t a = MapTableKey(t[i]);
        return !((i > 0 && MapTableKey(t[i - 1]) == a) ||
                 (i + 1 < static_cast<std::int32_t>(t.size()) && MapTableKey(t[i + 1]) == a));
    }

    // Whether the walk of the code entries of `t` up to `addr` runs into the
    // end marker (no code entry above addr).
    template <class Entry>
    bool WalkEndsAtMarker(const std::vector<Entry>& t, std::uint32_t addr) const {
        for (auto it = t.rbegin(); it != t.rend(); ++it)
            if (IsCodeClass(g_, it->SegNumber)) return MapTableKey(*it) <= addr;
        return true;
    }

    void Check(const TBinDebugScanner& walked, const TBinDebugScanner& cached, std::uint32_t a,
               bool alsoWalked, Counts& n) {
        ++n.asked;
        // The unit: exactly one piece holds the address, a code piece, and it
        // is the one the reader's walk stops at.
        const TMapUnitEntry* holder = nullptr;
        int holders = 0;
        for (const auto& u : g_.UnitTable())
            if (u.StartAddr <= a && a < u.EndAddr) ++holders, holder = &u;
        if (holders != 1 || !IsCodeClass(g_, holder->SegNumber)) return;
        const TMapUnitEntry* readerUnit = nullptr;
        for (const auto* u : codeUnits_) {
            if (u->StartAddr > a) break;
            readerUnit = u;
        }
        if (readerUnit == nullptr || readerUnit->StartAddr != holder->StartAddr ||
            TAbstractMapParser::MapTextSpan(readerUnit->UnitPos, false) !=
                TAbstractMapParser::MapTextSpan(holder->UnitPos, false))
            return;
        ++n.units;
        const std::uint32_t unitStart = g_.UnitStartAt(a);
        ASSERT_EQ(cached.FindUnitStart(a), unitStart) << std::hex << a;
        ASSERT_TRUE(SameTextIgnoringCase(cached.FindUnitName(a), g_.UnitNameAt(a))) << std::hex << a;

        // Procedures.
        const auto& pubs = g_.PublicTable();
        const std::int32_t pi = TMapScanner::SearchTable(pubs, a);
        if (pi < 0 || (IsCodeClass(g_, pubs[pi].SegNumber) && UniqueAt(pubs, pi))) {
            std::uint32_t so = 0, ro = 0;
            const std::u16string expected = AsStoredProcName(g_.PublicNameAt(a, so));
            ++n.procs;
            ASSERT_TRUE(SameTextIgnoringCase(cached.FindProcName(a, ro), expected)) << std::hex << a;
            ASSERT_EQ(ro, so) << std::hex << a;
            const bool differsByDesign = pi >= 0 && pubs[pi].RelAddr < unitStart && WalkEndsAtMarker(pubs, a);
            if (alsoWalked && !differsByDesign) {
                ++n.procsWalked;
                ASSERT_TRUE(SameTextIgnoringCase(walked.FindProcName(a, ro), expected)) << std::hex << a;
                ASSERT_EQ(ro, so) << std::hex << a;
            }
        }

        // Lines: with several entries at the nearest address, the reader's
        // line is one of theirs.
        const auto& lines = g_.LineTable();
        const std::int32_t li = TMapScanner::SearchTable(lines, a);
        if (li < 0 || IsCodeClass(g_, lines[li].SegNumber)) {
            std::set<std::int32_t> candidates;
            bool allCode = true;
            if (li >= 0) {
                for (const auto& l : lines)
                    if (l.RelAddr == lines[li].RelAddr) {
                        candidates.insert(l.LineNo);
                        allCode = allCode && IsCodeClass(g_, l.SegNumber);
                    }
            }
            if (allCode) {
                std::uint32_t so = 0, ro = 0;
                const std::int32_t expected = g_.LineNumberAt(a, so);
                const auto agrees = [&](std::int32_t got) {
                    return expected == 0 ? got == 0 : candidates.count(got) == 1;
                };
                ++n.lines;
                ASSERT_TRUE(agrees(cached.FindLineNumber(a, ro))) << std::hex << a;
                ASSERT_EQ(ro, so) << std::hex << a;
                const bool differsByDesign =
                    li >= 0 && lines[li].RelAddr < unitStart && WalkEndsAtMarker(lines, a);
                if (alsoWalked && !differsByDesign) {
                    ++n.linesWalked;
                    ASSERT_TRUE(agrees(walked.FindLineNumber(a, ro))) << std::hex << a;
                    ASSERT_EQ(ro, so) << std::hex << a;
                }
            }
        }

        // Sources (never cached; walked and cached readers answer alike).
        const auto& sources = g_.SourceTable();
        const std::int32_t si = TMapScanner::SearchTable(sources, a);
        if (si < 0 || (IsCodeClass(g_, sources[si].SegNumber) && UniqueAt(sources, si))) {
            ++n.sources;
            const std::u16string expected = g_.SourceNameAt(a);
            ASSERT_TRUE(SameTextIgnoringCase(cached.FindSourceName(a), expected)) << std::hex << a;
            if (alsoWalked) {
                ASSERT_TRUE(SameTextIgnoringCase(walked.FindSourceName(a), expected)) << std::hex << a;
            }
        }
    }

private:
    const TBinDebugGenerator& g_;
    std::vector<const TMapUnitEntry*> codeUnits_;
};

TEST(BinDebugRealMaps, ConvertValidateAndAgreeWithTheScanner) {
    const auto maps = RealMaps();
    if (maps.empty())
        VORNA_MISSING_DATA() << "no real MAP files under " VORNA_TESTDATA_DIR
                                "/real (shared test data absent)";
    for (const auto& map : maps) {
        SCOPED_TRACE(map);
        TBinDebugGenerator g(map, 0);
        ASSERT_FALSE(g.OutputData().empty());
        ASSERT_TRUE(g.StampChecksum());
        const ByteString& data = g.OutputData();
        TBinDebugScanner walked(data, false);
        TBinDebugScanner cached(data, true);
        ASSERT_TRUE(walked.IsValid());
        EXPECT_TRUE(walked.ModuleNameMatches(ChangeFileExt(map, ".exe")));
        EXPECT_GT(g.LineTable().size(), 0u);
        // The room a reader reserves from the tables' extents holds every
        // entry, and no more than the extents allow (a value the writer
        // writes takes at most 5 bytes, the end marker 5).
        for (const auto table : kDebugTableKinds) {
            const std::size_t count = walked.CountEntries(table).entries, room = walked.EntryRoom(table);
            EXPECT_GE(room, count) << static_cast<int>(table);
            EXPECT_LE(room, 5 * count + 2) << static_cast<int>(table);
        }

        // Every public and every line address, and one byte further; the
        // walked reader (linear per lookup) on every 8th address.
        RealMapAgreement agreement(g);
        Counts n;
        std::size_t k = 0;
        const auto ask = [&](std::uint32_t a) { agreement.Check(walked, cached, a, k++ % 8 == 0, n); };
        for (const auto& p : g.PublicTable()) {
            ask(p.RelAddr);
            ask(p.RelAddr + 1);
            if (HasFatalFailure()) return;
        }
        for (const auto& l : g.LineTable()) {
            ask(l.RelAddr);
            ask(l.RelAddr + 1);
            if (HasFatalFailure()) return;
        }
        std::printf(
            "[ %s ] %zu addresses: %zu with one code unit, procedures %zu (walked %zu), lines %zu (walked "
            "%zu), sources %zu\n",
            ExtractFileName(fs::path(map).parent_path().string()).c_str(), n.asked, n.units, n.procs,
            n.procsWalked, n.lines, n.linesWalked, n.sources);
        // The comparison must cover most of the code addresses, not a corner.
        EXPECT_GT(n.procs * 2, n.asked / 4);
        EXPECT_GT(n.lines * 2, n.asked / 4);
        EXPECT_GT(n.sources * 2, n.asked / 4);
    }
}

TEST(BinDebugRealMaps, MapFileToDebugFileOnACopy) {
    const auto maps = RealMaps();
    if (maps.empty())
        VORNA_MISSING_DATA() << "no real MAP files under " VORNA_TESTDATA_DIR
                                "/real (shared test data absent)";
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vorna-real-" + std::to_string(rd()));
    fs::create_directories(dir);
    for (const auto& map : maps) {
        SCOPED_TRACE(map);
        const std::string copy = (dir / fs::path(map).filename()).string();
        fs::copy_file(map, copy, fs::copy_options::overwrite_existing);
        // The shared data are read-only; a read-only copy could not be removed on Windows.
        fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
        std::int32_t lineErrors = -1, mapSize = -1, dataSize = -1;
        ASSERT_TRUE(MapFileToDebugFile(copy, lineErrors, mapSize, dataSize));
        EXPECT_EQ(mapSize, static_cast<std::int32_t>(fs::file_size(map)));
        const ByteString written = LoadFileToBytes(ChangeFileExt(copy, ".jdbg"));
        EXPECT_EQ(static_cast<std::int32_t>(written.size()), dataSize);
        TBinDebugScanner reader(written, false);
        EXPECT_TRUE(reader.IsValid());
        EXPECT_EQ(written[33], 1);
        // The data is far smaller than the MAP text.
        EXPECT_LT(written.size() * 3, static_cast<std::size_t>(mapSize));
        fs::remove(ChangeFileExt(copy, ".jdbg"));
        fs::remove(copy);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vorna
