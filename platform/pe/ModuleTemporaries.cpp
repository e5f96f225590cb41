/*
 * Builds the name prefix of a module's temporary files and tests directory entries against it, so
 * that creation and cleanup agree on one form.
 */
#include "platform/pe/ModuleTemporaries.h"

namespace vorna {

namespace {
constexpr std::size_t kUniqueChars = 6;  // the XXXXXX a new name fills in
}

std::string ModuleTemporaryPrefix(std::string_view moduleFileName) {
    return "." + std::string(moduleFileName) + ".vorna-";
}

bool IsModuleTemporaryName(std::string_view entryName, std::string_view moduleFileName) {
    const std::string prefix = ModuleTemporaryPrefix(moduleFileName);
    // For a.exe the prefix has 13 characters, so a match has exactly 19.
    return entryName.size() == prefix.size() + kUniqueChars && entryName.starts_with(prefix) &&
           entryName.find('/', prefix.size()) == std::string_view::npos;
}

}  // namespace vorna
