// The resource update layer: begin reads and checks the module, update edits
// the pending resource list, end lays the module out again and replaces the
// file atomically.
//
// Opening, mapping, checking and replacing the file are the system's part,
// in ModuleFile_<system>.cpp.
#include "ResourceUpdate.h"

#include <algorithm>
#include <memory>

#include "ModuleFile.h"
#include "PeWriter.h"

namespace vorna {

struct ResourceUpdate {
    ModuleFileHandle module;
    PeImage image;
    std::vector<PendingResource> resources;
};

namespace {

bool DuplicateKeys(const std::vector<ResourceRecord>& records) {
    // Sort indexes by key and compare neighbours (records may be many).
    std::vector<const ResourceRecord*> sorted;
    sorted.reserve(records.size());
    for (const auto& r : records) sorted.push_back(&r);
    auto less = [](const ResourceRecord* a, const ResourceRecord* b) {
        if (ResourceIdLess(a->type, b->type)) return true;
        if (ResourceIdLess(b->type, a->type)) return false;
        if (ResourceIdLess(a->name, b->name)) return true;
        if (ResourceIdLess(b->name, a->name)) return false;
        return a->language < b->language;
    };
    std::sort(sorted.begin(), sorted.end(), less);
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto* a = sorted[i - 1];
        const auto* b = sorted[i];
        if (ResourceIdMatches(a->type, b->type) && ResourceIdMatches(a->name, b->name) &&
            a->language == b->language)
            return true;
    }
    return false;
}

}  // namespace

ResourceUpdateHandle BeginUpdateResource(const std::string& path, bool deleteExisting) {
    if (path.empty()) return nullptr;
    auto update = std::make_unique<ResourceUpdate>();

    update->module = OpenModuleFile(path);
    if (!update->module) return nullptr;

    auto read = ReadPeImage(ModuleFileBytes(*update->module));
    if (!read) return nullptr;
    update->image = std::move(*read.image);
    if (DuplicateKeys(update->image.resources)) return nullptr;

    if (!deleteExisting) {
        update->resources.reserve(update->image.resources.size() + 1);
        for (const auto& r : update->image.resources) {
            PendingResource p;
            p.type = r.type;
            p.name = r.name;
            p.language = r.language;
            p.codePage = r.codePage;
            p.fromFile = true;
            p.fileOffset = r.dataOffset;
            p.size = r.dataSize;
            update->resources.push_back(std::move(p));
        }
    }
    return update.release();
}

bool UpdateResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language, std::span<const std::uint8_t> data) {
    if (update == nullptr || data.size() > 0x7FFF0000u) return false;
    PendingResource entry;
    entry.type = type;
    entry.name = name;
    entry.language = language;
    entry.owned.assign(data.begin(), data.end());
    // A type or name that matches an existing one without regard to case is
    // the same directory entry to a lookup: keep the existing spelling, so
    // the tree never holds two entries a lookup cannot tell apart.
    for (const auto& r : update->resources) {
        if (ResourceIdMatches(r.type, type)) {
            entry.type = r.type;
            if (ResourceIdMatches(r.name, name)) {
                entry.name = r.name;
                break;
            }
        }
    }
    for (auto& r : update->resources) {
        if (ResourceIdMatches(r.type, type) && ResourceIdMatches(r.name, name) && r.language == language) {
            r = std::move(entry);
            return true;
        }
    }
    update->resources.push_back(std::move(entry));
    return true;
}

bool DeleteResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language) {
    if (update == nullptr) return false;
    auto& list = update->resources;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (ResourceIdMatches(it->type, type) && ResourceIdMatches(it->name, name) && it->language == language) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

bool EndUpdateResource(ResourceUpdateHandle handle, bool discard) {
    std::unique_ptr<ResourceUpdate> update(handle);
    if (!update) return false;
    if (discard) return true;
    try {
        auto built = BuildModuleWithResources(ModuleFileBytes(*update->module), update->image, update->resources,
                                              /*deferChecksum=*/true);
        if (!built) return false;
        return ReplaceModuleFile(*update->module, *built.plan);
    } catch (const std::exception&) {
        return false;  // out of memory while laying out: nothing was written
    }
}

}  // namespace vorna
