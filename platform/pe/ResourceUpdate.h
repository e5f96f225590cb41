// Resource update of a PE module on disk, in the begin / update / end shape of
// the Windows resource update interface.
//
//   auto* update = BeginUpdateResource(path, false);   // null: refused
//   UpdateResource(update, ResourceId::Number(RT_RCDATA), ResourceId::Text(u"VORNA"), 0, bytes);
//   bool written = EndUpdateResource(update, false);    // frees the handle
//
// Begin reads and checks the whole module; nothing is written before End.
// End builds the new module in memory (see PeWriter.h), writes it to a
// temporary file in the module's directory, flushes it and renames it over
// the module, keeping owner and mode bits.  On any failure the module is
// untouched and no temporary file remains.  A symbolic link is followed: the
// file it points to is rewritten and the link stays a link.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/ByteIO.h"
#include "platform/pe/PeImage.h"

namespace vorna {

struct ResourceUpdate;  // the pending update; owned by the caller until End
using ResourceUpdateHandle = ResourceUpdate*;

// Starts an update of the module at `path`.  Null when the file is missing,
// is not a regular file, may not be written by this user, or is not a PE
// module this writer can lay out again (malformed headers, sections or
// directories out of range, a resource tree that loops or is absurdly large).
// With deleteExisting the module's current resources are dropped.  When
// refused and `reason` is given, it receives one English sentence saying why.
ResourceUpdateHandle BeginUpdateResource(const std::string& path, bool deleteExisting,
                                         std::string* reason = nullptr);

// Queues the add-or-replace of the resource (type, name, language): an
// existing entry with the same type, name (names compared without regard to
// case, as a lookup compares them) and language gets these bytes (and code
// page 0); otherwise the entry is added.  A type or name that matches an
// existing one keeps the existing spelling.  Empty data are a valid, empty resource.  False for a null handle
// or data larger than a module can hold.
bool UpdateResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language, std::span<const std::uint8_t> data);
// The same, taking over the bytes instead of copying them.
bool UpdateResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language, ByteString&& data);

// Queues the removal of the resource (type, name, language); false when the
// handle is null or no such entry is pending.
bool DeleteResource(ResourceUpdateHandle update, const ResourceId& type, const ResourceId& name,
                    std::uint16_t language);

// Ends the update and frees the handle.  With discard, nothing is written and
// the result is true.  Otherwise true only when the module file was rewritten
// with the changes.  A null handle gives false.  When false and `reason` is
// given, it receives one English sentence saying why.
bool EndUpdateResource(ResourceUpdateHandle update, bool discard, std::string* reason = nullptr);

}  // namespace vorna
