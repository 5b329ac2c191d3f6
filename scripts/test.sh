#!/usr/bin/env bash
# Builds Korvane and runs every test suite with ctest; in the normal mode
# then the Python package's tests, from the tree and installed with pip.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh --sanitize      AddressSanitizer + UndefinedBehaviorSanitizer, built with clang 14, in build-asan/
#   scripts/test.sh --tsan          ThreadSanitizer: the library's calls from many threads at once, and one
#                                   C++ Session shared by threads, in build-tsan/
#   scripts/test.sh --i386          32-bit x86 Release build, in build-i386/
#   scripts/test.sh --windows       Korvane.dll for 32-bit Windows, in build-windows/, its tests
#                                   under Wine (the end-to-end test uses build/'s korvane-manager),
#                                   and its installed package with a MinGW and an MSVC-style consumer;
#                                   then Korvane.dll and korvane.exe built again in build-windows-again/,
#                                   which must give the same bytes
# Every mode builds with the project's warnings as errors (KORVANE_WERROR), so
# that GCC 12, clang 14, a Release build and mingw-w64 each keep them clean.
# scripts/demo.sh configures build/ as the normal mode does, so that a run
# after the demo builds only what the demo did not.
# The tests take their loopback addresses from KORVANE_TEST_NET (127.90 when
# unset), a lock file for each in KORVANE_TEST_LOCKS (/tmp/korvane-test-net
# when unset): KORVANE_TEST_NET=127.77 scripts/test.sh moves them all.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
targets=()
tests=()
[ $# -gt 0 ] && mode="${1#--}"
jobs=$(nproc)
case "$mode" in
  normal)
    scripts/deps.sh
    dir=build; config=() ;;
  sanitize)
    scripts/deps.sh --sanitize
    dir=build-asan
    # -O1 and line tables: the sanitizers' own advice, and a shorter build;
    # every report still names its file and line.
    config=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DKORVANE_SANITIZE=ON
            -DKORVANE_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
            "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG") ;;
  tsan)
    scripts/deps.sh
    dir=build-tsan; config=(-DKORVANE_TSAN=ON -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_TOOLS=OFF)
    targets=(--target manager_test library_threads_test cpp_api_threads_test)
    tests=(-R '^(ManagerThreads|ThreadOutcomes|UiThread|ManyThreads|SharedSession)\.') ;;
  i386)
    scripts/deps.sh --i386
    dir=build-i386
    config=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386.cmake -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=OFF) ;;
  windows)
    scripts/deps.sh --windows
    dir=build-windows
    # The end-to-end test drives a Linux korvane-manager, and a Linux
    # korvane-test-net takes the Windows tests' addresses: build them if
    # build/ lacks them.
    if [ ! -x build/bin/korvane-manager ] || [ ! -x build/bin/korvane-test-net ]; then
      cmake -S . -B build -G Ninja
      cmake --build build -j "$jobs" --target korvane-manager korvane-test-net
    fi
    config=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DKORVANE_MANAGER_PROGRAM="$PWD/build/bin/korvane-manager"
            -DKORVANE_TEST_NET_PROGRAM="$PWD/build/bin/korvane-test-net")
    # A Wine prefix of the build's own, made once; the Wine server ends with the run.
    export WINEPREFIX="$PWD/$dir/wineprefix" WINEARCH=win32 WINEDEBUG=-all
    mkdir -p "$dir"
    # (mscoree and mshtml off: the prefix needs neither Mono nor Gecko.)
    [ -f "$WINEPREFIX/system.reg" ] || WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
    trap 'wineserver -k 2>/dev/null || true' EXIT ;;
  *) echo "usage: scripts/test.sh [--sanitize|--tsan|--i386|--windows]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DKORVANE_WERROR=ON "${config[@]}"
cmake --build "$dir" -j "$jobs" "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1
ctest --test-dir "$dir" -j "$jobs" --output-on-failure "${tests[@]}"

# The same source gives the same Korvane.dll and korvane.exe, byte for byte
# (no link time in the PE files, no build folder in their debug
# information): the two built again in a second folder, without the tests.
if [ "$mode" = windows ]; then
  echo "== Windows: Korvane.dll and korvane.exe built again in $dir-again/ and compared"
  cmake -S . -B "$dir-again" -G Ninja -DKORVANE_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
    -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF >/dev/null
  cmake --build "$dir-again" -j "$jobs" --target korvane_shipped_dll korvane-cli
  for file in Korvane.dll Korvane.pdb korvane.exe korvane.exe.debug; do
    cmp "$dir/bin/$file" "$dir-again/bin/$file" || { echo "test.sh: $file differs between $dir and $dir-again" >&2; exit 1; }
  done
fi

# The Python package loads the library into Debian's own Python, which a
# sanitizer or i386 build cannot be loaded into: normal mode only.
if [ "$mode" = normal ]; then
  python=/usr/bin/python3
  export KORVANE_BUILD_DIR="$PWD/$dir" KORVANE_LIBRARY="$PWD/$dir/lib/libkorvane.so.1"
  echo "== Python package: tests from the source tree"
  PYTHONPATH=python "$python" -m unittest discover -s python/tests

  echo "== Python package: mypy --strict on the package and on docs/python.md's examples"
  "$python" python/check_types.py

  echo "== Python package: pip install --no-build-isolation into a virtual environment, and its tests"
  venv=$(mktemp -d "${TMPDIR:-/tmp}/korvane-venv.XXXXXX")
  trap 'rm -rf "$venv"' EXIT
  cp -r python "$venv/source"   # builds in a copy: the tree stays clean
  "$python" -m venv --system-site-packages "$venv/env"
  "$venv/env/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-cache-dir \
    --disable-pip-version-check "$venv/source"
  (cd "$venv" && "$venv/env/bin/python" -c 'import korvane, sys; sys.exit(not korvane.__file__.startswith(sys.prefix))')
  "$venv/env/bin/python" -m unittest discover -s python/tests
fi
