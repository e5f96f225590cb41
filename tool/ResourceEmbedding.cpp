// Embedding the packed debug data: the bytes of the ".vorna" file beside the
// module become the raw-data resource "VORNA", language 0, of the module.
//
// The order of the steps matters: both files are tested first, the update is
// begun before the packed file is read (so a module that refuses the update
// is reported before any reading), and once begun the update is always ended
// with its changes written, also when reading the packed file raised an
// error, which then continues to the caller.
#include "tool/ResourceEmbedding.h"

#include "platform/pe/ResourceUpdate.h"
#include "i-libs/Libraries/UCompressor.h"
#include "i-libs/Libraries/UFileUtils.h"

namespace vorna {

bool EmbedPackedData(const std::string& modulePath, std::string* reason) {
    auto refuse = [reason](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    if (!FileExists(modulePath)) return refuse("The module file " + modulePath + " is missing.");
    const std::string packedPath = ChangeFileExt(modulePath, ".vorna");
    if (!FileExists(packedPath)) return refuse("The packed file " + packedPath + " is missing.");

    ResourceUpdateHandle update = BeginUpdateResource(modulePath, false, reason);
    if (update == nullptr) return false;
    try {
        const ByteString data = LoadFileToBytes(packedPath);
        UpdateResource(update, ResourceId::Number(VornaResourceType),
                       ResourceId::Text(std::u16string(VornaResourceName)), VornaResourceLanguage, data);
    } catch (...) {
        EndUpdateResource(update, false);
        throw;
    }
    return EndUpdateResource(update, false, reason);
}

}  // namespace vorna
