// Arbitrary bytes as a module, through the whole resource update on disk:
// begin, add-or-replace of RCDATA "VORNA" language 0, end.
//
// Checks: nothing crashes or reads out of bounds; a refused update (begin
// null or end false) leaves the file byte for byte as it was; a committed one
// gives a module our reader parses, holding every old resource unchanged plus
// the new entry; no temporary file is ever left in the folder.
//
// The seed corpus holds small modules made by the unit tests' image builder
// (tests/platform/pe/pe_test_image.h): each layout (resources last, data or
// relocations after them, none at all, unstripped with debug sections,
// low alignment) with checksum, certificate, symbol table and overlay.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/platform/FuzzFiles.h"
#include "platform/pe/ResourceUpdate.h"

using namespace vorna;

namespace {

std::string Folder() { return fuzzing::FuzzFolder("fuzz_pe"); }
void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    fuzzing::WriteWhole(path, data, size);
}
ByteString Read(const std::string& path) { return fuzzing::ReadWhole(path); }
using fuzzing::EntriesIn;

bool SameKey(const ResourceEntry& e, const ResourceId& type, const ResourceId& name, std::uint16_t lang) {
    return ResourceIdMatches(e.type, type) && ResourceIdMatches(e.name, name) && e.language == lang;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string module = Folder() + "/module.exe";
    Write(module, data, size);

    const ResourceId type = ResourceId::Number(RT_RCDATA), name = ResourceId::Text(u"VORNA");
    // The new entry's size comes from the input, so it both fits and overflows gaps.
    const std::size_t newSize = size >= 2 ? (data[size - 1] | (data[size - 2] << 8)) % 0x5000 : 7;
    ByteString payload(newSize);
    for (std::size_t i = 0; i < newSize; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 5);

    bool committed = false;
    if (ResourceUpdateHandle update = BeginUpdateResource(module, false)) {
        UpdateResource(update, type, name, 0, payload);
        committed = EndUpdateResource(update, false);
    }
    const ByteString after = Read(module);
    if (EntriesIn(Folder()) != 1) abort();  // a temporary file was left behind

    if (!committed) {
        if (after.size() != size || !std::equal(after.begin(), after.end(), data)) abort();
        return 0;
    }
    auto before = ListResources(std::span<const std::uint8_t>(data, size));
    auto now = ListResources(after);
    if (!before || !now) abort();
    // Every old entry except the replaced one is still there, unchanged.
    for (const auto& e : *before) {
        if (SameKey(e, type, name, 0)) continue;
        if (std::find(now->begin(), now->end(), e) == now->end()) abort();
    }
    std::size_t found = 0;
    for (const auto& e : *now)
        if (SameKey(e, type, name, 0)) {
            ++found;
            if (e.data != payload) abort();
        }
    if (found != 1) abort();
    if (now->size() != before->size() + 1 -
                           (std::any_of(before->begin(), before->end(),
                                        [&](const ResourceEntry& e) { return SameKey(e, type, name, 0); })
                                ? 1
                                : 0))
        abort();
    return 0;
}
