// windows.h for the Windows parts of the platform layer (the *_win32.cpp
// files) and nothing else: without min/max macros and the rarely used parts,
// and with the macros removed whose names the tool uses for its own
// functions and constants.  Also the UTF-8 <-> UTF-16 conversions those
// files need at the system boundary.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#undef BeginUpdateResource
#undef UpdateResource
#undef EndUpdateResource
#undef DeleteFile
#undef ReplaceFile
#undef ERROR
#undef RT_CURSOR
#undef RT_BITMAP
#undef RT_ICON
#undef RT_MENU
#undef RT_DIALOG
#undef RT_STRING
#undef RT_FONTDIR
#undef RT_FONT
#undef RT_ACCELERATOR
#undef RT_RCDATA
#undef RT_MESSAGETABLE
#undef RT_GROUP_CURSOR
#undef RT_GROUP_ICON
#undef RT_VERSION
#undef RT_DLGINCLUDE
#undef RT_PLUGPLAY
#undef RT_VXD
#undef RT_ANICURSOR
#undef RT_ANIICON
#undef RT_HTML
#undef RT_MANIFEST

#include <string>
#include <string_view>

namespace vorna {

// UTF-8 (the tool's text inside) to the system's UTF-16; invalid bytes
// become U+FFFD.
inline std::wstring Utf8ToWide(std::string_view text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

inline std::string WideToCodePage(std::wstring_view text, UINT codePage) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n,
                              nullptr, nullptr);
    return bytes;
}

inline std::string WideToUtf8(std::wstring_view text) { return WideToCodePage(text, CP_UTF8); }

// Closes a handle on every path.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE Release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }
    void Reset(HANDLE h) {
        Close();
        h_ = h;
    }
    bool Close() {
        const HANDLE h = Release();
        return h == INVALID_HANDLE_VALUE || h == nullptr || ::CloseHandle(h) != 0;
    }

private:
    HANDLE h_;
};

}  // namespace vorna
