// Embedding the packed debug data: the bytes of the ".vorna" file beside the
// module become the raw-data resource "VORNA", language 0, of the module.
//
// The order of the steps matters: both files are tested first, the update is
// begun before the packed file is read (so a module that refuses the update
// is reported before any reading), and once begun the update is always ended
// with its changes written, also when reading the packed file raised an
// error, which then continues to the caller.
#include "tool/ResourceEmbedding.h"

#include <functional>

#include "platform/pe/ResourceUpdate.h"
#include "i-libs/Libraries/UCompressor.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

namespace {

bool Refuse(std::string* reason, std::string why) {
    if (reason) *reason = std::move(why);
    return false;
}

// Begins the update of the module, stores what `packed` gives as the
// resource and ends the update.
bool Embed(const std::string& modulePath, const std::function<ByteString()>& packed, std::string* reason) {
    ResourceUpdateHandle update = BeginUpdateResource(modulePath, false, reason);
    if (update == nullptr) return false;
    try {
        UpdateResource(update, ResourceId::Number(VornaResourceType),
                       ResourceId::Text(std::u16string(VornaResourceName)), VornaResourceLanguage, packed());
    } catch (...) {
        EndUpdateResource(update, false);
        throw;
    }
    return EndUpdateResource(update, false, reason);
}

std::string ModuleMissing(const std::string& modulePath) {
    return "The module file " + modulePath + " is missing.";
}

}  // namespace

bool EmbedPackedData(const std::string& modulePath, std::string* reason) {
    if (!FileExists(modulePath)) return Refuse(reason, ModuleMissing(modulePath));
    const std::string packedPath = ChangeFileExt(modulePath, ".vorna");
    if (!FileExists(packedPath)) return Refuse(reason, "The packed file " + packedPath + " is missing.");
    return Embed(
        modulePath, [&] { return LoadFileToBytes(packedPath); }, reason);
}

bool EmbedPackedData(const std::string& modulePath, ByteString packed, std::string* reason) {
    if (!FileExists(modulePath)) return Refuse(reason, ModuleMissing(modulePath));
    return Embed(
        modulePath, [&] { return std::move(packed); }, reason);
}

}  // namespace vorna
