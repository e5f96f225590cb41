/*
 * Gathers the distinct file names of a PDB's modules, settles a path and perhaps a digest for
 * each, then writes the results back into the modules. The passes run in that order because the
 * finder takes the complete name list, and a name shared by several modules must resolve alike in
 * them. Rewritten paths and digests live in the returned object, which the content then refers to.
 */
#include "vornapdb/SourceResolution.h"

#include <ostream>
#include <unordered_map>

#include "sourcefiles/SourceFinder.h"

namespace vorna {

namespace {

struct Resolved {
    std::string_view path;
    const Sha256Digest* digest = nullptr;
};

}  // namespace

std::unique_ptr<ResolvedSources> ResolveSources(PdbContent& content, const SourceSearch& search,
                                                std::ostream* notes) {
    auto kept = std::make_unique<ResolvedSources>();
    std::vector<std::string_view> names;
    // The keys view the text behind the original names, not the entries of mod.files, so they stay
    // valid when the last pass overwrites those entries.
    std::unordered_map<std::string_view, Resolved> byName;
    for (const PdbModule& mod : content.modules)
        for (const std::string_view file : mod.files)
            if (byName.emplace(file, Resolved{}).second) names.push_back(file);
    kept->files = names.size();

    std::unique_ptr<SourceFinder> finder;
    if (!search.folders.empty()) {
        finder = std::make_unique<SourceFinder>(search.folders, &names);
        if (notes)
            for (const std::string& note : finder->Notes()) *notes << "vornapdb: " << note << '\n';
    }
    for (const std::string_view name : names) {
        Resolved& resolved = byName[name];
        SourceFound found = finder ? finder->Find(name) : SourceFound{};
        Sha256Digest digest{};
        std::string error;
        if (!found.path.empty() && !Sha256OfFile(found.path, digest, error)) {
            if (notes)
                *notes << "vornapdb: " << name << ": " << found.path << " " << error
                       << ", left by its name\n";
            found.path.clear();
        }
        if (!found.path.empty()) {
            ++kept->found;
            // A deque keeps its elements in place as it grows at the end, so this pointer and the
            // views of paths taken below survive later names.
            resolved.digest = &kept->digests.emplace_back(digest);
            if (notes && !found.passedOver.empty()) {
                *notes << "vornapdb: " << name << ": " << found.path << " taken, not";
                for (std::size_t i = 0; i < found.passedOver.size(); ++i)
                    *notes << (i ? ", " : " ") << found.passedOver[i];
                *notes << '\n';
            }
        }
        const std::string written = MapSourcePath(found.path.empty() ? name : found.path, search.mappings);
        resolved.path = written == name ? name : std::string_view(kept->paths.emplace_back(written));
    }

    for (PdbModule& mod : content.modules) {
        // Runs parallel to mod.files by index; a file without a digest keeps a default entry, and
        // a module with no digest at all keeps its checksums untouched.
        std::vector<PdbFileChecksum> checksums(mod.files.size());
        bool any = false;
        for (std::size_t f = 0; f < mod.files.size(); ++f) {
            const Resolved& resolved = byName.at(mod.files[f]);
            mod.files[f] = resolved.path;
            if (!resolved.digest) continue;
            checksums[f] = {PdbChecksumKind::Sha256, *resolved.digest};
            any = true;
        }
        if (any) mod.checksums = std::move(checksums);
    }
    return kept;
}

}  // namespace vorna
