// Serialising a resource tree.
//
// The tree is one block placed at an RVA chosen by the caller:
//
//   directory tables   root (types), then one table per type (names), then
//                      one table per name (languages); 16-byte header plus
//                      8-byte entries each, named entries first
//   data entries       16 bytes each (data RVA, size, code page, 0)
//   name texts         16-bit length + UTF-16 code units, 2-byte aligned
//   data               each blob starting on an 8-byte boundary
//
// Entries inside each table are ordered as ResourceIdLess says (names by
// upper-cased code units, then ids ascending), the order the loader's binary
// search expects.  Offsets inside the block are relative to its start; only
// the data entries carry full RVAs, which is why the block depends on where it
// is placed while its size does not.
#include <algorithm>

#include "platform/pe/PeWriter.h"

namespace vorna {

using namespace pe;

namespace {

std::uint64_t Align(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Loader order, with ids that match without regard to case counted equal.
bool IdLess(const ResourceId& a, const ResourceId& b) {
    return ResourceIdLess(a, b) && !ResourceIdMatches(a, b);
}

bool LanguageLess(const PendingResource* a, const PendingResource* b) {
    if (IdLess(a->type, b->type)) return true;
    if (IdLess(b->type, a->type)) return false;
    if (IdLess(a->name, b->name)) return true;
    if (IdLess(b->name, a->name)) return false;
    return a->language < b->language;
}

// Entries whose ids match without regard to case share one directory entry
// (the first spelling), as a lookup cannot tell them apart.
bool SameId(const ResourceId& a, const ResourceId& b) { return ResourceIdMatches(a, b); }

std::uint32_t DataSize(const PendingResource& r) {
    return r.fromFile ? r.size : static_cast<std::uint32_t>(r.owned.size());
}

// The shape of the tree: which entries go in which table.
struct Shape {
    struct NameNode {
        const ResourceId* id;
        std::vector<const PendingResource*> languages;
    };
    struct TypeNode {
        const ResourceId* id;
        std::vector<NameNode> names;
    };
    std::vector<TypeNode> types;
    std::size_t leafCount = 0;
};

Shape MakeShape(const std::vector<PendingResource>& resources) {
    std::vector<const PendingResource*> sorted;
    sorted.reserve(resources.size());
    for (const auto& r : resources) sorted.push_back(&r);
    std::stable_sort(sorted.begin(), sorted.end(), LanguageLess);
    Shape shape;
    for (const auto* r : sorted) {
        if (shape.types.empty() || !SameId(*shape.types.back().id, r->type))
            shape.types.push_back(Shape::TypeNode{&r->type, {}});
        auto& type = shape.types.back();
        if (type.names.empty() || !SameId(*type.names.back().id, r->name))
            type.names.push_back(Shape::NameNode{&r->name, {}});
        type.names.back().languages.push_back(r);
        ++shape.leafCount;
    }
    return shape;
}

template <typename Visit>
void ForEachName(const Shape& shape, Visit visit) {
    for (const auto& type : shape.types) {
        if (type.id->isName) visit(*type.id);
        for (const auto& name : type.names)
            if (name.id->isName) visit(*name.id);
    }
}

// A directory table with its entries, and a name with its length field.
std::uint64_t TableSize(std::size_t entries) {
    return ResourceDirectoryTable::kSize + std::uint64_t(ResourceDirectoryEntry::kSize) * entries;
}
std::uint64_t NameSize(const ResourceId& id) { return kResourceNameLengthSize + 2ull * id.name.size(); }

struct Offsets {
    std::uint64_t dataEntries = 0, names = 0, data = 0, size = 0;
};

Offsets Measure(const Shape& shape) {
    Offsets o;
    std::uint64_t tables = TableSize(shape.types.size());
    for (const auto& type : shape.types) {
        tables += TableSize(type.names.size());
        for (const auto& name : type.names) tables += TableSize(name.languages.size());
    }
    o.dataEntries = tables;
    o.names = o.dataEntries + std::uint64_t(ResourceDataEntry::kRecordSize) * shape.leafCount;
    std::uint64_t at = o.names;
    ForEachName(shape, [&](const ResourceId& id) { at += NameSize(id); });
    o.data = Align(at, 8);
    at = o.data;
    for (const auto& type : shape.types)
        for (const auto& name : type.names)
            for (const auto* r : name.languages) at = Align(at, 8) + DataSize(*r);
    o.size = at;
    return o;
}

}  // namespace

std::uint64_t ResourceTreeSize(const std::vector<PendingResource>& resources) {
    return Measure(MakeShape(resources)).size;
}

std::uint64_t ResourceTreeEntryCount(const std::vector<PendingResource>& resources) {
    const Shape shape = MakeShape(resources);
    std::uint64_t count = shape.types.size();
    for (const auto& type : shape.types) count += type.names.size();
    return count + shape.leafCount;
}

void AppendResourceTree(PeOutputPlan& plan, std::span<const std::uint8_t> file,
                        const std::vector<PendingResource>& resources, std::uint32_t baseRva) {
    const Shape shape = MakeShape(resources);
    const Offsets layout = Measure(shape);
    // The tables, data entries and names are computed here; the data are
    // viewed where they lie (module bytes or the pending entry's own bytes).
    ByteString out(static_cast<std::size_t>(layout.data), 0);
    std::vector<std::pair<std::uint64_t, std::span<const std::uint8_t>>> data;
    // Every offset below lies inside `out`, which Measure sized for them.
    auto put16 = [&](std::uint64_t at, std::uint16_t v) { StoreLE<std::uint16_t>(&out[at], v); };
    auto put32 = [&](std::uint64_t at, std::uint32_t v) { StoreLE<std::uint32_t>(&out[at], v); };

    // Name texts first, so the tables can point at them.
    std::vector<std::uint32_t> nameOffsets;
    {
        std::uint64_t at = layout.names;
        ForEachName(shape, [&](const ResourceId& id) {
            nameOffsets.push_back(static_cast<std::uint32_t>(at));
            put16(at, static_cast<std::uint16_t>(id.name.size()));
            for (std::size_t i = 0; i < id.name.size(); ++i)
                put16(at + kResourceNameLengthSize + 2 * i, id.name[i]);
            at += NameSize(id);
        });
    }
    std::size_t nextName = 0;
    auto idField = [&](const ResourceId& id) -> std::uint32_t {
        return id.isName ? (kResourceHighBit | nameOffsets[nextName++]) : id.id;
    };
    auto tableHeader = [&](std::uint64_t at, const auto& children, auto idOf) {
        std::uint16_t named = 0, ids = 0;
        for (const auto& child : children) (idOf(child).isName ? named : ids)++;
        put16(at + ResourceDirectoryTable::kNumberOfNamedEntries, named);
        put16(at + ResourceDirectoryTable::kNumberOfIdEntries, ids);
    };

    // Tables: root at 0, then the name tables, then the language tables.
    std::uint64_t nameTableAt = TableSize(shape.types.size());
    std::uint64_t languageTableAt = nameTableAt;
    for (const auto& type : shape.types) languageTableAt += TableSize(type.names.size());
    // The entry `index` of the table at `table`.
    auto entryAt = [](std::uint64_t table, std::size_t index) {
        return table + ResourceDirectoryTable::kSize + ResourceDirectoryEntry::kSize * index;
    };
    std::uint64_t dataEntryAt = layout.dataEntries;
    std::uint64_t dataAt = layout.data;

    tableHeader(0, shape.types, [](const Shape::TypeNode& t) -> const ResourceId& { return *t.id; });
    // Name ids are consumed in the same order ForEachName produced them:
    // each type's own name, then the names below it.
    for (std::size_t t = 0; t < shape.types.size(); ++t) {
        const auto& type = shape.types[t];
        put32(entryAt(0, t) + ResourceDirectoryEntry::kNameOrId, idField(*type.id));
        put32(entryAt(0, t) + ResourceDirectoryEntry::kOffsetToData,
              kResourceHighBit | static_cast<std::uint32_t>(nameTableAt));
        tableHeader(nameTableAt, type.names,
                    [](const Shape::NameNode& n) -> const ResourceId& { return *n.id; });
        for (std::size_t n = 0; n < type.names.size(); ++n) {
            const auto& name = type.names[n];
            const std::uint64_t entry = entryAt(nameTableAt, n);
            put32(entry + ResourceDirectoryEntry::kNameOrId, idField(*name.id));
            put32(entry + ResourceDirectoryEntry::kOffsetToData,
                  kResourceHighBit | static_cast<std::uint32_t>(languageTableAt));
            put16(languageTableAt + ResourceDirectoryTable::kNumberOfIdEntries,
                  static_cast<std::uint16_t>(name.languages.size()));
            for (std::size_t l = 0; l < name.languages.size(); ++l) {
                const PendingResource& r = *name.languages[l];
                put32(entryAt(languageTableAt, l) + ResourceDirectoryEntry::kNameOrId, r.language);
                put32(entryAt(languageTableAt, l) + ResourceDirectoryEntry::kOffsetToData,
                      static_cast<std::uint32_t>(dataEntryAt));
                dataAt = Align(dataAt, 8);
                const std::uint32_t size = DataSize(r);
                put32(dataEntryAt + ResourceDataEntry::kDataRva,
                      baseRva + static_cast<std::uint32_t>(dataAt));
                put32(dataEntryAt + ResourceDataEntry::kSize, size);
                put32(dataEntryAt + ResourceDataEntry::kCodePage, r.codePage);
                if (size != 0)
                    data.emplace_back(dataAt, r.fromFile
                                                  ? file.subspan(static_cast<std::size_t>(r.fileOffset), size)
                                                  : std::span<const std::uint8_t>(r.owned));
                dataAt += size;
                dataEntryAt += ResourceDataEntry::kRecordSize;
            }
            languageTableAt += TableSize(name.languages.size());
        }
        nameTableAt += TableSize(type.names.size());
    }
    const std::uint64_t start = plan.Size();
    plan.AppendOwned(std::move(out));
    for (const auto& [at, bytes] : data) {
        plan.AppendZeros(static_cast<std::size_t>(start + at - plan.Size()));
        plan.AppendView(bytes);
    }
    plan.AppendZeros(static_cast<std::size_t>(start + layout.size - plan.Size()));
}

ByteString BuildResourceTree(std::span<const std::uint8_t> file,
                             const std::vector<PendingResource>& resources, std::uint32_t baseRva) {
    PeOutputPlan plan;
    AppendResourceTree(plan, file, resources, baseRva);
    return plan.Flatten();
}

}  // namespace vorna
