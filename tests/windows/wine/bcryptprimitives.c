/* Wine 8 has no bcryptprimitives.dll, whose ProcessPrng every Go 1.22+ program (the real
 * frpc.exe among them) loads from the system folder at start. This stand-in, put into the test
 * prefix only, answers it from BCryptGenRandom, the system's own generator. Windows has the
 * real DLL; nothing of this ships. */
#include <windows.h>
/* After windows.h, which it needs. */
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        ULONG n = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return FALSE;
        data += n;
        size -= n;
    }
    return TRUE;
}
