// The executable's name and the report's console text on Windows.
#include "platform/FailureReport.h"

#include "platform/WindowsApi.h"

namespace vorna {

std::string ExecutableFileName(const char* argv0) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            buffer.clear();
            break;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);  // the name was cut: ask again with more room
    }
    const std::string path = buffer.empty() ? std::string(argv0 ? argv0 : "") : WideToUtf8(buffer);
    const std::size_t delimiter = path.find_last_of("\\/:");
    return delimiter == std::string::npos ? path : path.substr(delimiter + 1);
}

std::string ToConsoleText(std::string_view text) { return WideToCodePage(Utf8ToWide(text), CP_OEMCP); }

}  // namespace vorna
