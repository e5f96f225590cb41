// vornapdb's MAP side: MAP text of any shape -> debug data -> tables and
// publics -> PDB, for a module with one code section of 1 MB at RVA 0x1000.
// Units outside it are refused with an Exception, names that cannot be
// decoded raise one too; nothing else may go wrong, and the file must be
// whole blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "debuginfo/BinDebugGenerator.h"
#include "moduledata/DebugTables.h"
#include "pdb/PdbWriter.h"
#include "platform/Errors.h"
#include "vornapdb/PdbContentBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorna;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TBinDebugGenerator generator(TMapTextBytes{text}, "Fuzz.map", 0);
    if (!generator.StampChecksum()) std::abort();  // text is held, so data is built
    PeImage module;
    module.machine = 0x14C;
    PeSection code;
    std::memcpy(code.name, ".text", 5);
    code.virtualAddress = 0x1000;
    code.virtualSize = 0x100000;
    code.characteristics = kScnCntCode | kScnMemExecute | kScnMemRead;
    module.sections.push_back(code);
    try {
        const DebugTables tables = ReadDebugTables(generator.OutputData());
        const MapPublics publics = MapPublicsOf(generator);
        const PdbContent content = BuildPdbContent(tables, module, &publics);
        const PdbFile pdb(content);
        if (pdb.Bytes().size() % 4096 != 0) std::abort();
    } catch (const Exception&) {
    }
    return 0;
}
