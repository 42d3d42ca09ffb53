#include "alerts.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "tray_icon.hpp"

namespace tovra::winhost {

namespace {

// Where the Qt host's settings would keep the same flag on Windows.
constexpr const wchar_t* kSettingsKey = L"Software\\molvek\\TOVRA\\tray";
constexpr const wchar_t* kClosedToTrayValue = L"closeNoticeShown";

std::wstring widen(const std::string& text) {
    // The first call only measures. The length is passed explicitly, so n counts no terminator,
    // and empty text gives 0 and an empty result.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Tests cannot read a balloon back from the desktop: TOVRA_ALERT_TRACE names a file that gets
// each one shown, as "title | body" lines in UTF-8.
void trace(const std::string& title, const std::string& body) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"TOVRA_ALERT_TRACE", path, MAX_PATH);
    // 0 means unset or empty. For a value too long for path, the call returns the size it needs
    // and the buffer holds nothing usable.
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string line = title + " | " + body + "\n";
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

void show(TrayIcon& tray, const std::string& title, const std::string& body) {
    trace(title, body);
    tray.show_balloon(widen(title), widen(body));
}

}  // namespace

void route_alerts(TunnelAlerts& alerts, HWND window, UINT message) {
    alerts.set_display([window, message](const TunnelAlert& a) {
        // The message is handled after this callback returns, so it needs its own copy. A
        // successful post hands the copy over; a failed one leaves it here to delete.
        auto* copy = new TunnelAlert(a);
        if (!::PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
    });
}

void show_alert(TrayIcon& tray, LPARAM alert) {
    std::unique_ptr<TunnelAlert> a(reinterpret_cast<TunnelAlert*>(alert));
    show(tray, a->title, a->body);
}

void show_close_notice(TrayIcon& tray, Language language) {
    // Room for seven characters and a terminator: a longer stored value makes the read fail and
    // counts as not shown yet.
    wchar_t shown[8] = {};
    DWORD size = sizeof shown;
    if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, kClosedToTrayValue, RRF_RT_REG_SZ, nullptr,
                       shown, &size) == ERROR_SUCCESS &&
        std::wstring(shown) == L"true")
        return;
    // Marked before it shows: a notice that cannot be stored would otherwise come at every close.
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
        return;
    const wchar_t value[] = L"true";
    // The size is in bytes and includes the terminator: five wide characters, 10 bytes.
    const LSTATUS rc = ::RegSetValueExW(key, kClosedToTrayValue, 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(value), sizeof value);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return;
    show(tray, std::string(host_text(HostText::CloseNoticeTitle, language)),
         std::string(host_text(HostText::CloseNoticeBody, language)));
}

bool confirm_quit(HWND owner, int running, Language language) {
    if (running <= 0) return true;
    std::string question(host_text(HostText::QuitQuestion, language));
    // Each QuitQuestion text must contain {n}: without it find gives npos and replace throws
    // std::out_of_range. The 3 is the length of {n}.
    question.replace(question.find("{n}"), 3, std::to_string(running));
    const std::wstring text = widen(question);
    const std::wstring title = widen(std::string(host_text(HostText::QuitTitle, language)));
    // "否" is the default: a stray Enter keeps the tunnels running.
    return ::MessageBoxW(owner, text.c_str(), title.c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) == IDYES;
}

namespace {

bool copy_to_clipboard(HWND owner, const std::wstring& text) {
    if (!::OpenClipboard(owner)) return false;
    bool copied = false;
    ::EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* at = ::GlobalLock(memory)) {
            std::copy_n(text.c_str(), text.size() + 1, static_cast<wchar_t*>(at));
            ::GlobalUnlock(memory);
            // The clipboard owns the memory once it took it.
            copied = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
        }
        if (!copied) ::GlobalFree(memory);
    }
    ::CloseClipboard();
    return copied;
}

}  // namespace

void offer_window_address(HWND owner, TrayIcon& tray, Language language,
                          const std::string& address) {
    // One question at a time: a click on the icon while it is up would ask again behind it.
    static bool asking = false;
    if (asking) return;
    asking = true;
    const std::string title(host_text(HostText::NoWindowTitle, language));
    show(tray, title, std::string(host_text(HostText::NoWindowBody, language)));
    const std::wstring question =
        widen(std::string(host_text(HostText::NoWindowQuestion, language)));
    if (::MessageBoxW(owner, question.c_str(), widen(title).c_str(),
                      MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND) == IDYES &&
        copy_to_clipboard(owner, widen(address)))
        trace("clipboard", "window address");
    asking = false;
}

}  // namespace tovra::winhost
