// MAP text of any shape -> scanner tables -> debug data -> stamped bytes, read
// back by the reader.  Checks what must hold for every input: the data is
// valid to the reader (checksum included), its size is a multiple of 4, and
// reading it back never fails unless a name holds a zero byte (the escaped
// form cannot carry U+0000).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "debuginfo/BinDebugGenerator.h"
#include "debuginfo/BinDebugScanner.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorna;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TBinDebugGenerator generator(TMapTextBytes{text}, "Fuzz.map", 0);
    if (!generator.StampChecksum()) std::abort();  // text is held, so data is built
    const ByteString& bytes = generator.OutputData();
    if (bytes.size() % 4 != 0) std::abort();
    const bool nameMayHoldZero = std::memchr(data, 0, size) != nullptr;
    for (bool cached : {false, true}) {
        TBinDebugScanner reader(bytes, cached);
        if (!reader.IsValid()) std::abort();
        if (reader.StoredModuleName() != u"Fuzz") std::abort();
        std::uint32_t offset;
        std::size_t asked = 0;
        const auto ask = [&](std::uint32_t addr) {
            try {
                reader.FindUnitStart(addr);
                reader.FindUnitName(addr);
                reader.FindProcName(addr, offset);
                reader.FindLineNumber(addr, offset);
                reader.FindSourceName(addr);
            } catch (const EUnexpectedEOSequenceError&) {
                if (!nameMayHoldZero) std::abort();
            }
        };
        for (const auto& e : generator.PublicTable()) {
            if (++asked > 64) break;
            ask(e.RelAddr);
            ask(e.RelAddr + 1);
        }
        for (const auto& e : generator.LineTable()) {
            if (++asked > 128) break;
            ask(e.RelAddr);
        }
        ask(0);
        ask(0xFFFFFFFF);
    }
    return 0;
}
