# A switch against the bare frpc with the same frpc.toml, at 1, 10, 100 and 1,000 tunnels; one
# more beside the others against a bare reload; off and on again quickly (bench/switch_pace.py).
source "$(dirname "$0")/../lib.sh"
build_targets tovra-cli tovra-demo-platform
short && export BENCH_SWITCH_SIZES="${BENCH_SWITCH_SIZES:-1 10}" BENCH_SWITCH_RUNS=1
echo "# a switch against the bare frpc at ${BENCH_SWITCH_SIZES:-1 10 100 1000} tunnels (real frp)"
python3 bench/switch_pace.py
