// Embedding of the packed debug data into the module as the resource "VORNA".
#pragma once

#include <string>

#include "platform/ByteIO.h"

namespace vorna {

// Stores the bytes of the ".vorna" file beside the module in the module as
// the raw-data resource "VORNA", language 0.  True when the module file was
// rewritten; false when a file is missing or the module refuses the update,
// and then `reason` (when given) receives one English sentence saying why.
bool EmbedPackedData(const std::string& modulePath, std::string* reason = nullptr);

// The same with the packed bytes given, those the caller has just saved as
// the ".vorna" file: the file is not read again.  False when the module is
// missing or refuses the update, with the sentences of EmbedPackedData.
bool EmbedPackedData(const std::string& modulePath, ByteString packed, std::string* reason);

}  // namespace vorna
