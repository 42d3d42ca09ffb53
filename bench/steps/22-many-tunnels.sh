# The engine with thousands of tunnels connected and a window open, with the real frpc and frps.
source "$(dirname "$0")/../lib.sh"
build_targets bench_many_tunnels
seconds="${BENCH_POLL_SECONDS:-30}"
counts=(1000 5000)
# The short pass shows it runs to the end: one size, a moment of it.
short && { seconds=1; counts=(100); }
echo "# the engine and frpc with ${counts[*]} tunnels connected and a window open: CPU over ${seconds} s"
build/bin/bench_many_tunnels "$seconds" "${counts[@]}"
