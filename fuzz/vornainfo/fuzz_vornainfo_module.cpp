// vornainfo on damaged modules: whatever the bytes, the summary, the text and
// JSON reports and the address lookups finish without a crash, a hang or a
// read outside the input.
//
// The first input byte selects what the rest is:
//   below 0x80, even: a whole module file (PE reader, resource, container,
//                     debug data);
//   below 0x80, odd:  a bare block of debug data (the lookups alone, no
//                     container), so mutations reach the debug tables
//                     directly as well as through the packing;
//   0x80 and above:   a minidump, read and reported with --dump and
//                     --all-threads, text and JSON; when the byte is odd the
//                     dump is preceded by a 4-byte length and a module that
//                     is given to the report (and, when its name and build
//                     match the dump's "fuzz.exe", is unwound and scanned).
// Addresses looked up: the start and end of each code section, a
// spread over the first 64 KiB of code, and words taken from the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sstream>

#include "platform/Errors.h"
#include "vornainfo/AddressText.h"
#include "vornainfo/DumpReport.h"
#include "vornainfo/InfoReport.h"
#include "vornainfo/JsonText.h"
#include "vornainfo/ModuleInfo.h"

using namespace vorna;

namespace {

void Exercise(const ModuleInfo& inspector, const std::uint8_t* data, std::size_t size) {
    const ModuleSummary& summary = inspector.Summary();
    std::string text = FormatSummaryText(summary);
    JsonWriter json;
    json.BeginObject();
    WriteSummaryJson(json, summary);
    json.Key("addresses").BeginArray();
    auto look = [&](std::uint64_t address, bool rva) {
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

void ExerciseDump(const std::uint8_t* data, std::size_t size, bool withModule) {
    std::vector<ByteString> modules;
    if (withModule) {
        if (size < 4) return;
        std::size_t length = LoadLE32(data);
        if (length > size - 4) length = size - 4;
        modules.emplace_back(data + 4, data + 4 + length);
        data += 4 + length;
        size -= 4 + length;
    }
    DumpCommand command;
    command.dumpPath = "fuzz.dmp";
    if (withModule) command.modulePaths.push_back("fuzz.exe");
    command.allThreads = true;
    const std::vector<std::span<const std::uint8_t>> views(modules.begin(), modules.end());
    for (bool json : {false, true}) {
        command.json = json;
        std::ostringstream out, err;
        ReportDump(command, {data, size}, views, std::vector<bool>(modules.size(), false), out, err);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] >= 0x80) {
        ExerciseDump(data + 1, size - 1, (data[0] & 1) != 0);
        return 0;
    }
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
