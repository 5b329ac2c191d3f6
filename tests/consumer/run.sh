#!/usr/bin/env bash
# Builds two small consumers against a Korvane installed in PREFIX, one with
# find_package(Korvane) and one with pkg-config, and runs both.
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
echo "-- both consumers built and ran"
