#include "vornapdb/SymbolStore.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "i-libs/Libraries/UFileUtils.h"
#include "platform/AtomicFileWriter.h"
#include "platform/Errors.h"
#include "platform/PathText.h"
#include "platform/pe/PeImage.h"

namespace vorna {

namespace {

std::filesystem::path PathOf(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8Of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

void FileInto(const std::filesystem::path& target, const ByteString& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
        throw Exception("The symbol store folder " + Utf8Of(target.parent_path()) +
                        " cannot be made: " + ec.message());
    const std::string path = Utf8Of(target);
    if (FileExists(path) && LoadFileToBytes(path) == bytes) return;
    std::string reason;
    if (!WriteFileAtomically(
            path, [&](const FileSink& sink) { sink(bytes); }, reason)) {
        Exception error("The file " + path + " cannot be filed into the symbol store");
        error.SetDetail(reason);
        throw error;
    }
}

}  // namespace

std::string ModuleStoreKey(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    char key[32];
    std::snprintf(key, sizeof key, "%08X%X", timeDateStamp, sizeOfImage);
    return key;
}

void StoreSymbols(const std::string& store, const std::string& pdbPath, const PdbGuid& guid,
                  std::uint32_t age, const std::string& modulePath) {
    const ByteString module = LoadFileToBytes(modulePath);
    const auto read = ReadPeImage(module);
    if (!read) throw Exception("The module " + modulePath + " is not a PE module: " + read.error);
    const std::string pdbName(FileNameOfPath(pdbPath)), moduleName(FileNameOfPath(modulePath));
    const std::filesystem::path root = PathOf(store);
    FileInto(root / PathOf(pdbName) / PdbStoreKey(guid, age) / PathOf(pdbName), LoadFileToBytes(pdbPath));
    FileInto(root / PathOf(moduleName) / ModuleStoreKey(read.image->timeDateStamp, read.image->sizeOfImage) /
                 PathOf(moduleName),
             module);
}

}  // namespace vorna
