#!/usr/bin/env bash
# Prints the performance figures of the README's Performance section, one "name value" per line.
#   BENCH_SECONDS       length of the tovra-cli flood (default 60) and of the desktop one (120)
#   BENCH_APP_SECONDS   length of the desktop flood alone
#   BENCH_LAUNCH_RUNS   measured launches of the desktop app and of Chromium (default 5)
#   BENCH_POLL_SECONDS  each stretch of the idle status-poll measure (default 30)
# The desktop figures need Xvfb and /usr/bin/chromium (scripts/setup.sh installs both).
# Builds what it needs with the ci preset (Release-like, bench programs on).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake --preset ci >/dev/null
cmake --build --preset ci -j2 --target bench_engine bench_status_poll tovra-cli frpc_standin tovra-demo-platform \
    tovra tovra-window bench_tray_reference bench_many_tunnels >/dev/null

echo "# engine: one line through reader, ring and both events"
build/bin/bench_engine --benchmark_filter='BM_LinePath|BM_FormatLogEvent|BM_FloodThroughEngine' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >build/bench_engine.json 2>/dev/null
python3 - build/bench_engine.json <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
ns = lambda name: 1e9 / runs[name]["items_per_second"]
floor = ns("BM_FormatLogEvent")
print(f"format_log_event_ns {floor:.0f}")
for held in (50, 500):
    print(f"line_path_ns_ring{held} {ns(f'BM_LinePath/{held}'):.0f}")
    print(f"line_path_ratio_ring{held} {ns(f'BM_LinePath/{held}') / floor:.2f}")
flood = [k for k in runs if k.startswith("BM_FloodThroughEngine")][0]
print(f"flood_through_engine_lines_per_s {runs[flood]['items_per_second']:.0f}")
PY

echo "# status polling at idle: a window open (every second), then none (backing off)"
build/bin/bench_status_poll "${BENCH_POLL_SECONDS:-30}"

echo "# the engine with thousands of tunnels connected and a window open (real frp)"
build/bin/bench_many_tunnels "${BENCH_POLL_SECONDS:-30}" 1000 5000

echo "# a switch against the bare frpc, at 1, 10, 100 and 1,000 tunnels (real frp)"
python3 bench/switch_pace.py

echo "# the page over the console at 1 and 1,000 tunnels: first screen, reload, memory, idle CPU"
node bench/page_scale.mjs

echo "# tovra-cli under a flood"
python3 bench/cli_flood.py

echo "# front-end bundle"
(cd ui && npx vite build >/dev/null 2>&1) && node - <<'JS'
const fs = require('fs'), path = require('path'), zlib = require('zlib');
const dist = path.join('ui', 'dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
// What the first screen loads: the scripts, preloads and styles index.html names.
const first = [...html.matchAll(/(?:src|href)="\.?\/?([^"]+\.(?:js|css))"/g)].map((m) => m[1]);
const gz = (f) => zlib.gzipSync(fs.readFileSync(path.join(dist, f)), { level: 9 }).length;
const all = [];
const walk = (d) => fs.readdirSync(d).forEach((n) => { const p = path.join(d, n); fs.statSync(p).isDirectory() ? walk(p) : /\.(js|css)$/.test(n) && all.push(path.relative(dist, p)); });
walk(dist);
const sum = (files) => files.reduce((a, f) => a + gz(f), 0) / 1024;
console.log(`bundle_first_screen_gzip_kib ${sum(first).toFixed(1)}`);
console.log(`bundle_total_gzip_kib ${sum(all).toFixed(1)}`);
JS

echo "# desktop app under a flood, and its launch against Chromium"
# scripts/setup.sh installs bench/node_modules; this covers a clone that skipped it.
if [ ! -d bench/node_modules/chrome-remote-interface ]; then
    (cd bench && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
BENCH_SECONDS="${BENCH_APP_SECONDS:-${BENCH_SECONDS:-120}}" node bench/desktop_flood.mjs
