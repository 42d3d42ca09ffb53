#include "tray_icon.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tovra::winhost {

namespace {

constexpr UINT kIconId = 1;

// Converts in two passes: the first call only measures, the second fills the string. The length is
// passed explicitly, so no terminator is counted. Empty text returns early because the API treats
// a zero length as an error.
std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Components run from 0 to 1, not 0 to 255.
struct Rgb {
    double r, g, b;
};

// Straight-alpha BGRA pixels, painted with coverage so the marks have smooth edges.
class Canvas {
  public:
    explicit Canvas(int side) : size(side), px(static_cast<std::size_t>(side * side), 0) {}
    int size;
    std::vector<std::uint32_t> px;

    void blend(int x, int y, Rgb c, double cover) {
        if (x < 0 || y < 0 || x >= size || y >= size || cover <= 0) return;
        cover = std::min(cover, 1.0);
        std::uint32_t& p = px[static_cast<std::size_t>(y * size + x)];
        const double a0 = ((p >> 24) & 0xFF) / 255.0;
        const double a = cover + a0 * (1 - cover);
        const auto mix = [&](int shift, double v) {
            const double old = ((p >> shift) & 0xFF) / 255.0;
            return a > 0 ? (v * cover + old * a0 * (1 - cover)) / a : 0.0;
        };
        const auto byte = [](double v) {
            return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
        };
        p = byte(a) << 24 | byte(mix(16, c.r)) << 16 | byte(mix(8, c.g)) << 8 | byte(mix(0, c.b));
    }
    // A filled disc.
    void disc(double cx, double cy, double r, Rgb c) {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                blend(x, y, c, r + 0.5 - std::hypot(x + 0.5 - cx, y + 0.5 - cy));
    }
    // A line with round ends.
    void line(double ax, double ay, double bx, double by, double w, Rgb c) {
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const double px0 = x + 0.5 - ax, py0 = y + 0.5 - ay, dx = bx - ax, dy = by - ay;
                const double len2 = dx * dx + dy * dy;
                const double t =
                    len2 > 0 ? std::clamp((px0 * dx + py0 * dy) / len2, 0.0, 1.0) : 0.0;
                blend(x, y, c, w / 2 + 0.5 - std::hypot(px0 - t * dx, py0 - t * dy));
            }
    }
};

// The app icon's pixels at `size`, or an empty canvas when it cannot be read. The icon file has
// its own drawing at each common size (16 to 64 px); Windows scales the nearest for the others.
Canvas app_pixels(HINSTANCE instance, int size) {
    Canvas canvas(size);
    HICON icon =
        static_cast<HICON>(::LoadImageW(instance, L"IDI_APPICON", IMAGE_ICON, size, size, 0));
    ICONINFO info{};
    const bool read = icon != nullptr && ::GetIconInfo(icon, &info);
    if (icon != nullptr) ::DestroyIcon(icon);
    if (!read) return canvas;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = size;
    bi.bmiHeader.biHeight = -size;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = ::GetDC(nullptr);
    if (info.hbmColor != nullptr)
        ::GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(size), canvas.px.data(), &bi,
                    DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, dc);
    // An icon without an alpha channel is opaque.
    if (std::all_of(canvas.px.begin(), canvas.px.end(),
                    [](std::uint32_t p) { return (p >> 24) == 0; }))
        for (auto& p : canvas.px) p |= 0xFF000000u;
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
    return canvas;
}

// Cuts text to fit and always terminates it: a capacity of 128 keeps at most 127 units. The
// capacity must be at least 1, or the subtraction wraps around.
void copy_text(wchar_t* to, std::size_t capacity, const std::wstring& text) {
    const std::size_t n = std::min(capacity - 1, text.size());
    std::copy_n(text.begin(), n, to);
    to[n] = L'\0';
}

}  // namespace

