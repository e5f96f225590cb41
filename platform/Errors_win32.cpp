// System error texts on Windows: the system's own message for a
// GetLastError code, in the user's language.
#include "platform/Errors.h"

#include "platform/WindowsApi.h"

namespace vorna {

std::string SysErrorMessage(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                     nullptr, static_cast<DWORD>(code), 0,
                                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? WideToUtf8(std::wstring_view(buffer, n)) : std::string();
    if (buffer) ::LocalFree(buffer);
    if (text.empty()) text = "Unknown error " + std::to_string(code);
    return TidySystemMessage(std::move(text));
}

}  // namespace vorna
