/*
 * Indexes the files under a list of folders by folded file name, then answers lookups from that
 * index. The constructor checks the folders, has Search walk each one and sorts the candidates of
 * each name so that the best is at the front. Find relies on that order: it tries a name with a
 * separator as a path on the file system first, and otherwise, or when that fails, takes the front
 * candidate. Index keys and lookups must both go through FoldedFileName, or names would not meet.
 */
#include "sourcefiles/SourceFinder.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/pe/PeImage.h"
#include "sourcefiles/SourceFileSystem.h"
#include "sourcefiles/SourcePaths.h"

namespace vorna {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string_view LastPart(std::string_view name) {
    const std::size_t cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool IsRegularFile(const fs::path& path) {
    // With the error code overload, a path that cannot be examined counts as no regular file
    // instead of raising an exception.
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

}  // namespace

std::vector<std::string> SplitSearchPath(std::string_view list) {
    std::vector<std::string> folders;
    const char separator = SearchPathSeparator();
    std::size_t start = 0;
    // A start equal to the size is still allowed and finds an empty last entry, which is dropped.
    // With ':' as the separator, "a::b" gives "a" and "b".
    while (start <= list.size()) {
        std::size_t end = list.find(separator, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) folders.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

std::string FoldedFileName(std::string_view utf8) {
    std::u16string units = Utf8ToUnicode(utf8);
    for (char16_t& c : units) c = ResourceUpcase(c);
    return UnicodeToUtf8(units);
}

SourceFinder::SourceFinder(const std::vector<std::string>& folders,
                           const std::vector<std::string_view>* names) {
    // Only the last part of each name counts here, since the index knows files by that. An empty
    // list of names keeps no file, while a null pointer keeps them all.
    std::unordered_set<std::string> wanted;
    if (names)
        for (const std::string_view name : *names) wanted.insert(FoldedFileName(LastPart(name)));
    for (const std::string& folder : folders) {
        const fs::path path = PathFromUtf8(folder);
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (!fs::exists(status)) throw Exception("The source folder " + folder + " does not exist");
        if (!fs::is_directory(status)) throw Exception("The source folder " + folder + " is not a folder");
        folders_.push_back(Utf8OfPath(AbsolutePath(path)));
    }
    // Runs after the loop above, so a bad folder raises its exception before any tree is walked.
    // The index passed is also the folder's rank when candidates are sorted.
    for (std::size_t i = 0; i < folders_.size(); ++i) Search(i, names ? &wanted : nullptr);
    for (auto& [name, candidates] : byName_)
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.folder != b.folder) return a.folder < b.folder;
            if (a.depth != b.depth) return a.depth < b.depth;
            return a.path < b.path;
        });
}

// Breadth first, one folder open at a time, each folder's entries in name
// order (so that of two ways into one folder the same is taken every time).
void SourceFinder::Search(std::size_t folder, const std::unordered_set<std::string>* wanted) {
    std::set<FolderIdentity> seen;
    const fs::path root = PathFromUtf8(folders_[folder]);
    // The root is marked as seen too, so a link further down that leads back to it is not
    // followed.
    if (const auto id = IdentifyFolder(root)) seen.insert(*id);
    std::deque<std::pair<fs::path, std::size_t>> queue{{root, 0}};
    bool cut = false;
    while (!queue.empty()) {
        const auto [dir, depth] = std::move(queue.front());
        queue.pop_front();
        std::error_code ec;
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        // An error can come after some entries were read; those are still used, and the folder is
        // noted either way.
        if (ec) {
            notes_.push_back("the folder " + Utf8OfPath(dir) + " cannot be read: " + ec.message());
            if (entries.empty()) continue;
        }
        std::sort(entries.begin(), entries.end());
        for (const fs::directory_entry& entry : entries) {
            // The type the folder listing gives, through links (a stat only
            // for links and where the listing gives no type).
            std::error_code typeError;
            if (entry.is_directory(typeError)) {
                // The source folder itself has depth 0, so folders at depth 64 are still searched
                // and those at 65 are not. The flag gives one note for the whole tree, however
                // many folders were left out.
                if (depth + 1 > kMaxDepth) {
                    cut = true;
                    continue;
                }
                const auto id = IdentifyFolder(entry.path());
                if (!id) {
                    notes_.push_back("the folder " + Utf8OfPath(entry.path()) + " cannot be opened");
                    continue;
                }
                // Because the walk is breadth first, a folder with several ways in is entered by
                // one of the shallowest.
                if (seen.insert(*id).second) queue.emplace_back(entry.path(), depth + 1);
            } else if (!typeError && entry.is_regular_file(typeError)) {  // not a dangling link
                std::string folded = FoldedFileName(Utf8OfPath(entry.path().filename()));
                if (wanted && !wanted->count(folded)) continue;
                byName_[std::move(folded)].push_back({folder, depth, Utf8OfPath(entry.path())});
            }
        }
    }
    if (cut)
        notes_.push_back("the source folder " + folders_[folder] + " was searched " +
                         std::to_string(kMaxDepth) + " levels deep, not deeper");
}

SourceFound SourceFinder::Find(std::string_view name) const {
    SourceFound found;
    if (name.empty()) return found;
    if (std::any_of(name.begin(), name.end(), IsSeparator)) {
        // On a POSIX system "C:\src\Unit1.pas" becomes "C:/src/Unit1.pas", which is not absolute
        // there; it is tried under each source folder and the current one, and then Unit1.pas is
        // looked up in the index.
        const fs::path path = PathFromUtf8(WithSystemSeparators(name));
        std::vector<fs::path> tries;
        if (path.is_absolute()) {
            tries.push_back(path);
        } else {
            for (const std::string& folder : folders_) tries.push_back(PathFromUtf8(folder) / path);
            tries.push_back(path);
        }
        for (const fs::path& candidate : tries)
            if (IsRegularFile(candidate)) {
                found.path = Utf8OfPath(AbsolutePath(candidate));
                return found;
            }
    }
    // Bare names come straight here, so the current folder is not tried for them. A finder made
    // with a list of names finds only those names at this step.
    const auto it = byName_.find(FoldedFileName(LastPart(name)));
    if (it == byName_.end()) return found;
    found.path = it->second.front().path;
    for (std::size_t i = 1; i < it->second.size(); ++i) found.passedOver.push_back(it->second[i].path);
    return found;
}

}  // namespace vorna
