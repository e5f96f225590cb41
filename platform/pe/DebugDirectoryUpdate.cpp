/*
 * Lays a module out again with its own resources and a CodeView record, then replaces the file.
 * The image and the plan can view the mapped module, so its handle stays open until
 * ReplaceModuleFile returns.
 */
#include "platform/pe/DebugDirectoryUpdate.h"

#include <algorithm>

#include "platform/pe/ModuleFile.h"
#include "platform/pe/PeWriter.h"

namespace vorna {

BindResult BindCodeView(const std::string& path, const CodeViewBinding& binding, std::string& reason) {
    ModuleFileHandle module = OpenModuleFile(path, reason);
    if (!module) return BindResult::Refused;
    const auto bytes = ModuleFileBytes(*module);
    auto read = ReadPeImage(bytes);
    if (!read) {
        reason = read.error;
        return BindResult::Refused;
    }
    const PeImage& image = *read.image;
    if (HasDuplicateResourceKeys(image.resources)) {
        reason = kDuplicateResourcesReason;
        return BindResult::Refused;
    }
    const auto resources = PendingFromImage(image);
    DebugDirectoryEdit edit;
    edit.timeDateStamp = image.timeDateStamp;
    // The layout depends on the record's size only: it is laid out once with
    // room for the record, whose bytes are patched in when they are known.
    edit.codeView.assign(binding.recordSize, 0);
    try {
        // The checksum waits for WritePlan, which sums the pieces as they are written: a sum taken
        // here would miss the record patched in below.
        auto built = BuildModuleWithResources(bytes, image, resources, /*deferChecksum=*/true, &edit);
        if (!built) {
            reason = built.error;
            return BindResult::Refused;
        }
        const ByteString record = binding.makeRecord(built.sections);
        // The room is already laid out: with 60 bytes reserved, a record of 64 would not fit.
        if (record.size() != binding.recordSize) {
            reason = "The CodeView record changed its size.";
            return BindResult::Refused;
        }
        // Only now is there a record to compare. Giving both ends makes a difference in length
        // count as a change.
        if (auto present = CodeViewRecord(bytes, image);
            present && std::equal(present->begin(), present->end(), record.begin(), record.end()))
            return BindResult::Unchanged;
        built.plan->Patch(*built.codeViewOffset, record);
        if (!ReplaceModuleFile(*module, *built.plan, reason)) return BindResult::Refused;
        return BindResult::Written;
    } catch (const std::bad_alloc&) {
        reason = "There was not enough memory to lay the module out again.";
        return BindResult::Refused;
    }
}

}  // namespace vorna
