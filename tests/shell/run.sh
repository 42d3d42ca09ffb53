#!/usr/bin/env bash
# Smoke test of the real desktop app (build/bin/tovra) under Xvfb, with openbox as the window
# manager and trayer as a real XEmbed tray. smoke.mjs drives the page over DevTools and the window
# and tray with xdotool; screenshots are left in tests/shell/out/.
# TOVRA_BIN_DIR picks another build's bin folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(cd "${TOVRA_BIN_DIR:-$root/build/bin}" && pwd)

if [ ! -x "$bin/tovra" ]; then
  echo "shell smoke: $bin/tovra is not built" >&2
  exit 1
fi
for tool in Xvfb openbox trayer xdotool xwininfo xprop import desktop-file-validate node; do
  command -v "$tool" >/dev/null || { echo "shell smoke: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done
if [ ! -d "$here/node_modules/chrome-remote-interface" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tovra-shell.XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "shell smoke: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

mkdir -p "$work/session"
HOME="$work/session" openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

HOME="$work/session" trayer --edge bottom --align right --widthtype pixel --width 160 --height 32 \
  --SetDockType true --SetPartialStrut true --transparent false >"$work/trayer.log" 2>&1 &
trayer_pid=$!
pids+=($trayer_pid)
for _ in $(seq 100); do xdotool search --classname '^trayer$' >/dev/null 2>&1 && break; sleep 0.1; done
# A notification service on a session bus of the test's own, so the app's alerts are drawn on the
# test's screen (and pictured) rather than going to the machine's desktop or to the tray.
if command -v dbus-daemon >/dev/null && command -v dunst >/dev/null; then
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" 2>"$work/bus.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/bus" ] && break; sleep 0.1; done
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  HOME="$work/session" dunst -config "$here/dunstrc" >"$work/dunst.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done
elif [ -n "${CI:-}" ] && [ "$CI" != 0 ] && [ "$CI" != false ]; then
  # Under CI the alerts are checked on the notification service's screen, as users see them.
  echo "shell smoke: missing under CI: dbus-daemon and dunst (scripts/setup.sh installs them)" >&2
  exit 1
else
  # No desktop's service to reach: alerts go to the tray's balloon.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent
fi

# The app centres its window in the work area; wait until the window manager has taken the panel's
# strut off it, or a loaded machine starts the app against the whole screen.
screen_height=$(xdotool getdisplaygeometry | cut -d' ' -f2)
for _ in $(seq 100); do
  area_height=$(xprop -root _NET_WORKAREA 2>/dev/null | sed -n 's/.*= *[0-9]*, *[0-9]*, *[0-9]*, *\([0-9]*\).*/\1/p')
  [ -n "$area_height" ] && [ "$area_height" -lt "$screen_height" ] && break
  sleep 0.1
done

desktop-file-validate "$root/shell/resources/tovra.desktop"
cd "$here"
TOVRA_BIN_DIR="$bin" SMOKE_WORK="$work" SMOKE_OUT="$here/out" SMOKE_TRAYER_PID="$trayer_pid" \
  timeout 900 node --test --test-timeout=120000 smoke.mjs
