// Arbitrary bytes as a module, bound to a PDB on disk (BindCodeView, the
// debug-directory update vornapdb runs), with a CodeView record whose GUID
// depends on the bound module's section table as vornapdb's does.
//
// Checks: nothing crashes or reads out of bounds; a refused binding leaves
// the file byte for byte as it was, with a reason; a written one passes
// every check of tests/platform/pe/BindingChecks.h (it reads back, one
// CodeView entry holding the record at an address and file pointer that
// agree, other entries' headers and data, resources, sections, certificate
// and symbol table kept, and binding it again lays it out to the same
// bytes); a second BindCodeView on the bound module reports it unchanged;
// the output stays within a small multiple of the input; no temporary file
// is ever left in the folder.
//
// Seeds: small modules from the unit tests' image builder in the corpus
// folder, and the shared collections of unusual modules (listed in
// corpus/fuzz_pe_debug_directory_update.shared, which scripts/fuzz.sh reads).
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz/platform/FuzzFiles.h"
#include "platform/pe/DebugDirectoryUpdate.h"
#include "tests/platform/pe/BindingChecks.h"

using namespace vorna;

namespace {

std::string Folder() { return fuzzing::FuzzFolder("fuzz_bind"); }
void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    fuzzing::WriteWhole(path, data, size);
}
ByteString Read(const std::string& path) { return fuzzing::ReadWhole(path); }
using fuzzing::EntriesIn;

void Fail(const std::string& why) {
    std::fprintf(stderr, "binding check failed: %s\n", why.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string module = Folder() + "/module.exe";
    Write(module, data, size);
    const std::span<const std::uint8_t> input(data, size);

    // The PDB name's length comes from the input, so records of many sizes meet the gaps.
    const std::string pdbName = std::string(size ? 1 + data[0] % 40 : 5, 'p') + ".pdb";
    ByteString record;
    CodeViewBinding binding;
    binding.recordSize = bindcheck::TestRecord({}, pdbName).size();
    binding.makeRecord = [&](const std::vector<PeSection>& sections) {
        record = bindcheck::TestRecord(sections, pdbName);
        return record;
    };
    std::string reason;
    const BindResult result = BindCodeView(module, binding, reason);
    const ByteString after = Read(module);
    if (EntriesIn(Folder()) != 1) Fail("a temporary file was left behind");
    if (result != BindResult::Written) {
        if (result == BindResult::Refused && reason.empty()) Fail("refused without a reason");
        if (!bindcheck::Same(after, input)) Fail("not written, but the module changed");
        return 0;
    }
    if (after.size() > 2 * size + (1u << 20)) Fail("the module grew far more than its input");
    if (auto why = bindcheck::CheckBinding(input, after, record); !why.empty()) Fail(why);
    reason.clear();
    if (BindCodeView(module, binding, reason) != BindResult::Unchanged)
        Fail("a second run is not unchanged: " + reason);
    if (!bindcheck::Same(Read(module), after)) Fail("a second run changed the module");
    return 0;
}
