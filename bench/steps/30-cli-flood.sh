# tovra-cli under a steady flood of frpc output (bench/cli_flood.py).
source "$(dirname "$0")/../lib.sh"
build_targets tovra-cli frpc_standin tovra-demo-platform
seconds="${BENCH_CLI_SECONDS:-${BENCH_SECONDS:-60}}"
short && seconds=2
echo "# tovra-cli under ${BENCH_RATE:-5000} lines/s for ${seconds} s, timed from frpc connected and flooding; per line that arrived on its output"
BENCH_SECONDS="$seconds" python3 bench/cli_flood.py
