#!/usr/bin/env bash
# Runs the benchmarks of a build and prints the figures as ratios.
#   bench/run.sh [--quick] BUILD_DIR
# 1. korvane-bench-loopback: every operation against a loopback responder,
#    paired with its floor (a raw-socket client doing what the contract asks),
#    and with the time-out setting against unset; prints the ratios.
# 2. bench/count_instructions.sh: the library's instructions per operation
#    without the network (needs valgrind; skipped without it).
# 3. korvane-bench-throughput: the reference manager's requests per second
#    beside a bare accept-reply-close server (when korvane-manager is built),
#    and with --flood the latency one client sees while another host holds
#    thousands of silent connections to the manager.
# 4. korvane-bench-tool-batch: 295 adds with rights through `korvane batch`,
#    through the library in a C++ loop, and as single korvane commands.
# 5. bench/api_compare.py: the Python package beside korvane.hpp (users at
#    295, rights at 1024, 300 adds), 21 rounds.
# 6. korvane-bench-state-file: `korvane diff` refusing a 16 MiB state file
#    of 750,000 users (JSON, and the same users as TOML), its time and peak
#    memory.
# 7. korvane-bench-multi-manager: `korvane apply` of 100 users to 20 managers
#    with --parallel 8 beside one manager (where the machine has 8 cores or
#    more).
# 8. korvane-bench-console: every user's rights (295 users of 4 entries)
#    through korvane console's /api/ beside the library calls it makes.
# (bench/ansible_fleet.py, the Ansible collection beside `korvane apply
# --managers`, is run by hand: docs/performance.md.)
# --quick runs each briefly (for CI): the figures are printed, never judged,
# so a noisy machine does not fail the run; only a failing benchmark does.
# Results are kept in BUILD_DIR/bench-results/.
#
#   bench/run.sh --windows [--quick] WINDOWS_BUILD_DIR LINUX_BUILD_DIR
# runs korvane-bench-windows.exe of the mingw build under Wine (WINEPREFIX as
# set by the caller) against korvane-bench-responder of the Linux build:
# Korvane.dll beside a bare Winsock client, 31 rounds (3 with --quick).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

quick=0
windows=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --windows) windows=1; shift ;;
    *) break ;;
  esac
done

if [ $windows = 1 ]; then
  win_build=${1:?usage: bench/run.sh --windows [--quick] WINDOWS_BUILD_DIR LINUX_BUILD_DIR}
  linux_build=${2:?usage: bench/run.sh --windows [--quick] WINDOWS_BUILD_DIR LINUX_BUILD_DIR}
  win_build=$(cd "$win_build" && pwd)
  out="$win_build/bench-results"
  mkdir -p "$out"
  program="$win_build/bin/korvane-bench-windows.exe"
  responder="$linux_build/bin/korvane-bench-responder"
  [ -x "$responder" ] || { echo "run.sh: $responder not built" >&2; exit 2; }
  [ -f "$program" ] || { echo "run.sh: $program not built" >&2; exit 2; }
  if [ $quick = 1 ]; then rounds=(--rounds 3 --calls 2); else rounds=(--rounds 31 --calls 10); fi
  echo "== Korvane.dll under Wine against a bare Winsock client sending the same bytes"
  # The responder serves until its input closes: a pipe held by this shell.
  coproc RESPONDER { exec "$responder"; }
  addresses=()
  for _ in 1 2 3 4; do
    read -r -t 30 name address <&"${RESPONDER[0]}" || { echo "run.sh: responder did not start" >&2; exit 1; }
    addresses+=("--$name" "$address")
  done
  status=0
  WINEDEBUG=${WINEDEBUG:--all} wine "$program" "${addresses[@]}" "${rounds[@]}" | tr -d '\r' |
    tee "$out/windows.txt" || status=1
  eval "exec ${RESPONDER[1]}>&-"
  wait || true
  exit $status
fi
build=${1:?usage: bench/run.sh [--quick] BUILD_DIR}
build=$(cd "$build" && pwd)
out="$build/bench-results"
mkdir -p "$out"

if [ $quick = 1 ]; then
  bench_args=(--benchmark_min_time=0.02 --benchmark_repetitions=1)
  iterations=20
  throughput_args=(--seconds 1)
  flood_args=(--seconds 1 --silent 2000)
else
  bench_args=(--benchmark_min_time=0.5 --benchmark_repetitions=5)
  iterations=500
  throughput_args=(--seconds 5 --rounds 3)
  flood_args=(--seconds 5)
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
  echo
  echo "== reference manager: one client's latency while another host floods it with silent connections"
  "$build/bin/korvane-bench-throughput" --manager "$build/bin/korvane-manager" --flood \
    "${flood_args[@]}" | tee "$out/flood.txt" || status=1
else
  echo "korvane-manager not built: skipped"
fi

echo
echo "== the korvane tool: 295 adds with rights in one batch, beside the library and single commands"
if [ -x "$build/bin/korvane-bench-tool-batch" ]; then
  tool_rounds=3
  [ $quick = 1 ] && tool_rounds=1
  "$build/bin/korvane-bench-tool-batch" --manager "$build/bin/korvane-manager" --tool "$build/bin/korvane" \
    --rounds $tool_rounds | tee "$out/tool_batch.txt" || status=1
else
  echo "korvane tool or korvane-manager not built: skipped"
fi

echo
echo "== korvane console: every user's rights through /api/, beside the library calls it makes"
if [ -x "$build/bin/korvane-bench-console" ]; then
  "$build/bin/korvane-bench-console" --manager "$build/bin/korvane-manager" --tool "$build/bin/korvane" \
    --rounds $([ $quick = 1 ] && echo 5 || echo 21) | tee "$out/console.txt" || status=1
else
  echo "korvane console or korvane-manager not built: skipped"
fi

echo
echo "== the Python package beside korvane.hpp: users at 295, rights at 1024, 300 adds"
if [ -x "$build/bin/korvane-bench-api" ] && [ -x "$build/bin/korvane-manager" ]; then
  /usr/bin/python3 "$here/api_compare.py" "$build" $([ $quick = 1 ] && echo 3 || echo 21) | tee "$out/api_compare.txt" || status=1
else
  echo "korvane-bench-api or korvane-manager not built: skipped"
fi

echo
echo "== the korvane tool: a state file of 750,000 users refused, its time and peak memory"
if [ -x "$build/bin/korvane-bench-state-file" ]; then
  "$build/bin/korvane-bench-state-file" $([ $quick = 1 ] && echo --benchmark_min_time=0.02) \
    | tee "$out/state_file.txt" || status=1
else
  echo "korvane-bench-state-file not built: skipped"
fi

echo
echo "== the korvane tool: apply to 20 managers with --parallel 8, beside one manager"
if [ -x "$build/bin/korvane-bench-multi-manager" ] && [ "$(nproc)" -ge 8 ]; then
  "$build/bin/korvane-bench-multi-manager" --manager "$build/bin/korvane-manager" --tool "$build/bin/korvane" \
    --rounds $([ $quick = 1 ] && echo 1 || echo 5) | tee "$out/multi_manager.txt" || status=1
else
  echo "korvane-bench-multi-manager not built, or fewer than 8 cores: skipped"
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
