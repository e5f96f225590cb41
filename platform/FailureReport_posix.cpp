// The executable's own name (from /proc/self/exe) and the report's console
// text (UTF-8, as the terminal takes it) on POSIX systems.
#include "platform/FailureReport.h"

#include <unistd.h>

namespace vorna {

std::string ExecutableFileName(const char* argv0) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path =
        n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string(argv0 ? argv0 : "");
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ToConsoleText(std::string_view text) { return std::string(text); }

}  // namespace vorna
