# Shared by bench/run.sh and each step in bench/steps/ (sourced, not run).
#   BENCH_SHORT=1  each benchmark runs once, as briefly as it can, to show it runs to the end:
#                  its figures then mean nothing
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
short() { [ "${BENCH_SHORT:-0}" = 1 ]; }
# Builds the given targets of the ci preset (the configure step is bench/run.sh's).
build_targets() { cmake --build --preset ci -j "${BENCH_BUILD_JOBS:-2}" --target "$@" >/dev/null; }
