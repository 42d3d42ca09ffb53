#!/usr/bin/env bash
# Runs every benchmark and prints its figures, one "name value" per line, each group after "#"
# lines that say how it was measured. The README's Performance section quotes these figures.
#
#   bash bench/run.sh            every benchmark, full length (a quiet machine: about 7 min)
#   bash bench/run.sh --short    every benchmark once, as briefly as it can: shows each runs to
#                                its end (the test command's step); its figures mean nothing
#   bash bench/run.sh NAME...    only the steps whose file names contain NAME
#
# A benchmark is a file in bench/steps/ (run in name order): a bash script that sources
# bench/lib.sh, builds what it needs with build_targets, prints its "#" lines and figures, honours
# BENCH_SHORT=1 and ends non-zero when it could not measure. Adding the file is all it takes.
#   BENCH_SECONDS       length of the tovra-cli flood (default 60) and of the desktop one (120)
#   BENCH_APP_SECONDS   length of the desktop flood alone
#   BENCH_LAUNCH_RUNS   measured launches of the desktop app and of Chromium (default 5)
#   BENCH_POLL_SECONDS  each stretch of the idle status-poll measure (default 30)
#   BENCH_RECONNECT_DOWNS  frps's outages in seconds for the reconnect figures (default 5,20,60)
#   BENCH_STEP_TIMEOUT  seconds a step may take before it counts as hung (default 3600; 900 short)
set -uo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
wanted=()
for arg in "$@"; do
    case "$arg" in
        --short) export BENCH_SHORT=1 ;;
        -*) echo "bench/run.sh: unknown option $arg" >&2; exit 2 ;;
        *) wanted+=("$arg") ;;
    esac
done
limit="${BENCH_STEP_TIMEOUT:-$([ "${BENCH_SHORT:-0}" = 1 ] && echo 900 || echo 3600)}"

cmake --preset ci >/dev/null || exit 1
mkdir -p build
printed=build/bench-figures.txt
: >"$printed"
failed=()
for step in bench/steps/*.sh; do
    name=$(basename "$step" .sh)
    if [ "${#wanted[@]}" -gt 0 ]; then
        match=0
        for w in "${wanted[@]}"; do [[ "$name" == *"$w"* ]] && match=1; done
        [ "$match" = 1 ] || continue
    fi
    echo "## $name"
    started=$SECONDS
    # timeout ends the step's whole process group, so a hung step goes with what it started.
    timeout --kill-after=30 "$limit" bash "$step" | tee -a "$printed"
    rc=${PIPESTATUS[0]}
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        echo "bench/run.sh: $name did not end within $limit s" >&2
        failed+=("$name (hung)")
    elif [ "$rc" -ne 0 ]; then
        echo "bench/run.sh: $name failed (exit $rc)" >&2
        failed+=("$name (exit $rc)")
    fi
    echo "# $name: $((SECONDS - started)) s"
done

# Every figure the README's Performance table names is printed by a step (only on a full set).
if [ "${#wanted[@]}" -eq 0 ]; then
    missing=$(python3 - README.md "$printed" <<'PY'
import re, sys
readme, printed = open(sys.argv[1], encoding="utf-8").read(), open(sys.argv[2]).read()
section = readme.split("\n## Performance", 1)[1].split("\n## ", 1)[0]
table = section.split("| figure (bench/run.sh) |", 1)[1].split("\n\n", 1)[0]
names = {n for row in table.splitlines()[2:] for n in re.findall(r"`([a-z][a-z0-9_]*)`", row.split("|")[1])}
have = {line.split()[0] for line in printed.splitlines() if line and not line.startswith("#")}
print(" ".join(sorted(names - have)))
PY
    ) || failed+=("README check")
    if [ -n "$missing" ]; then
        echo "bench/run.sh: the README quotes figures no step printed: $missing" >&2
        failed+=("README figures")
    fi
fi

if [ "${#failed[@]}" -gt 0 ]; then
    echo "bench/run.sh: failed: ${failed[*]}" >&2
    exit 1
fi
