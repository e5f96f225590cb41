// System error texts on POSIX systems (strerror_r).
#include "platform/Errors.h"

#include <cstring>

namespace vorna {

std::string SysErrorMessage(int code) {
    char buffer[256];
    std::string text;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU form returns the text, which may be a static string with buffer left untouched, so
    // only the returned pointer is used.
    text = strerror_r(code, buffer, sizeof buffer);
#else
    if (strerror_r(code, buffer, sizeof buffer) == 0)
        text = buffer;
    else
        text = "Unknown error " + std::to_string(code);
#endif
    return TidySystemMessage(std::move(text));
}

}  // namespace vorna
