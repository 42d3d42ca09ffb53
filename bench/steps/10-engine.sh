# The engine's per-line path and a flood through it (Google Benchmark, bench/engine_bench.cpp).
source "$(dirname "$0")/../lib.sh"
build_targets bench_engine frpc_standin
echo "# engine: one line through reader, ring and both events, against formatting its own log event"
echo "#   (median of 3 repetitions; the ring holding 50 lines, and full at 500 so each line evicts one)"
echo "# engine: the stand-in's 20 000-line flood through the engine, timed to frpc's last line, per log event sent"
if short; then args=(--benchmark_min_time=0.001 --benchmark_repetitions=1)
else args=(--benchmark_repetitions=3 --benchmark_report_aggregates_only=true); fi
build/bin/bench_engine --benchmark_filter='BM_LinePath|BM_FormatLogEvent$|BM_FloodThroughEngine' \
    "${args[@]}" --benchmark_format=json >build/bench_engine.json 2>build/bench_engine.err
python3 - build/bench_engine.json <<'PY'
import json, sys
benchmarks = json.load(open(sys.argv[1]))["benchmarks"]
failed = [b["name"] + ": " + b.get("error_message", "") for b in benchmarks if b.get("error_occurred")]
if failed:
    sys.exit("bench_engine: " + "; ".join(failed))
# The median of the repetitions, or the one run in the short mode.
runs = {b["run_name"]: b for b in benchmarks if b.get("aggregate_name", "median") == "median"}
ns = lambda name: 1e9 / runs[name]["items_per_second"]
floor = ns("BM_FormatLogEvent")
print(f"format_log_event_ns {floor:.0f}")
for held in (50, 500):
    print(f"line_path_ns_ring{held} {ns(f'BM_LinePath/{held}'):.0f}")
    print(f"line_path_ratio_ring{held} {ns(f'BM_LinePath/{held}') / floor:.2f}")
flood = [k for k in runs if k.startswith("BM_FloodThroughEngine")][0]
print(f"flood_through_engine_lines_per_s {runs[flood]['items_per_second']:.0f}")
PY
