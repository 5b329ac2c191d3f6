#!/usr/bin/env bash
# The installed Windows package, one step a ctest test:
#   install      cmake --install of the build into WORK/prefix (the other steps use it)
#   layout       exactly the package's files; the DLL stripped, naming its debug file by CRC;
#                korvane.exe stripped and importing Korvane.dll, its manual pages as plain text
#   ordinals     lib/Korvane.def and the DLL's export table give the pinned ordinals
#   renumbered   the ordinal check refuses a definition from an export list with one name more
#   mingw        a MinGW program built against the prefix alone, run under Wine
#   msvc         a freestanding clang/lld-link program linked with Korvane.lib, run under Wine
#   zip          cpack -G ZIP makes the zip of the same tree
#   tests/windows/package/package_test.sh STEP BUILD_DIR WORK_DIR
# The tools come from the environment that tests/windows/CMakeLists.txt sets:
# KORVANE_CMAKE, KORVANE_CPACK, KORVANE_OBJDUMP, KORVANE_OBJCOPY,
# KORVANE_MINGW_CC, KORVANE_CLANG, KORVANE_LLD_LINK, KORVANE_LLVM_DLLTOOL,
# KORVANE_WINE, KORVANE_PYTHON, KORVANE_SOURCE_DIR, KORVANE_ZIP_NAME and
# KORVANE_TEST_NET_PROGRAM.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: package_test.sh STEP BUILD_DIR WORK_DIR" >&2
  exit 2
fi
step=$1
build=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
prefix="$work/prefix"

fail() {
  echo "package: $*" >&2
  exit 1
}

# An address of the tests' range where nothing listens, held for the rest of
# the step by a korvane-test-net in the background; no_manager is set to it as
# the C initializer "A,B,C,D" (the consumers' KORVANE_NO_MANAGER).
hold_unused_address() {
  "$KORVANE_TEST_NET_PROGRAM" address --write "$1/unused" -- sleep 600 </dev/null >/dev/null &
  holder=$!
  trap 'kill "$holder" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    if [ -s "$1/unused" ]; then
      no_manager=$(tr '.' ',' <"$1/unused")
      return 0
    fi
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.05
  done
  fail "korvane-test-net took no address"
}

need_prefix() {
  [ -f "$prefix/bin/Korvane.dll" ] || fail "no installed package in $prefix (the install step runs first)"
}

# "ORDINAL NAME" lines of the pinned list, the module definition and the
# DLL's export table, sorted by ordinal.
pinned_ordinals() {
  grep -v '^#' "$here/ordinals.txt" | grep -v '^$' | sort -n
}
def_ordinals() {
  sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*@\([0-9]*\)[[:space:]]*$/\2 \1/p' "$1" | sort -n
}
dll_ordinals() {
  "$KORVANE_OBJDUMP" -p "$1" | awk '
    /^Ordinal Base/ { base = $3 }
    /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
    names && /^\t\[ *[0-9]+\] / { line = $0; sub(/^\t\[ */, "", line); split(line, f, /\] /);
                                   print f[1] + base, f[2]; next }
    names { names = 0 }' | sort -n
}
# Compares the ordinals of a module definition and of a DLL with the pinned list.
check_ordinals() {
  local def=$1 dll=$2 status=0
  if ! diff <(pinned_ordinals) <(def_ordinals "$def") >&2; then
    echo "package: the ordinals of $def differ from the pinned ordinals.txt (< pinned, > made)" >&2
    status=1
  fi
  if ! diff <(pinned_ordinals) <(dll_ordinals "$dll") >&2; then
    echo "package: the export table of $dll differs from the pinned ordinals.txt (< pinned, > built)" >&2
    status=1
  fi
  return $status
}

case "$step" in
  install)
    rm -rf "$work"
    mkdir -p "$work"
    "$KORVANE_CMAKE" --install "$build" --prefix "$prefix" >/dev/null
    ;;

  layout)
    need_prefix
    expected=$( (printf '%s\n' bin/Korvane.dll bin/Korvane.dll.debug lib/Korvane.def lib/Korvane.lib \
                                lib/libKorvane.dll.a bin/korvane.exe doc/korvane.1.txt doc/korvane.conf.5.txt
                 cd "$KORVANE_SOURCE_DIR" && find include/korvane -type f) | LC_ALL=C sort)
    actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    diff <(echo "$expected") <(echo "$actual") >&2 || fail "the installed files differ (< expected, > installed)"

    # The tool: stripped, importing Korvane.dll and the system's own DLLs only,
    # and its manual pages as text that names its commands.
    exe="$prefix/bin/korvane.exe"
    if grep -q ' \.debug_' <<<"$("$KORVANE_OBJDUMP" -h "$exe")"; then fail "bin/korvane.exe holds debug sections"; fi
    grep -q 'DLL Name: Korvane.dll' <<<"$("$KORVANE_OBJDUMP" -p "$exe")" || fail "bin/korvane.exe does not import Korvane.dll"
    for page in korvane.1 korvane.conf.5; do
      text="$prefix/doc/$page.txt"
      if LC_ALL=C grep -q "$(printf '[\b\033]')" "$text"; then fail "doc/$page.txt holds escapes or overstrikes"; fi
    done
    for word in SYNOPSIS batch export apply KORVANE_PASSWORD_KEY; do
      grep -q "$word" "$prefix/doc/korvane.1.txt" || fail "doc/korvane.1.txt does not name $word"
    done
    "$KORVANE_WINE" "$exe" --version | grep -q '^korvane ' || fail "the installed korvane.exe does not run"

    dll="$prefix/bin/Korvane.dll"
    debug="$prefix/bin/Korvane.dll.debug"
    sections=$("$KORVANE_OBJDUMP" -h "$dll")
    if grep -q ' \.debug_' <<<"$sections"; then fail "bin/Korvane.dll holds debug sections"; fi
    grep -qx 'no symbols' <<<"$("$KORVANE_OBJDUMP" -t "$dll")" || fail "bin/Korvane.dll holds a symbol table"
    grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "bin/Korvane.dll has no .gnu_debuglink section"
    debug_sections=$("$KORVANE_OBJDUMP" -h "$debug")
    for section in .debug_info .debug_line; do
      grep -q " $section " <<<"$debug_sections" || fail "bin/Korvane.dll.debug has no $section section"
    done
    # The link names the file beside the DLL and carries its CRC-32, which
    # a debugger compares before it uses the file.
    "$KORVANE_OBJCOPY" --dump-section .gnu_debuglink="$work/debuglink" "$dll" "$work/dll-copy"
    "$KORVANE_PYTHON" - "$work/debuglink" "$debug" <<'EOF'
import struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")]
crc_at = (len(name) + 1 + 3) // 4 * 4
(crc,) = struct.unpack_from("<I", link, crc_at)
expected = zlib.crc32(open(sys.argv[2], "rb").read())
if name != b"Korvane.dll.debug" or crc != expected:
    sys.exit(f"package: .gnu_debuglink names {name!r} with CRC {crc:08x}, "
             f"not b'Korvane.dll.debug' with {expected:08x}")
EOF
    ;;

  ordinals)
    need_prefix
    check_ordinals "$prefix/lib/Korvane.def" "$prefix/bin/Korvane.dll"
    ;;

  renumbered)
    need_prefix
    # A name that sorts first would shift every ordinal by one.
    "$KORVANE_CMAKE" -DEXPORTS="$KORVANE_SOURCE_DIR/src/exports.txt" -DADDED=AbortMatrixSession \
                     -DOUT="$work/renumbered.def" -P "$here/module_definition.cmake"
    if check_ordinals "$work/renumbered.def" "$prefix/bin/Korvane.dll" 2>"$work/renumbered.log"; then
      fail "the ordinal check accepted a renumbered definition"
    fi
    grep -q 'differ from the pinned ordinals.txt' "$work/renumbered.log" ||
      fail "the ordinal check failed without naming the definition: $(cat "$work/renumbered.log")"
    ;;

  mingw)
    need_prefix
    out="$work/mingw"
    rm -rf "$out" && mkdir -p "$out"
    hold_unused_address "$out"
    "$KORVANE_MINGW_CC" -std=c17 -Wall -Wextra -Werror -pedantic -I"$prefix/include" \
      -DKORVANE_NO_MANAGER="$no_manager" "$here/mingw_consumer.c" "$here/calls.c" -o "$out/consumer.exe" \
      -L"$prefix/lib" -lKorvane -lversion
    grep -q 'DLL Name: Korvane.dll' <<<"$("$KORVANE_OBJDUMP" -p "$out/consumer.exe")" ||
      fail "the MinGW consumer does not import Korvane.dll"
    cp "$prefix/bin/Korvane.dll" "$out/"
    "$KORVANE_WINE" "$out/consumer.exe"
    ;;

  msvc)
    need_prefix
    out="$work/msvc"
    rm -rf "$out" && mkdir -p "$out"
    "$KORVANE_LLVM_DLLTOOL" -m i386 -k -d "$here/kernel32.def" -l "$out/kernel32.lib"
    hold_unused_address "$out"
    for source in msvc_consumer calls; do
      "$KORVANE_CLANG" --target=i686-pc-windows-msvc -std=c17 -Wall -Wextra -Werror -pedantic -ffreestanding \
        -fno-stack-protector -mno-stack-arg-probe -O1 -I"$prefix/include" -DKORVANE_NO_MANAGER="$no_manager" \
        -c "$here/$source.c" -o "$out/$source.obj"
    done
    "$KORVANE_LLD_LINK" /nologo /nodefaultlib /entry:PackageConsumerStart /subsystem:console \
      "$out/msvc_consumer.obj" "$out/calls.obj" "$prefix/lib/Korvane.lib" "$out/kernel32.lib" \
      /out:"$out/consumer.exe"
    imports=$("$KORVANE_OBJDUMP" -p "$out/consumer.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | LC_ALL=C sort | xargs)
    [ "$imports" = "Korvane.dll kernel32.dll" ] || fail "the freestanding consumer imports $imports"
    cp "$prefix/bin/Korvane.dll" "$out/"
    "$KORVANE_WINE" "$out/consumer.exe"
    ;;

  zip)
    need_prefix
    rm -rf "$work/cpack" "$work/unzipped"
    mkdir -p "$work/cpack" "$work/unzipped"
    "$KORVANE_CPACK" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/cpack" >/dev/null
    zip="$work/cpack/$KORVANE_ZIP_NAME"
    [ -f "$zip" ] || fail "cpack made no $KORVANE_ZIP_NAME: $(ls "$work/cpack")"
    (cd "$work/unzipped" && "$KORVANE_CMAKE" -E tar xf "$zip")
    top="$work/unzipped/${KORVANE_ZIP_NAME%.zip}"
    [ "$(ls "$work/unzipped")" = "${KORVANE_ZIP_NAME%.zip}" ] || fail "the zip holds more than ${KORVANE_ZIP_NAME%.zip}/"
    diff -r "$top" "$prefix" >&2 || fail "the zip's tree differs from the installed tree"
    ;;

  *) fail "unknown step $step" ;;
esac
