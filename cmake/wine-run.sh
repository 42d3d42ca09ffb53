#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own 64-bit prefix (never ~/.wine), with
# Wine's own diagnostics off. The prefix is made on first use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
# Wine 8 lacks bcryptprimitives.dll, which every Go 1.22+ program (the real frpc.exe) needs; the
# build's stand-in goes into this prefix's system folder (tests/windows/wine/bcryptprimitives.c).
shim=$root/build/windows/wine-support/bcryptprimitives.dll
sys32=$WINEPREFIX/drive_c/windows/system32
if [ -f "$shim" ] && [ -d "$sys32" ] && ! cmp -s "$shim" "$sys32/bcryptprimitives.dll"; then
  # Tests run side by side: copy under a name of our own and rename it into place.
  cp "$shim" "$sys32/.bcryptprimitives.$$" && mv -f "$sys32/.bcryptprimitives.$$" "$sys32/bcryptprimitives.dll"
fi
wine=$(command -v wine64 || command -v wine)
exec "$wine" "$@"
