# frps killed and back again: the time until the tunnel carries bytes, TOVRA against bare frpc
# with the same frpc.toml (bench/reconnect.py).
source "$(dirname "$0")/../lib.sh"
build_targets tovra-cli tovra-demo-platform
# The short pass keeps one outage, long enough for frpc to notice it, so the figure's name stays.
short && export BENCH_RECONNECT_DOWNS=5
echo "# frps back after ${BENCH_RECONNECT_DOWNS:-5,20,60} s away: until the tunnel carries bytes, TOVRA and bare frpc"
python3 bench/reconnect.py
