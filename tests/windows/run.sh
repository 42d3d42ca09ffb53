#!/usr/bin/env bash
# The Windows step of the test command: cross-builds the core, tovra-cli.exe, the desktop app
# tovra.exe, the tests and the installer with mingw-w64, and runs them under Wine in the project's
# own prefix. tovra.exe carries the built page (ui/dist, built by the front-end step before). Needs the Linux
# demo platform in build/bin (the Linux steps build it) to serve tovra-cli.exe over loopback.
# Skips print their reasons; a skip is never counted as a pass.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/setup-windows.sh

export WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wine} WINEARCH=win64 WINEDEBUG=-all
# Said last, however the step ends, once the tests have run.
retried=
report_retries() { [ -z "${ctest_rc+x}" ] || echo "Windows tests retried after Wine lost its server: ${retried:-none}"; }
trap 'report_retries; wineserver -k >/dev/null 2>&1 || true' EXIT
jobs=$(nproc)

# Make the prefix once, before anything runs in it: the build lists each test program's tests
# by running it under Wine with a 60 s limit, and a new prefix can take longer than that to make
# (68 s on a busy 15-core machine), while every program that starts meanwhile waits on it.
bash cmake/wine-run.sh --version >/dev/null

cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j "$jobs"
# The installer ships the release build (optimised, stripped, symbols in build/windows-release/symbols,
# no source-tree discovery); the installer and update tests install that one.
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j "$jobs"
cmake --build --preset windows-release -j "$jobs" --target installer

# One failure is Wine's and not the test's: a test program that loses its Wine server while
# another test's server shuts down ("recvmsg: Connection reset by peer" from Wine, before any of
# the test's own code ran). Only a test that failed with that line runs once more; any other
# failure fails the step, and every retried test is named at the end.
junit=$PWD/build/windows/ctest-first.xml
ctest_rc=0
ctest --preset windows-cross -j "$jobs" --output-junit "$junit" || ctest_rc=$?
retry=$(python3 tests/windows/wine_retries.py "$junit") || { echo "Windows tests failed (no retry: not the lost Wine server)" >&2; exit 1; }
# ctest names skipped tests but not why; GoogleTest wrote the reason after "Skipped".
log=build/windows/Testing/Temporary/LastTest.log
if [ -f "$log" ] && grep -q ': Skipped$' "$log"; then
  echo "Skipped under Wine, with their reasons:"
  grep -B0 -A1 ': Skipped$' "$log" | grep -v -e '^--$' | paste - - |
    sed -E 's/^([^:]+:[0-9]+): Skipped\t/  \1: /' | sort -u
fi
if [ "$ctest_rc" -ne 0 ] && [ -z "$retry" ]; then
  echo "ctest failed (exit $ctest_rc) with no failed test in its report" >&2
  exit 1
fi
retried=$(echo $retry)
if [ -n "$retry" ]; then
  pattern=$(printf '%s\n' "$retry" | sed -e 's/[][\.*^$+?(){}|/]/\\&/g' -e 's/.*/^&$/' | paste -sd'|')
  ctest --preset windows-cross -j "$jobs" -R "$pattern"
fi

# The tray pictures the icon test drew (16, 24, 32 and 48 px, each state), as PNGs to look at.
if command -v convert >/dev/null; then
  for pam in build/windows/screens/icons/*.pam; do
    [ -e "$pam" ] && convert "$pam" "${pam%.pam}.png"
  done
fi

(cd tests/integration/windows && python3 -m unittest -v test_cli_exe test_installer test_desktop_exe test_update_exe)

# The browser end-to-end run once more, against tovra.exe's console (its own X display: Wine
# needs one for the app's window and tray icon).
(cd ui && TOVRA_E2E_TARGET=exe TOVRA_BIN_DIR="$PWD/../build/bin" xvfb-run -a npm run --silent e2e:console)
