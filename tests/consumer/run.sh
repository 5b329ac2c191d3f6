#!/usr/bin/env bash
# Builds small consumers against a Korvane installed in PREFIX: C programs
# with find_package(Korvane) and with pkg-config, and a C++ program with
# Korvane::cpp at the compiler's default standard; runs them, checks that
# korvane.hpp refuses a standard below C++20, and runs the installed tool,
# which must find the library from its own run path.
#   tests/consumer/run.sh PREFIX WORKDIR
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: tests/consumer/run.sh PREFIX WORKDIR" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd)
work=$(mkdir -p "$2" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# The library directory of the installation (lib, or lib/<multiarch>).
pcfile=$(find "$prefix" -name korvane.pc -path '*/pkgconfig/*' | head -n 1)
if [ -z "$pcfile" ]; then
  echo "consumer: no korvane.pc under $prefix" >&2
  exit 1
fi
libdir=$(dirname "$(dirname "$pcfile")")

echo "-- find_package(Korvane)"
cmake -S "$here/cmake" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/cmake/consumer"

echo "-- pkg-config korvane"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
version=$(pkg-config --modversion korvane)
if [ "$version" != "1.0.5" ]; then
  echo "consumer: pkg-config reports version $version, not 1.0.5" >&2
  exit 1
fi
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
cc -std=c17 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags korvane) "$here/consumer.c" \
   -o "$work/pkg-config/consumer" $(pkg-config --libs korvane)
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/pkg-config/consumer"
echo "-- find_package(Korvane), Korvane::cpp, the compiler's default standard"
cmake -S "$here/cpp" -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$work/cpp/consumer_cpp"

echo "-- korvane.hpp below C++20"
if c++ -std=c++17 -fsyntax-only -I"$prefix/include" -x c++ - <<<'#include <korvane/korvane.hpp>' \
     2>"$work/cxx17.txt"; then
  echo "consumer: korvane.hpp compiled as C++17" >&2
  exit 1
fi
grep -q 'korvane.hpp needs C++20' "$work/cxx17.txt" || { cat "$work/cxx17.txt" >&2; exit 1; }

if [ -x "$prefix/bin/korvane" ]; then
  echo "-- the installed korvane, without LD_LIBRARY_PATH"
  env -u LD_LIBRARY_PATH "$prefix/bin/korvane" --version
  env -u LD_LIBRARY_PATH "$prefix/bin/korvane-manager" --help >/dev/null
fi
echo "-- every consumer built and ran"
