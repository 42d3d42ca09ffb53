# The desktop app under a flood, in the tray and at launch against Chromium (bench/desktop_flood.mjs).
# Needs Xvfb and /usr/bin/chromium (scripts/setup.sh installs both).
source "$(dirname "$0")/../lib.sh"
build_targets tovra tovra-window tovra-cli frpc_standin tovra-demo-platform bench_tray_reference
# scripts/setup.sh installs bench/node_modules; this covers a clone that skipped it.
if [ ! -d bench/node_modules/chrome-remote-interface ]; then
    (cd bench && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
if short; then
    export BENCH_SECONDS=10 BENCH_LAUNCH_RUNS=1 BENCH_IDLE_SECONDS=3 BENCH_REOPEN_RUNS=1
else
    export BENCH_SECONDS="${BENCH_APP_SECONDS:-${BENCH_SECONDS:-120}}"
fi
echo "# desktop app (ci build, under Xvfb): ${BENCH_RATE:-5000} lines/s for ${BENCH_SECONDS} s, then in the tray and at launch; see the README's table for each figure"
node bench/desktop_flood.mjs
