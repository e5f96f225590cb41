// The resource update layer: begin reads and checks the module, update edits
// the pending resource list, end lays the module out again and replaces the
// file atomically.
//
// Opening, mapping, checking and replacing the file are the system's part,
// in ModuleFile_<system>.cpp.
#include "platform/pe/ResourceUpdate.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform/pe/ModuleFile.h"
#include "platform/pe/PeWriter.h"

namespace vorna {

// State carried from begin to end. Entries taken over from the module hold only file offsets into
// its bytes, so the module must stay open as long as the list is in use.
struct ResourceUpdate {
    ModuleFileHandle module;
    PeImage image;
    std::vector<PendingResource> resources;
};

ResourceUpdateHandle BeginUpdateResource(const std::string& path, bool deleteExisting, std::string* reason) {
    auto refuse = [reason](std::string why) -> ResourceUpdateHandle {
        if (reason) *reason = std::move(why);
        return nullptr;
    };
    if (path.empty()) return refuse("No module file was named.");
    // Held by a unique_ptr until the release at the end, so each refusal below also frees the
    // module.
    auto update = std::make_unique<ResourceUpdate>();

    std::string refusal;
    update->module = OpenModuleFile(path, refusal);
    if (!update->module) return refuse(refusal);

    auto read = ReadPeImage(ModuleFileBytes(*update->module));
    if (!read) return refuse(read.error);
    update->image = std::move(*read.image);
    // Later edits find an entry by type, name and language and stop at the first match, so that
    // key has to be unique from the start.
    if (HasDuplicateResourceKeys(update->image.resources)) return refuse(kDuplicateResourcesReason);

    // With deleteExisting the list starts empty, and the new tree holds only what is queued
    // afterwards.
    if (!deleteExisting) update->resources = PendingFromImage(update->image);
    return update.release();
}

bool UpdateResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language, std::span<const std::uint8_t> data) {
    // Checked before the copy, so oversized data cost no allocation. The limit also keeps the size
    // within the 32-bit field of a data entry.
    if (update == nullptr || data.size() > 0x7FFF0000u) return false;
    return UpdateResource(update, type, name, language, ByteString(data.begin(), data.end()));
}

bool UpdateResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language, ByteString&& data) {
    // A refusal comes before the move, so the caller still has its bytes.
    if (update == nullptr || data.size() > 0x7FFF0000u) return false;
    // The defaults matter: fromFile stays false, so the size is taken from owned, and codePage
    // stays 0.
    PendingResource entry;
    entry.type = type;
    entry.name = name;
    entry.language = language;
    entry.owned = std::move(data);
    PutPendingResource(update->resources, std::move(entry));
    return true;
}

bool DeleteResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language) {
    if (update == nullptr) return false;
    auto& list = update->resources;
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Ids match without regard to case, the language exactly: deleting "vorna" in language 0
        // removes "VORNA" in language 0 but not in 1033.
        if (ResourceIdMatches(it->type, type) && ResourceIdMatches(it->name, name) &&
            it->language == language) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

bool EndUpdateResource(ResourceUpdateHandle handle, bool discard, std::string* reason) {
    // Taking ownership first frees the handle on every path, failures included, so a failed end
    // cannot be retried with it.
    std::unique_ptr<ResourceUpdate> update(handle);
    auto refuse = [reason](std::string why) {
        if (reason) *reason = std::move(why);
        return false;
    };
    if (!update) return refuse("No resource update was begun.");
    if (discard) return true;
    try {
        // The plan views the module's bytes and the queued data, both owned by update, which is
        // declared earlier and so outlives it.
        auto built =
            BuildModuleWithResources(ModuleFileBytes(*update->module), update->image, update->resources,
                                     /*deferChecksum=*/true);
        if (!built) return refuse(built.error);
        std::string why;
        if (!ReplaceModuleFile(*update->module, *built.plan, why)) return refuse(why);
        return true;
    } catch (const std::bad_alloc&) {
        // Nothing was written: the module and its folder are as they were.
        return refuse("There was not enough memory to lay the module out again.");
    } catch (const std::exception& e) {
        return refuse(std::string("The module could not be laid out again: ") + e.what());
    }
}

}  // namespace vorna
