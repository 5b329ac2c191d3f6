#!/usr/bin/env bash
# Runs the benchmarks of a build and prints the figures as ratios.
#   bench/run.sh [--quick] BUILD_DIR
# 1. korvane-bench-loopback: every operation against a loopback responder,
#    paired with its floor (a raw-socket client doing what the contract asks),
#    and with the time-out setting against unset; prints the ratios.
# 2. bench/count_instructions.sh: the library's instructions per operation
#    without the network (needs valgrind; skipped without it).
# 3. korvane-bench-throughput: the reference manager's requests per second
#    beside a bare accept-reply-close server (when korvane-manager is built).
# --quick runs each briefly (for CI): the figures are printed, never judged,
# so a noisy machine does not fail the run; only a failing benchmark does.
# Results are kept in BUILD_DIR/bench-results/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
build=${1:?usage: bench/run.sh [--quick] BUILD_DIR}
build=$(cd "$build" && pwd)
out="$build/bench-results"
mkdir -p "$out"

if [ $quick = 1 ]; then
  bench_args=(--benchmark_min_time=0.02 --benchmark_repetitions=1)
  iterations=20
  throughput_args=(--seconds 1)
else
  bench_args=(--benchmark_min_time=0.5 --benchmark_repetitions=5)
  iterations=500
  throughput_args=(--seconds 5 --rounds 3)
fi

status=0
echo "== library call against its floor, and with KORVANE_TIMEOUT_MS=10000 against unset, loopback"
"$build/bin/korvane-bench-loopback" "${bench_args[@]}" --benchmark_out="$out/loopback.json" \
  --benchmark_out_format=json >"$out/loopback.txt" 2>&1 || { cat "$out/loopback.txt"; status=1; }
if command -v python3 >/dev/null; then
  python3 "$here/ratios.py" "$out/loopback.json" || status=1
else
  # Without python3 the counters of Google Benchmark's own table show the ratios.
  grep -E 'ratio=|BM_Get(Api|Mgr)Version' "$out/loopback.txt" || true
fi

echo
echo "== instructions per operation, in-process exchange (callgrind)"
if command -v valgrind >/dev/null; then
  "$here/count_instructions.sh" "$build" "$iterations" | tee "$out/instructions.txt" || status=1
else
  echo "valgrind not installed: skipped"
fi
if [ $quick = 0 ]; then
  echo
  echo "== nanoseconds per operation, in-process exchange, caches swept before each call"
  "$build/bin/korvane-bench-inprocess" --cold --iterations 100 | tee "$out/cold.txt" || status=1
fi

echo
echo "== reference manager against a bare accept-reply-close server"
if [ -x "$build/bin/korvane-manager" ] && [ -x "$build/bin/korvane-bench-throughput" ]; then
  "$build/bin/korvane-bench-throughput" --manager "$build/bin/korvane-manager" \
    "${throughput_args[@]}" | tee "$out/throughput.txt" || status=1
else
  echo "korvane-manager not built: skipped"
fi

if [ $quick = 0 ]; then
  for python in python3 /usr/bin/python3; do
    if "$python" -c 'import matplotlib' 2>/dev/null; then
      "$python" "$here/plot_list_cost.py" "$out/loopback.json" "$out/list_fetch_cost.png" \
        $([ -s "$out/instructions.txt" ] && echo "$out/instructions.txt") &&
        echo && echo "plot: $out/list_fetch_cost.png"
      break
    fi
  done
fi
exit $status
