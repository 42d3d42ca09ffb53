// Stands in for the browser in tests of tovra.exe (TOVRA_OPEN_WITH): appends the one argument it
// is run with, the window's address, as a line to the file named by TOVRA_URL_FILE. While the
// file named by TOVRA_URL_HOLD exists (two minutes at most) it keeps running, as a browser does
// while its window is open; otherwise it ends at once, as a browser that hands the address to one
// already running does.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    const wchar_t* file = _wgetenv(L"TOVRA_URL_FILE");
    if (argc != 2 || file == nullptr) return 2;
    FILE* out = _wfopen(file, L"ab");
    if (out == nullptr) return 1;
    char url[4096];
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, url, sizeof url, nullptr, nullptr);
    if (n > 0) std::fprintf(out, "%s\n", url);
    std::fclose(out);
    if (const wchar_t* hold = _wgetenv(L"TOVRA_URL_HOLD")) {
        for (int i = 0; i < 1200 && ::GetFileAttributesW(hold) != INVALID_FILE_ATTRIBUTES; ++i)
            ::Sleep(100);
    }
    return 0;
}
