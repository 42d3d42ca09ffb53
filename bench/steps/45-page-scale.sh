# The page over the console at 1 and 1,000 tunnels: first screen over every request, reload,
# elements, memory, idle CPU with frpc apart (bench/page_scale.mjs).
source "$(dirname "$0")/../lib.sh"
build_targets tovra-cli tovra-demo-platform
short && export BENCH_PAGE_COUNTS="${BENCH_PAGE_COUNTS:-1 100}" BENCH_PAGE_RELOADS=1 BENCH_IDLE_SECONDS=1
echo "# the page over the console at ${BENCH_PAGE_COUNTS:-1 1000} tunnels"
node bench/page_scale.mjs
