#!/usr/bin/env bash
# Counts the library's own instructions per operation: korvane-bench-inprocess
# runs every operation against the in-memory socket group under callgrind,
# which dumps the counts of each operation's loop separately.
#   bench/count_instructions.sh BUILD_DIR [ITERATIONS]
# glibc is told not to use "rep stosb" for large fills: callgrind counts each
# of its byte steps as an instruction, which would make the 40000-byte clear
# of the request buffer look like 40000 instructions.
set -euo pipefail
build=${1:?usage: bench/count_instructions.sh BUILD_DIR [ITERATIONS]}
iterations=${2:-200}
program="$build/bin/korvane-bench-inprocess"
[ -x "$program" ] || { echo "count_instructions: $program not built" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "count_instructions: valgrind not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
GLIBC_TUNABLES=glibc.cpu.x86_rep_stosb_threshold=0x7fffffffffffffff \
  valgrind --tool=callgrind --callgrind-out-file="$work/out" --dump-instr=no \
  "$program" --iterations "$iterations" >"$work/stdout" 2>"$work/stderr" || {
    cat "$work/stderr" >&2; exit 1; }

printf '%-18s %14s\n' operation instructions/op
for file in "$work"/out.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$file")
  total=$(sed -n 's/^summary: //p' "$file")
  [ -n "$name" ] && [ -n "$total" ] || continue
  printf '%s %s\n' "$(basename "$file" | sed 's/^out\.//')" "$name $total"
done | sort -n | while read -r _ name total; do
  printf '%-18s %14d\n' "$name" $(( total / iterations ))
done
