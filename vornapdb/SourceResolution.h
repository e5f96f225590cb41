// The step after BuildPdbContent that points a PDB at the sources on this
// machine: every file the content names is looked up once (SourceFinder's
// rules, under the --source-path folders); a file found is written by its
// full path with the SHA-256 of its bytes, a file not found (or not
// readable) keeps its name, without a checksum.  Every path written, found
// or not, then goes through the --source-map rewrites.
#pragma once

#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "pdb/PdbContent.h"
#include "sourcefiles/FileDigest.h"
#include "sourcefiles/SourceMap.h"

namespace vorna {

struct SourceSearch {
    std::vector<std::string> folders;
    std::vector<SourceMapping> mappings;
    bool Empty() const { return folders.empty() && mappings.empty(); }
};

// What the content's new names and checksums are views of: keep it while
// the content is used.
struct ResolvedSources {
    std::deque<std::string> paths;
    std::deque<Sha256Digest> digests;
    std::size_t files = 0, found = 0;  // distinct names, and those found
};

// `notes`, when given, receives one line per choice among several files of
// a name, per file found but not readable, and per folder the search passed
// by.  Raises Exception for a source folder that does not exist.
std::unique_ptr<ResolvedSources> ResolveSources(PdbContent& content, const SourceSearch& search,
                                                std::ostream* notes);

}  // namespace vorna
