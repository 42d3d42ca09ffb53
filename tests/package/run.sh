#!/usr/bin/env bash
# The Debian package from end to end, as root on a Debian 12 machine: build it, check it with
# lintian, install it with apt, check the installed programs, run the user service's command with
# a real frps on loopback until a tunnel carries bytes, remove the package and check that only the
# user's data is left.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root (apt install)" >&2; exit 1; }
step() { printf -- '-- %s\n' "$*"; }
work=$(mktemp -d /tmp/tovra-package.XXXXXX)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  if dpkg-query -W -f='${Status}' tovra 2>/dev/null | grep -q "ok installed"; then
    apt-get remove --purge -y -qq tovra >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "build the package"
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)"
rm -rf build/package/dist
cpack --preset package >/dev/null
deb=$(ls build/package/dist/tovra_*_amd64.deb)
echo "$deb"

step "lintian: no error or warning (the two overridden tags are explained in packaging/linux/lintian-overrides)"
lintian --fail-on error,warning "$deb"

step "no test doubles in the package"
if dpkg-deb -c "$deb" | grep -E 'frpc-standin|demo-platform|/usr/bin/frpc$|tests?_'; then
  echo "package carries a test double" >&2; exit 1
fi

step "the libraries loaded at run time are named in Depends"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libqt6webenginecore6-bin; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends" >&2; exit 1; }
done

step "install with apt"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
dpkg-query -L tovra | sort >"$work/files"
for f in /usr/bin/tovra /usr/lib/tovra/tovra-window /usr/share/tovra/ui/index.html /usr/bin/tovra-cli \
         /usr/lib/tovra/frpc /usr/lib/systemd/user/tovra.service \
         /usr/share/applications/tovra.desktop /usr/share/metainfo/com.molvek.tovra.metainfo.xml \
         /usr/share/icons/hicolor/256x256/apps/tovra.png /usr/share/doc/tovra/copyright; do
  [ -e "$f" ] || { echo "missing after install: $f" >&2; exit 1; }
done
grep -q "/usr/share/common-licenses/Apache-2.0" /usr/share/doc/tovra/copyright
"/usr/lib/tovra/frpc" -v

step "installed tovra-cli answers and finds the packaged frpc"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_DATA_HOME"
answers=$(printf '%s\n' '{"cmd":"get_app_version"}' '{"cmd":"resolve_frpc_path"}' | tovra-cli)
echo "$answers"
# The version the package was built with, from its own control record.
[ "$(sed -n 1p <<<"$answers")" = "{\"ok\":\"$(dpkg-deb -f "$deb" Version)\"}" ]
[ "$(sed -n 2p <<<"$answers")" = '{"ok":"/usr/lib/tovra/frpc"}' ]

step "desktop entry and AppStream record"
desktop-file-validate /usr/share/applications/tovra.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.molvek.tovra.metainfo.xml

step "the app starts from its installed path under Xvfb"
# Xvfb picks a free display and writes its number to fd 3 once it accepts clients; starting the
# app before that ends it with "could not connect to display".
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
display=":$(head -n1 "$work/display")"
DISPLAY=$display QTWEBENGINE_DISABLE_SANDBOX=1 /usr/bin/tovra >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 1 120); do
  if DISPLAY=$display xdotool search --name '^TOVRA$' >/dev/null 2>&1; then break; fi
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; echo "the app ended" >&2; exit 1; }
  sleep 0.5
done
DISPLAY=$display xdotool search --name '^TOVRA$' >/dev/null || {
  cat "$work/app.log"; echo "no TOVRA window" >&2; exit 1; }
# The window is a process of the host's own, the one installed beside frpc.
window_exe=$(for p in $(pgrep -P "$app_pid"); do readlink "/proc/$p/exe"; done | grep -x /usr/lib/tovra/tovra-window || true)
[ -n "$window_exe" ] || { cat "$work/app.log"; echo "no window process of the host's" >&2; exit 1; }
echo "window shown by $window_exe for $(readlink /proc/$app_pid/exe)"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=

step "the user service, with a real frps on loopback"
if command -v systemd-run >/dev/null && systemctl --user is-system-running >/dev/null 2>&1; then
  echo "(a user manager runs here; the check still runs the unit's command directly)"
fi
python3 tests/package/service_check.py "$root/build/frp/bin/frps" \
  /usr/lib/systemd/user/tovra.service "$XDG_DATA_HOME"

step "remove the package; only the user's data is left"
DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq tovra >/dev/null
left=0
while IFS= read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then echo "left behind: $f" >&2; left=1; fi
  if [ -d "$f" ] && [[ "$f" == /usr/lib/tovra || "$f" == /usr/share/doc/tovra ]]; then
    echo "left behind: $f" >&2; left=1
  fi
done <"$work/files"
[ "$left" -eq 0 ]
[ -f "$XDG_DATA_HOME/com.molvek.tovra/client-config.json" ] || {
  echo "the user's data went with the package" >&2; exit 1; }
echo "package test: ok"
