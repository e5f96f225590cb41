// The debug data generator; see BinDebugGenerator.h and BinDebugFormat.h.
#include "debuginfo/BinDebugGenerator.h"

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

TBinDebugGenerator::TBinDebugGenerator(const std::string& mapPath, std::uint32_t moduleBase)
    : TMapScanner(mapPath, moduleBase), FMapPath(mapPath) {
    if (HasText()) BuildDebugData();
}

TBinDebugGenerator::TBinDebugGenerator(TMapTextBytes text, const std::string& mapPath,
                                       std::uint32_t moduleBase)
    : TMapScanner(text, moduleBase), FMapPath(mapPath) {
    if (HasText()) BuildDebugData();
}

TBinDebugGenerator::~TBinDebugGenerator() = default;

bool TBinDebugGenerator::IsCodeSegment(std::uint16_t segNumber) {
    if (FCachedSegment == segNumber) return FCachedIsCode;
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

    w.BeginTable();
    for (const auto& e : PublicTable()) {
        if (!IsCodeSegment(e.SegNumber)) continue;
        // Split at the first "." (byte 2E is "." and nothing else in the code page).
        const std::string_view name = MapTextSpan(e.NamePos, true);
        const std::size_t dot = name.find('.');
        std::uint32_t first = 0, second = 0;
        if (dot == std::string_view::npos) {
            first = w.AddAnsiName(name);
        } else if (dot > 0) {
            first = w.AddAnsiName(name.substr(0, dot));
            second = w.AddAnsiName(name.substr(dot + 1));
        }
        w.PutEntry(e.RelAddr, first, second);
    }
    w.EndTable();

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
