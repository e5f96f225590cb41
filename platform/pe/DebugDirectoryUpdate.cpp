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
    edit.codeView.assign(binding.recordSize, 0);
    try {
        // The layout does not depend on the record's bytes, only on its size.
        auto planned = BuildModuleWithResources(bytes, image, resources, true, &edit);
        if (!planned) {
            reason = planned.error;
            return BindResult::Refused;
        }
        edit.codeView = binding.makeRecord(planned.sections);
        if (edit.codeView.size() != binding.recordSize) {
            reason = "The CodeView record changed its size.";
            return BindResult::Refused;
        }
        if (auto present = CodeViewRecord(bytes, image);
            present &&
            std::equal(present->begin(), present->end(), edit.codeView.begin(), edit.codeView.end()))
            return BindResult::Unchanged;
        auto built = BuildModuleWithResources(bytes, image, resources, true, &edit);
        if (!built) {
            reason = built.error;
            return BindResult::Refused;
        }
        if (!ReplaceModuleFile(*module, *built.plan, reason)) return BindResult::Refused;
        return BindResult::Written;
    } catch (const std::bad_alloc&) {
        reason = "There was not enough memory to lay the module out again.";
        return BindResult::Refused;
    }
}

}  // namespace vorna
