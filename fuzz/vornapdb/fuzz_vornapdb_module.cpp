// vornapdb's resource side: damaged module bytes -> PE reader -> the
// "VORNA" resource unpacked -> tables -> PDB, as vornapdb --from-resource
// goes.  Every step may refuse the input (a failure, or an Exception);
// nothing else may go wrong, and a PDB written must be whole blocks.
#include <cstdint>
#include <cstdlib>

#include "moduledata/DebugTables.h"
#include "moduledata/VornaResource.h"
#include "pdb/PdbWriter.h"
#include "platform/Errors.h"
#include "platform/pe/PeImage.h"
#include "vornapdb/PdbContentBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorna;
    const std::span<const std::uint8_t> module(data, size);
    const auto image = ReadPeImage(module);
    if (!image) return 0;
    const VornaResourceRead read = ReadVornaResource(module, *image.image);
    if (read.failure != VornaReadFailure::None) return 0;
    try {
        const DebugTables tables = ReadDebugTables(read.container.data);
        const PdbContent content = BuildPdbContent(tables, *image.image, nullptr);
        const PdbFile pdb(content);
        if (pdb.Bytes().size() % 4096 != 0) std::abort();
    } catch (const Exception&) {
    }
    return 0;
}
