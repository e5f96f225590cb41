// vornainfo on damaged modules: whatever the bytes, the summary, the text and
// JSON reports and the address lookups finish without a crash, a hang or a
// read outside the input.
//
// The first input byte selects what the rest is:
//   even: a whole module file (PE reader, resource, container, debug data);
//   odd:  a bare block of debug data (the lookups alone, no container),
// so mutations reach the debug tables directly as well as through the
// packing.  Addresses looked up: the start and end of each code section, a
// spread over the first 64 KiB of code, and words taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "AddressText.h"
#include "InfoReport.h"
#include "JsonText.h"
#include "ModuleInfo.h"

using namespace vorna;

namespace {

void Exercise(const ModuleInfo& inspector, const std::uint8_t* data, std::size_t size) {
    const ModuleSummary& summary = inspector.Summary();
    std::string text = FormatSummaryText(summary);
    JsonWriter json;
    json.BeginObject();
    WriteSummaryJson(json, summary);
    json.Key("addresses").BeginArray();
    auto look = [&](std::uint32_t address, bool rva) {
        AddressAnswer answer = inspector.LookUp(address, rva);
        text += FormatAnswerText(answer);
        WriteAnswerJson(json, answer, "x");
    };
    for (const CodeRange& range : summary.codeRanges) {
        look(range.rva, true);
        look(range.rva + range.size - 1, true);
    }
    for (std::uint32_t rel = 0; rel < 0x10000; rel += 0x1111) {
        AddressAnswer answer = inspector.LookUpRelative(rel);
        text += FormatAnswerText(answer);
    }
    for (std::size_t i = 0; i + 4 <= size && i < 64; i += 4) {
        std::uint32_t word = std::uint32_t(data[i]) | (std::uint32_t(data[i + 1]) << 8) |
                             (std::uint32_t(data[i + 2]) << 16) | (std::uint32_t(data[i + 3]) << 24);
        look(word, false);
        inspector.LookUpRelative(word);
    }
    json.EndArray();
    json.EndObject();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool bare = (data[0] & 1) != 0;
    ByteString bytes(data + 1, data + size);
    if (bare) {
        for (bool cache : {true, false}) {
            auto inspector = ModuleInfo::FromDebugData(bytes, cache);
            Exercise(*inspector, data + 1, size - 1);
        }
    } else {
        ModuleInfo inspector(bytes, "fuzz/Module.exe", (data[0] & 2) == 0);
        Exercise(inspector, data + 1, size - 1);
    }
    // The text side of the program on the same bytes.
    std::string_view line(reinterpret_cast<const char*>(data), size < 512 ? size : 512);
    for (const AddressToken& token : FindAddressTokens(line)) (void)token;
    (void)JsonString(line);
    (void)PrintableText(line);
    return 0;
}
