/*
 * Copies a PDB and its module into folders named by keys, one made from the PDB's GUID and age,
 * the other from the module's header. StoreSymbols reads and checks the module first, so a file
 * that is no PE module leaves the store untouched; then it files the PDB and after it the module.
 * Paths arrive as UTF-8 strings and become filesystem paths here.
 */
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

// Going through u8string makes the library read the bytes as UTF-8; a plain std::string would be
// read in the platform's narrow encoding, which on Windows need not be UTF-8.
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

// A folder of `parent` named `legacy` exactly (not just without letter
// case) gets the name `key` unless `parent` holds that name already.  Case
// matters only on case-sensitive file systems, so the names are compared as
// listed, not through exists().
void RenameLegacyFolder(const std::filesystem::path& parent, const std::string& legacy,
                        const std::string& key) {
    // The two spellings agree when the size has no hex letter: 0x12000 gives 12000 either way.
    if (legacy == key) return;
    std::error_code ec;
    bool legacyThere = false, keyThere = false;
    // A parent that does not exist yet sets ec, so the loop body is skipped and the function
    // returns without a rename.
    for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8Of(it->path().filename());
        legacyThere = legacyThere || (name == legacy && it->is_directory(ec));
        keyThere = keyThere || name == key;
    }
    if (!legacyThere || keyThere) return;
    std::filesystem::rename(parent / legacy, parent / key, ec);
    if (ec)
        throw Exception("The symbol store folder " + Utf8Of(parent / legacy) + " cannot be renamed to " +
                        key + ": " + ec.message());
}

std::string KeyText(const char* format, std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    // Stamp and size take at most 8 digits each, so 16 characters and the terminating zero fit.
    // With ModuleStoreKey's format, 0x0012ABCD and 0x2C000 give 0012ABCD2c000.
    char key[32];
    std::snprintf(key, sizeof key, format, timeDateStamp, sizeOfImage);
    return key;
}

}  // namespace

std::string ModuleStoreKey(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    return KeyText("%08X%x", timeDateStamp, sizeOfImage);
}

std::string LegacyModuleStoreKey(std::uint32_t timeDateStamp, std::uint32_t sizeOfImage) {
    return KeyText("%08X%X", timeDateStamp, sizeOfImage);
}

void StoreSymbols(const std::string& store, const std::string& pdbPath, const PdbGuid& guid,
                  std::uint32_t age, const std::string& modulePath) {
    const ByteString module = LoadFileToBytes(modulePath);
    const auto read = ReadPeImage(module);
    if (!read) throw Exception("The module " + modulePath + " is not a PE module: " + read.error);
    const std::string pdbName(FileNameOfPath(pdbPath)), moduleName(FileNameOfPath(modulePath));
    const std::filesystem::path root = PathOf(store);
    FileInto(root / PathOf(pdbName) / PdbStoreKey(guid, age) / PathOf(pdbName), LoadFileToBytes(pdbPath));
    const std::uint32_t stamp = read.image->timeDateStamp, size = read.image->sizeOfImage;
    const std::string key = ModuleStoreKey(stamp, size);
    // Must precede FileInto, which creates the folder under the new key: on a case-sensitive file
    // system the rename would then find that name taken and leave the old folder behind.
    RenameLegacyFolder(root / PathOf(moduleName), LegacyModuleStoreKey(stamp, size), key);
    FileInto(root / PathOf(moduleName) / key / PathOf(moduleName), module);
}

}  // namespace vorna
