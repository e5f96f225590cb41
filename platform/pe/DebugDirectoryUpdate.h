// Binding a module to its PDB: the CodeView entry of the module's debug
// directory, written with the resource writer's layout steps (see
// DebugDirectoryEdit in PeWriter.h) and the same guarantees as a resource
// update: the module is read and checked first, rewritten through a
// temporary file in its folder that is flushed and renamed over it, and left
// untouched on any failure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ByteIO.h"
#include "platform/pe/PeImage.h"

namespace vorna {

struct CodeViewBinding {
    // Called once the layout is known, with the section table the bound
    // module will have and its machine; returns the record to store, of
    // `recordSize` bytes.  It may write other files first (the PDB): the
    // module is touched only after it returns.
    std::function<ByteString(const std::vector<PeSection>& sections)> makeRecord;
    std::size_t recordSize = 0;
};

enum class BindResult { Written, Unchanged, Refused };

// Binds the module at `path`.  Unchanged: its CodeView record already was
// the one made (the file is not rewritten).  Refused: `reason` says why, in
// a sentence.  Exceptions from makeRecord go through with the module untouched.
BindResult BindCodeView(const std::string& path, const CodeViewBinding& binding, std::string& reason);

}  // namespace vorna
