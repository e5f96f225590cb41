#include "tool/UVORNA.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "debuginfo/BinDebugGenerator.h"
#include "platform/Errors.h"
#include "platform/FileMapping.h"
#include "platform/ModuleLock.h"
#include "platform/pe/ModuleTemporaries.h"
#include "tool/ResourceEmbedding.h"
#include "i-libs/Libraries/UCompressor.h"

namespace vorna {

const char* const kUsageText =
    "VORNAPack \"ExeFileName.exe\"\r\n"
    "\r\n"
    "ExeFileName.map must be present in the same directory.\r\n";

namespace {

// The .jdbg file's bytes packed into the container, straight from a mapping
// of the file (no copy of it in fresh memory).  A file the mapping does not
// suit (empty, beyond the 2 GiB the file reader takes, or unmappable) is
// read whole instead, with the reader's own limits.
ByteString PackDebugFile(const std::string& jdbgPath) {
    constexpr std::size_t kLargestRead = 2147483647;
    std::unique_ptr<TFileMapping> mapping;
    try {
        mapping = TFileMapping::OpenIfExists(jdbgPath);
    } catch (const std::exception&) {
        mapping.reset();
    }
    if (mapping && mapping->Size() > 0 && mapping->Size() <= kLargestRead) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(mapping->Data());
        return CompressString(std::span(bytes, mapping->Size()), VornaScrambleBase, cfUCL);
    }
    mapping.reset();
    return CompressString(LoadFileToBytes(jdbgPath), VornaScrambleBase, cfUCL);
}

}  // namespace

void PackModule(const std::string& modulePath, const std::string& mapPath) {
    // One run at a time on this module: from before the conversion writes the
    // .jdbg file until the .vorna file is gone.  Whatever an earlier, killed
    // run left of its rewrite goes first.
    const ModuleLock lock(mapPath, ModuleLockTimeout);
    RemoveStaleModuleTemporaries(modulePath);
    const std::string jdbgPath = ChangeFileExt(mapPath, ".jdbg");
    // Success is judged by the file, not by the result.
    (void)MapFileToDebugFile(mapPath);
    if (!FileExists(jdbgPath)) throw Exception("An error occured during generation of the JDBG info!");
    const std::string packedPath = ChangeFileExt(jdbgPath, ".vorna");
    // The packed bytes go to the .vorna file and, without reading it back,
    // into the module.
    ByteString packed = PackDebugFile(jdbgPath);
    SaveBytesToFile(packedPath, packed);
    DeleteFile(jdbgPath);
    std::string reason;
    if (!EmbedPackedData(modulePath, std::move(packed), &reason)) {
        Exception error("An error occured during embedding of the VORNA.");
        error.SetDetail(std::move(reason));
        throw error;
    }
    DeleteFile(packedPath);
}

int RunVornaPack(const std::vector<std::string>& args, std::ostream& out) {
    const std::string modulePath = args.empty() ? std::string() : args.front();
    const std::string moduleExt = AsciiLowerCase(ExtractFileExt(modulePath));
    if (!FileExists(modulePath) || (moduleExt != ".exe" && moduleExt != ".dll" && moduleExt != ".bpl")) {
        out << kUsageText;
        out.flush();
        return 0;
    }
    const std::string mapPath = ChangeFileExt(modulePath, ".map");
    const MapFileState map = CheckMapFile(mapPath, modulePath);
    if (map != MapFileState::Usable) throw Exception(MapFileFailure(map));
    PackModule(modulePath, mapPath);
    return 0;
}

}  // namespace vorna