// The app icon with a mark in its lower right corner: a colour and a sign per state, so the states
// differ in shape as well as colour; grey when nothing runs. One drawing in proportions of the
// size, so every size is drawn, not scaled; strokes keep at least 1.5 px so the sign reads at 16.
HICON make_state_icon(HINSTANCE instance, TrayState state, int size) {
    Canvas c = app_pixels(instance, size);
    if (state == TrayState::Stopped)
        for (auto& p : c.px) {
            const auto g = static_cast<std::uint32_t>(
                (((p >> 16) & 0xFF) * 11 + ((p >> 8) & 0xFF) * 16 + (p & 0xFF) * 5) / 32);
            p = (p & 0xFF000000u) | g << 16 | g << 8 | g;
        }
    Rgb colour{};
    switch (state) {
        case TrayState::Stopped:
            colour = {0x5f / 255.0, 0x66 / 255.0, 0x70 / 255.0};
            break;
        case TrayState::Running:
            colour = {0x1a / 255.0, 0x9f / 255.0, 0x4b / 255.0};
            break;
        case TrayState::Failing:
            colour = {0xd9 / 255.0, 0x30 / 255.0, 0x26 / 255.0};
            break;
        case TrayState::Connecting:
            colour = {0xe0 / 255.0, 0xa0 / 255.0, 0x10 / 255.0};
            break;
    }
    const Rgb white{1, 1, 1};
    const double d = size * 0.56, r = d / 2, ring = size / 16.0;
    const double cx = size - r - ring / 2, cy = size - r - ring / 2;
    c.disc(cx, cy, r + ring / 2, white);
    c.disc(cx, cy, r - ring / 2, colour);
    const double w = std::max(1.5, d / 6.5);
    switch (state) {
        case TrayState::Running:  // a tick
            c.line(cx - 0.42 * r, cy + 0.02 * r, cx - 0.1 * r, cy + 0.34 * r, w, white);
            c.line(cx - 0.1 * r, cy + 0.34 * r, cx + 0.45 * r, cy - 0.32 * r, w, white);
            break;
        case TrayState::Failing:  // an exclamation mark
            c.line(cx, cy - 0.5 * r, cx, cy + 0.08 * r, w, white);
            c.disc(cx, cy + 0.42 * r, w / 2, white);
            break;
        case TrayState::Stopped:  // a bar: nothing runs
            c.line(cx - 0.4 * r, cy, cx + 0.4 * r, cy, w, white);
            break;
        case TrayState::Connecting: {  // an ellipsis: on the way
            // Smaller dots kept apart at 16 px, where dots of the stroke's width would run into a
            // bar and read as the stopped state's mark.
            const double dot = std::max(0.7, d / 13.0);
            const double gap = std::max(0.42 * r, 3.2 * dot);
            for (double dx : {-gap, 0.0, gap}) c.disc(cx + dx, cy, dot, white);
            break;
        }
    }
    BITMAPV5HEADER h{};
    h.bV5Size = sizeof h;
    h.bV5Width = size;
    h.bV5Height = -size;
    h.bV5Planes = 1;
    h.bV5BitCount = 32;
    h.bV5Compression = BI_BITFIELDS;
    h.bV5RedMask = 0x00FF0000;
    h.bV5GreenMask = 0x0000FF00;
    h.bV5BlueMask = 0x000000FF;
    h.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = ::GetDC(nullptr);
    HBITMAP colour_bm = ::CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS,
                                           &bits, nullptr, 0);
    ::ReleaseDC(nullptr, dc);
    if (colour_bm == nullptr) return nullptr;
    std::copy(c.px.begin(), c.px.end(), static_cast<std::uint32_t*>(bits));
    // One bit per pixel, rows padded to 16 bits.
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16 * 2 * size), 0);
    HBITMAP mask = ::CreateBitmap(size, size, 1, 1, zeros.data());
    ICONINFO ii{};
    ii.fIcon = TRUE;
    ii.hbmColor = colour_bm;
    ii.hbmMask = mask;
    HICON out = ::CreateIconIndirect(&ii);
    ::DeleteObject(colour_bm);
    ::DeleteObject(mask);
    return out;
}

