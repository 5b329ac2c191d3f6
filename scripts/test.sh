#!/usr/bin/env bash
# Builds Korvane and runs every test suite with ctest.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   scripts/test.sh --i386          32-bit x86 build, in build-i386/
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
[ $# -gt 0 ] && mode="${1#--}"
jobs=$(nproc)
case "$mode" in
  normal)
    scripts/deps.sh
    dir=build; config=() ;;
  sanitize)
    scripts/deps.sh
    dir=build-asan; config=(-DKORVANE_SANITIZE=ON -DKORVANE_BUILD_BENCH=OFF) ;;
  i386)
    scripts/deps.sh --i386
    dir=build-i386
    config=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DKORVANE_GTEST_FROM_SOURCE=ON -DKORVANE_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/test.sh [--sanitize|--i386]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${config[@]}"
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure
