// The tray's state icons as Windows gets them, at every size a tray asks for (16 px at 100 % up to
// 64 px): the app's own drawing at that size with the state's mark drawn to fit, not scaled. The
// pictures at 16, 24, 32 and 48 px are written to build/windows/screens/icons for a person to look
// at (PAM files; tests/windows/run.sh makes PNGs of them).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tray_icon.hpp"

namespace tovra::winhost {
namespace {

struct Pixels {
    int size = 0;
    std::vector<std::uint32_t> bgra;  // top-down
    std::uint32_t at(int x, int y) const { return bgra[static_cast<std::size_t>(y * size + x)]; }
};

Pixels read_icon(HICON icon) {
    Pixels out;
    ICONINFO info{};
    if (!::GetIconInfo(icon, &info)) return out;
    BITMAP bm{};
    ::GetObjectW(info.hbmColor, sizeof bm, &bm);
    out.size = bm.bmWidth == bm.bmHeight ? bm.bmWidth : 0;
    out.bgra.resize(static_cast<std::size_t>(bm.bmWidth * bm.bmHeight));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = bm.bmWidth;
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    HDC dc = ::GetDC(nullptr);
    ::GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(bm.bmHeight), out.bgra.data(), &bi,
                DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, dc);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    return out;
}

int channel(std::uint32_t p, int shift) { return static_cast<int>((p >> shift) & 0xFF); }

void write_pam(const std::filesystem::path& file, const Pixels& p) {
    std::FILE* f = _wfopen(file.c_str(), L"wb");
    if (f == nullptr) return;
    std::fprintf(f, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                 p.size, p.size);
    for (std::uint32_t v : p.bgra) {
        const unsigned char rgba[4] = {
            static_cast<unsigned char>(channel(v, 16)), static_cast<unsigned char>(channel(v, 8)),
            static_cast<unsigned char>(channel(v, 0)), static_cast<unsigned char>(channel(v, 24))};
        std::fwrite(rgba, 1, 4, f);
    }
    std::fclose(f);
}

std::filesystem::path pictures_folder() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // bin/ of the build: the pictures go beside the tray screenshots.
    return std::filesystem::path(std::wstring(self, n)).parent_path().parent_path() / L"screens" /
           L"icons";
}

struct StateCase {
    TrayState state;
    const char* name;
    int r, g, b;  // the mark's colour
};

TEST(TrayIcons, EveryStateAtEverySizeIsTheAppIconWithItsMark) {
    const StateCase states[] = {
        {TrayState::Stopped, "stopped", 0x5f, 0x66, 0x70},
        {TrayState::Running, "running", 0x1a, 0x9f, 0x4b},
        {TrayState::Connecting, "connecting", 0xe0, 0xa0, 0x10},
        {TrayState::Failing, "failing", 0xd9, 0x30, 0x26},
    };
    const HINSTANCE self = ::GetModuleHandleW(nullptr);
    const auto folder = pictures_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (int size : {16, 20, 24, 32, 40, 48, 64}) {
        for (const auto& c : states) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size));
            HICON icon = make_state_icon(self, c.state, size);
            ASSERT_NE(icon, nullptr);
            const Pixels p = read_icon(icon);
            ::DestroyIcon(icon);
            ASSERT_EQ(p.size, size) << "drawn at the size asked for, not scaled by the tray";

            // The mark: a disc of the state's colour in the lower right corner, with a white sign
            // across its centre; the colour shows beside the sign, a quarter in from the left.
            const double d = size * 0.56, r = d / 2, ring = size / 16.0;
            const double cx = size - r - ring / 2, cy = size - r - ring / 2;
            const std::uint32_t mark =
                p.at(static_cast<int>(cx - 0.3 * r), static_cast<int>(cy - 0.62 * r));
            EXPECT_NEAR(channel(mark, 16), c.r, 40);
            EXPECT_NEAR(channel(mark, 8), c.g, 40);
            EXPECT_NEAR(channel(mark, 0), c.b, 40);

            // The app's own drawing fills the upper left, grey when nothing runs.
            int opaque = 0, coloured = 0;
            for (int y = 0; y < size / 2; ++y)
                for (int x = 0; x < size / 2; ++x) {
                    const std::uint32_t v = p.at(x, y);
                    if (channel(v, 24) < 128) continue;
                    ++opaque;
                    if (channel(v, 16) != channel(v, 8) || channel(v, 8) != channel(v, 0))
                        ++coloured;
                }
            EXPECT_GT(opaque, size * size / 16) << "the app icon is missing";
            if (c.state == TrayState::Stopped)
                EXPECT_EQ(coloured, 0);
            else
                EXPECT_GT(coloured, 0);

            if (size == 16 || size == 24 || size == 32 || size == 48)
                write_pam(
                    folder / (std::string("tray-") + c.name + "-" + std::to_string(size) + ".pam"),
                    p);
        }
    }
}

}  // namespace
}  // namespace tovra::winhost
