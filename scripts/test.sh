#!/usr/bin/env bash
# Builds and runs every test: the core under AddressSanitizer + UndefinedBehaviorSanitizer, the
# formatting and clang-tidy checks, the fuzz targets for a bounded time, the front-end's unit and
# browser tests, the desktop app's smoke test under Xvfb, scripts/run.sh as a newcomer runs it, the
# Debian package installed, used and removed, and the Windows build (mingw-w64) with its tests and
# installer under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
step() { printf '\n==== %s ====\n' "$*"; }

# Another TOVRA, frpc or frps on the machine holds the usual ports (platform 18620, frps 7000,
# frpc's admin port 7400), so no test may need them. The test command holds them itself through
# the core and end-to-end suites: a test that still uses one fails here, not on a busy machine.
held=
hold_usual_ports() {
  mkdir -p build
  python3 scripts/ports.py hold 7000 7400 18620 >build/held-ports.log 2>&1 &
  held=$!
  for _ in $(seq 100); do grep -q '^holding' build/held-ports.log && break; sleep 0.1; done
  cat build/held-ports.log
}
release_usual_ports() {
  if [ -n "$held" ]; then kill "$held" 2>/dev/null || true; wait "$held" 2>/dev/null || true; fi
  held=
}
trap release_usual_ports EXIT

step "core: build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

step "lint: clang-format and the agreed clang-tidy checks"
bash scripts/lint.sh

step "app and tools: build (warnings as errors)"
cmake --preset ci -DTOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build --preset ci -j "$jobs"

step "core: tests (asan), with 7000, 7400 and 18620 held"
hold_usual_ports
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset asan -j "$jobs"

step "frp version matrix: the real-frp CLI test against each release of tools/frp/matrix.txt"
TOVRA_BIN_DIR="$PWD/build/asan/bin" TOVRA_SOURCE_DIR="$PWD" python3 tests/integration/frp_matrix.py --jobs 2

step "fuzz targets (bounded)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzzers=(build/fuzz/bin/*_fuzz)
[ -x "${fuzzers[0]}" ] || { echo "test: no fuzz target was built in build/fuzz/bin" >&2; exit 1; }
for f in "${fuzzers[@]}"; do
  corpus="tests/fuzz/corpus/$(basename "$f")"
  mkdir -p "build/fuzz/work/$(basename "$f")"
  "$f" -max_total_time="${TOVRA_FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 \
       "build/fuzz/work/$(basename "$f")" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 3
done

step "front-end: type check, unit tests, build"
(cd ui && npm run --silent typecheck && npm run --silent test && npm run --silent build)
step "front-end: browser end-to-end, in Chinese and in English"
(cd ui && TOVRA_BIN_DIR="$PWD/../build/bin" npm run --silent e2e \
   && TOVRA_E2E_LANGUAGE=en TOVRA_BIN_DIR="$PWD/../build/bin" npm run --silent e2e)
step "front-end: browser end-to-end through the service's console"
(cd ui && TOVRA_BIN_DIR="$PWD/../build/bin" npm run --silent e2e:console)
# Not tests: they draw every screen and state for a person to look at, and fail only when a
# screen cannot be drawn.
step "pictures: the English window's screens and states, into ui/e2e/out"
(cd ui && TOVRA_E2E_LANGUAGE=en node e2e/screenshots.mjs && TOVRA_E2E_LANGUAGE=en node e2e/states.mjs)

step "desktop app: smoke test under Xvfb"
bash tests/shell/run.sh

step "the README's first command: scripts/run.sh as a newcomer runs it, with no display"
(cd tests/shell && env -u DISPLAY TOVRA_RUN_PRESET=ci timeout 2400 node --test --test-timeout=2100000 newcomer.mjs)
release_usual_ports

step "Debian package: build, lintian, apt install, installed programs, service, removal"
if [ "$(id -u)" -eq 0 ]; then bash tests/package/run.sh; else sudo bash tests/package/run.sh; fi

# Once each, as briefly as each can run: a benchmark that hangs or crashes fails here. Their
# figures are not checked (no timing threshold holds on a shared machine).
step "benchmarks: each once, in the short mode"
BENCH_BUILD_JOBS="$jobs" bash bench/run.sh --short

step "Windows: cross-built core, tovra-cli.exe, tests and installer under Wine"
bash tests/windows/run.sh

step "all tests passed"
