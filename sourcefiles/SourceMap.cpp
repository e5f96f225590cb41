/*
 * Splits FROM=TO texts into mappings and replaces the prefix of a path by the first mapping that
 * fits, leaving a path that none fits unchanged.
 */
#include "sourcefiles/SourceMap.h"

#include <algorithm>

namespace vorna {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool SamePrefix(std::string_view path, std::string_view from) {
    if (path.size() < from.size()) return false;
    for (std::size_t i = 0; i < from.size(); ++i)
        if (path[i] != from[i] && !(IsSeparator(path[i]) && IsSeparator(from[i]))) return false;
    // The match must end at a folder boundary: "/srv/build" fits "/srv/build/a.pas" but not
    // "/srv/builder/a.pas". FROM must not be empty here, which ParseSourceMapping ensures.
    return path.size() == from.size() || IsSeparator(from.back()) || IsSeparator(path[from.size()]);
}

}  // namespace

std::optional<SourceMapping> ParseSourceMapping(std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    return SourceMapping{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::string MapSourcePath(std::string_view path, const std::vector<SourceMapping>& mappings) {
    for (const SourceMapping& m : mappings) {
        if (!SamePrefix(path, m.from)) continue;
        std::string rest(path.substr(m.from.size()));
        // A separator that ended FROM was cut off with it and is put back, so that "/srv/=C:\work"
        // turns "/srv/a.pas" into "C:\work\a.pas".
        if (IsSeparator(m.from.back())) rest.insert(rest.begin(), m.from.back());
        const bool back = m.to.find('\\') != std::string::npos, forward = m.to.find('/') != std::string::npos;
        if (back && !forward) std::replace(rest.begin(), rest.end(), '/', '\\');
        if (forward && !back) std::replace(rest.begin(), rest.end(), '\\', '/');
        std::string out = m.to;
        // When both sides bring a separator, one is dropped so that the joint does not have two.
        if (!out.empty() && IsSeparator(out.back()) && !rest.empty() && IsSeparator(rest.front()))
            rest.erase(0, 1);
        return out + rest;
    }
    return std::string(path);
}

}  // namespace vorna