int tray_icon_size(HWND owner) {
    // The notification area shows small icons at the scale of the monitor the taskbar is on.
    // Looked up at run time: the first releases of Windows 10 lack the per-DPI calls, and a
    // missing import would keep the program from starting at all.
    using DpiForWindow = UINT(WINAPI*)(HWND);
    using MetricsForDpi = int(WINAPI*)(int, UINT);
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    const auto dpi_for_window = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "GetDpiForWindow")));
    const auto metrics_for_dpi = reinterpret_cast<MetricsForDpi>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "GetSystemMetricsForDpi")));
    int size = 0;
    if (dpi_for_window != nullptr && metrics_for_dpi != nullptr && owner != nullptr) {
        const UINT dpi = dpi_for_window(owner);
        size = metrics_for_dpi(SM_CXSMICON, dpi != 0 ? dpi : USER_DEFAULT_SCREEN_DPI);
    } else {
        size = ::GetSystemMetrics(SM_CXSMICON);
    }
    return std::clamp(size > 0 ? size : 16, 16, 64);
}

TrayIcon::TrayIcon(HWND owner, UINT callback, HINSTANCE instance)
    : owner_(owner), callback_(callback), instance_(instance) {
    app_icon_ = static_cast<HICON>(::LoadImageW(instance, L"IDI_APPICON", IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXICON),
                                                ::GetSystemMetrics(SM_CYICON), 0));
    draw_icons();
    text_ = widen(TraySummary().text());
}

TrayIcon::~TrayIcon() {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    drop_icons();
    if (app_icon_ != nullptr) ::DestroyIcon(app_icon_);
}

void TrayIcon::drop_icons() {
    for (HICON& icon : state_icons_) {
        if (icon != nullptr) ::DestroyIcon(icon);
        icon = nullptr;
    }
}

void TrayIcon::draw_icons() {
    const int size = tray_icon_size(owner_);
    if (size == icon_size_ && state_icons_[0] != nullptr) return;
    drop_icons();
    icon_size_ = size;
    for (auto s :
         {TrayState::Stopped, TrayState::Running, TrayState::Failing, TrayState::Connecting})
        state_icons_[static_cast<int>(s)] = make_state_icon(instance_, s, size);
}

bool TrayIcon::add() {
    // Added again after a change of the display's scale (the taskbar is recreated then): drawn
    // afresh at the size the tray now asks for.
    draw_icons();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = callback_;
    nid.hIcon = state_icons_[static_cast<int>(state_)];
    copy_text(nid.szTip, std::size(nid.szTip), L"TOVRA — " + text_);
    return ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

void TrayIcon::update(const TraySummary& summary) {
    state_ = summary.state();
    text_ = widen(summary.text());
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = kIconId;
    nid.uFlags = NIF_ICON | NIF_TIP;
    nid.hIcon = state_icons_[static_cast<int>(state_)];
    copy_text(nid.szTip, std::size(nid.szTip), L"TOVRA — " + text_);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// Only NIF_INFO is set, so the icon and tooltip stay as they are. NIIF_USER makes the shell use
// hBalloonIcon, so app_icon_ must still be valid here.
void TrayIcon::show_balloon(const std::wstring& title, const std::wstring& body) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner_;
    nid.uID = kIconId;
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_USER;
    nid.hBalloonIcon = app_icon_;
    copy_text(nid.szInfoTitle, std::size(nid.szInfoTitle), title);
    copy_text(nid.szInfo, std::size(nid.szInfo), body);
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// The first item uses the text stored by the last update(), while the others are worded in
// `language` now; after a language change, update() has to run for the first line to follow.
void TrayIcon::show_menu(Language language) {
    const auto say = [language](HostText key) {
        return widen(std::string(host_text(key, language)));
    };
    HMENU menu = ::CreatePopupMenu();
    ::AppendMenuW(menu, MF_STRING, kTraySummary, text_.c_str());
    ::AppendMenuW(menu, MF_STRING, kTrayRestart, say(HostText::TrayReconnect).c_str());
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, kTrayShow, say(HostText::TrayShowWindow).c_str());
    ::AppendMenuW(menu, MF_STRING, kTrayQuit, say(HostText::TrayQuit).c_str());
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    ::SetForegroundWindow(owner_);
    ::TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, owner_, nullptr);
    ::PostMessageW(owner_, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
}

}  // namespace tovra::winhost
