# What the engine's status polling costs at idle, with the real frpc and frps.
source "$(dirname "$0")/../lib.sh"
build_targets bench_status_poll
seconds="${BENCH_POLL_SECONDS:-30}"
short && seconds=1
echo "# status polling at idle, two tunnels: CPU of the engine and frpc over ${seconds} s with a window open (a poll every second), then with none (backed off)"
build/bin/bench_status_poll "$seconds"
