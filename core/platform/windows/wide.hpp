#pragma once
// UTF-8 <-> UTF-16 for the Windows backends: the API takes UTF-16, the core speaks UTF-8.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace tovra::platform::win {

// Malformed UTF-8 becomes U+FFFD.
inline std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// nullopt when the text holds an unpaired surrogate (not valid Unicode).
inline std::optional<std::string> narrow_strict(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    const int n =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          out.data(), n, nullptr, nullptr);
    return out;
}

// Unpaired surrogates become U+FFFD; for messages, never for paths.
inline std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                        nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

// The system folder (System32), where every system program this app starts is taken from.
inline std::wstring system_folder() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
    return std::wstring(dir, n);
}

// A system program by its full path in the system folder, never found through the search path
// (which looks in the app's own folder first).
inline std::wstring system_program(std::wstring_view relative) {
    return system_folder() + L"\\" + std::wstring(relative);
}

}  // namespace tovra::platform::win
