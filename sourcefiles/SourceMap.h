// Path prefixes rewritten as source paths are written into debug data, for
// a build made on one machine and debugged on another: FROM=TO, e.g.
// "/srv/build=C:\work" or "C:\build=\\server\share\build".
//
// A mapping applies where FROM is the whole path or is followed by a folder
// separator ('/' and '\' are the same separator here; letters are compared
// as they are).  The first mapping that applies is used; the rest of the path
// then takes TO's separator ('\' when TO holds a '\' and no '/', '/' when
// it holds a '/' and no '\'; as it was otherwise).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

struct SourceMapping {
    std::string from, to;
};

// "FROM=TO" split at the first '='; none when there is no '=' or FROM is
// empty.
std::optional<SourceMapping> ParseSourceMapping(std::string_view text);

std::string MapSourcePath(std::string_view path, const std::vector<SourceMapping>& mappings);

}  // namespace vorna
