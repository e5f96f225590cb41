// Paths of source files between UTF-8 text (the debug data's names, the
// command line) and std::filesystem, the same on every system.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorna {

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8OfPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The path made absolute against the current folder and without "." and
// ".." parts, in the system's separators (links are not followed: the path
// stays the one the user sees).
inline std::filesystem::path AbsolutePath(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    absolute.make_preferred();
    return absolute;
}

// A name from Windows debug data with its '\' made '/' where '/' is the
// separator ('/' is one on Windows too).
inline std::string WithSystemSeparators(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

}  // namespace vorna
