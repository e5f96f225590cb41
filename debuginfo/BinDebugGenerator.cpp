// The debug data generator; see BinDebugGenerator.h and BinDebugFormat.h.
#include "debuginfo/BinDebugGenerator.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "debuginfo/BinDebugFormat.h"
#include "platform/CodePage.h"
#include "debuginfo/MapParser.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

namespace {

// The module name: the file-name part of the MAP path without its last extension.
std::u16string ModuleNameOf(const std::string& mapPath) {
    std::string name = ExtractFileName(mapPath);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return Utf8ToUnicode(name);
}

}  // namespace

TBinDebugGenerator::TBinDebugGenerator(const std::string& mapPath, std::uint32_t moduleBase,
                                       TLineSort lineSort)
    : TMapScanner(mapPath, moduleBase, lineSort), FMapPath(mapPath) {
    if (HasText()) BuildDebugData();
    FinishLineSort();
}

TBinDebugGenerator::TBinDebugGenerator(TMapTextBytes text, const std::string& mapPath,
                                       std::uint32_t moduleBase, TLineSort lineSort)
    : TMapScanner(text, moduleBase, lineSort), FMapPath(mapPath) {
    if (HasText()) BuildDebugData();
    FinishLineSort();
}

TBinDebugGenerator::~TBinDebugGenerator() = default;

bool TBinDebugGenerator::LookUpCodeSegment(std::uint16_t segNumber) {
    FCachedSegment = -1;
    FCachedIsCode = false;
    for (const auto& entry : ClassTable()) {
        if (entry.SegNumber != segNumber) continue;
        FCachedSegment = segNumber;
        const std::string_view cls = MapTextSpan(entry.ClassPos, false);
        FCachedIsCode = cls == "CODE" || cls == "ICODE";
        break;
    }
    return FCachedIsCode;
}

void TBinDebugGenerator::BuildDebugData() {
    // Names go to the writer as the MAP text's own bytes (Windows-1252, see
    // MapTextToString): the dictionary keeps views of the held text and
    // decodes a name only the first time it is met.
    TDebugDataWriter w;
    w.ReserveTables(UnitTable().size(), SourceTable().size(), PublicTable().size(), LineTable().size());
    w.SetModuleNameRef(w.AddName(ModuleNameOf(FMapPath)));

    w.BeginTable();
    for (const auto& e : UnitTable()) {
        if (!IsCodeSegment(e.SegNumber)) continue;
        w.PutEntry(e.StartAddr, w.AddAnsiName(MapTextSpan(e.UnitPos, false)));
    }
    w.EndTable();

    w.BeginTable();
    for (const auto& e : SourceTable()) {
        if (!IsCodeSegment(e.SegNumber)) continue;
        w.PutEntry(e.RelAddr, w.AddAnsiName(MapTextSpan(e.FilePos, false)));
    }
    w.EndTable();

    // The procedures' names are looked up a few entries ahead of their turn
    // (PrepareAnsiName): the dictionary's memory for them is fetched while
    // the entries before them are written.  The names are still added in
    // table order.
    struct Procedure {
        bool isCode = false;
        std::string_view first, second;  // empty: no name (reference 0)
        std::uint32_t firstHash = 0, secondHash = 0;
    };
    constexpr std::size_t kAhead = 8;
    std::array<Procedure, kAhead> ahead;
    const auto& publics = PublicTable();
    const auto prepare = [&](std::size_t i) {
        Procedure& p = ahead[i % kAhead];
        p = Procedure{};
        p.isCode = IsCodeSegment(publics[i].SegNumber);
        if (!p.isCode) return;
        // Split at the first "." (byte 2E is "." and nothing else in the code page).
        const std::string_view name = MapTextSpan(publics[i].NamePos, true);
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) {
            p.first = name;
        } else if (dot > 0) {
            p.first = name.substr(0, dot);
            p.second = name.substr(dot + 1);
        }
        if (!p.first.empty()) p.firstHash = w.PrepareAnsiName(p.first);
        if (!p.second.empty()) p.secondHash = w.PrepareAnsiName(p.second);
    };
    w.BeginTable();
    for (std::size_t i = 0; i < std::min(kAhead, publics.size()); ++i) prepare(i);
    for (std::size_t i = 0; i < publics.size(); ++i) {
        const Procedure p = ahead[i % kAhead];
        if (i + kAhead < publics.size()) prepare(i + kAhead);
        if (!p.isCode) continue;
        const std::uint32_t first = w.AddAnsiName(p.first, p.firstHash);
        const std::uint32_t second = w.AddAnsiName(p.second, p.secondHash);
        w.PutEntry(publics[i].RelAddr, first, second);
    }
    w.EndTable();

    FinishLineSort();
    w.BeginTable();
    for (const auto& e : LineTable()) {
        if (!IsCodeSegment(e.SegNumber)) continue;
        w.PutEntry(e.RelAddr, static_cast<std::uint32_t>(e.LineNo));
    }
    w.EndTable();

    FOutputData = w.Finish();
}

bool TBinDebugGenerator::StampChecksum() { return vorna::StampChecksum(FOutputData); }

bool MapFileToDebugFile(const std::string& mapPath, std::int32_t& lineErrors, std::int32_t& mapSize,
                        std::int32_t& dataSize) {
    const std::string outputPath = ChangeFileExt(mapPath, ".jdbg");
    TBinDebugGenerator generator(mapPath, 0);
    mapSize = static_cast<std::int32_t>(generator.TextLength());
    dataSize = static_cast<std::int32_t>(generator.OutputData().size());
    const bool result = !generator.OutputData().empty() && generator.StampChecksum();
    if (result) SaveBytesToFile(outputPath, generator.OutputData());
    lineErrors = generator.LineErrorCount();
    return result;
}

bool MapFileToDebugFile(const std::string& mapPath) {
    std::int32_t lineErrors, mapSize, dataSize;
    return MapFileToDebugFile(mapPath, lineErrors, mapSize, dataSize);
}

}  // namespace vorna
