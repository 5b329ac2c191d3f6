#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, starting from the
# checked-in seeds, and fails when any target finds a crash, a leak, a
# sanitizer report or a failed check.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# BUILD_DIR is a build configured with CC=clang-14 CXX=clang++-14
# -DKORVANE_BUILD_FUZZ=ON. The seeds stay untouched: each target grows a copy
# of its corpus in a scratch folder. A crashing input is kept under
# BUILD_DIR/fuzz/artifacts/TARGET/. FUZZ_JOBS (default: the number of CPUs,
# at most 4) targets run at a time.
set -euo pipefail

if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
list="$build/fuzz/targets.txt"
if [ ! -f "$list" ]; then
  echo "fuzz/run.sh: $list is missing: configure $1 with -DKORVANE_BUILD_FUZZ=ON and build it" >&2
  exit 2
fi

cpus=$(nproc)
jobs=${FUZZ_JOBS:-$(( cpus < 4 ? cpus : 4 ))}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_target NAME: fuzzes one target; its log and status land in the scratch folder.
run_target() {
  local name=$1
  local binary="$build/bin/$name"
  local seeds="$here/corpus/$name"
  local work="$scratch/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ ! -x "$binary" ]; then
    echo "missing binary $binary" >"$work/log"
    echo 1 >"$work/status"
    return
  fi
  if [ -d "$seeds" ]; then
    cp "$seeds"/* "$work/corpus/" 2>/dev/null || true
  fi
  local status=0
  "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

mapfile -t targets < <(grep -v '^$' "$list")
echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
passed=0
for name in "${targets[@]}"; do
  work="$scratch/$name"
  status=$(cat "$work/status" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' || echo "?")
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "ok     $name: $runs runs"
  else
    failed=$((failed + 1))
    keep="$build/fuzz/artifacts/$name"
    mkdir -p "$keep"
    cp "$work/artifacts/"* "$keep/" 2>/dev/null || true
    echo "FAILED $name (exit $status); inputs kept in $keep"
    grep -v -E '^(INFO|#[0-9]+)' "$work/log" | tail -n 40 | sed 's/^/    /'
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
