// Finds the source files that debug data name, as a user's Delphi setup holds
// them: a MAP file names most files bare ("Unit1.pas", "System.SysUtils.pas"),
// some by a path.
//
// A name is looked up in this order:
//   1. a name that is a path (it holds a folder separator) and names a file:
//      an absolute path as it is, a relative one under each source folder in
//      turn, then under the current folder;
//   2. the file of that name (its last part) anywhere under the source
//      folders, at any depth, names compared without letter case (the
//      Windows file system's upper-case rule).  Where several files match,
//      the one under the earlier folder wins, then the shallower one, then
//      the first by path, so the choice never depends on the order in which
//      a file system lists a folder.
// Only regular files match (a folder of the name does not).  The folders are
// searched once, when the finder is made; a folder reached twice (a symbolic
// link back up the tree, a junction) is searched once, and nothing deeper
// than kMaxDepth levels below a source folder is searched.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorna {

// A list of folders as the system writes search paths (SearchPathSeparator)
// split into its folders; empty entries are dropped.
std::vector<std::string> SplitSearchPath(std::string_view list);

// The name with every letter upper case, as Windows compares file names.
std::string FoldedFileName(std::string_view utf8);

struct SourceFound {
    std::string path;                     // absolute, UTF-8; empty when not found
    std::vector<std::string> passedOver;  // other files of that name, best first
};

class SourceFinder {
public:
    static constexpr std::size_t kMaxDepth = 64;

    // Searches the folders (UTF-8 paths).  With `names`, only files of those
    // names are kept (a MAP's files in a large tree).  Raises Exception for a
    // folder that does not exist or is not a folder.
    explicit SourceFinder(const std::vector<std::string>& folders,
                          const std::vector<std::string_view>* names = nullptr);

    SourceFound Find(std::string_view name) const;

    // What the search passed by: folders that could not be read, trees cut
    // at kMaxDepth; one line each, for VORNAPACK_VERBOSE.
    const std::vector<std::string>& Notes() const { return notes_; }

private:
    struct Candidate {
        std::size_t folder = 0, depth = 0;
        std::string path;
    };
    void Search(std::size_t folder, const std::unordered_set<std::string>* wanted);

    std::vector<std::string> folders_;                                // absolute, UTF-8
    std::unordered_map<std::string, std::vector<Candidate>> byName_;  // by folded file name
    std::vector<std::string> notes_;
};

}  // namespace vorna
