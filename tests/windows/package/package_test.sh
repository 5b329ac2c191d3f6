#!/usr/bin/env bash
# The installed Windows package, one step a ctest test:
#   install      cmake --install of the build into WORK/prefix (the other steps use it)
#   layout       exactly the package's files; the DLL stripped, naming its PDB by file name
#                (or its DWARF file by CRC); korvane.exe stripped, naming its DWARF file by
#                CRC and importing Korvane.dll, its manual pages as plain text in Windows'
#                terms, with CR LF line ends and no word broken across lines;
#                the licence, the notices of each statically linked component, the docs
#   version      korvane.exe's version resource and manifest give the DLL's version
#   ordinals     lib/Korvane.def and the DLL's export table give the pinned ordinals
#   renumbered   the ordinal check refuses a definition from an export list with one name more
#   mingw        a C and a C++ MinGW program built against the prefix alone through its CMake
#                package (Korvane::korvane, Korvane::cpp), run under Wine
#   signed       Korvane.dll and korvane.exe signed with osslsigncode and a self-signed
#                certificate, the signatures verified, the signed tool run with the signed DLL
#   msvc         a freestanding clang/lld-link program linked with Korvane.lib, run under Wine
#   zip          cpack -G ZIP makes the zip of the same tree
#   tests/windows/package/package_test.sh STEP BUILD_DIR WORK_DIR
# The tools come from the environment that tests/windows/CMakeLists.txt sets:
# KORVANE_CMAKE, KORVANE_CPACK, KORVANE_OBJDUMP, KORVANE_OBJCOPY,
# KORVANE_MINGW_CC, KORVANE_MINGW_CXX, KORVANE_WINDRES, KORVANE_CLANG,
# KORVANE_LLD_LINK, KORVANE_LLVM_DLLTOOL, KORVANE_WINE, KORVANE_PYTHON,
# KORVANE_OPENSSL, KORVANE_OSSLSIGNCODE, KORVANE_SOURCE_DIR, KORVANE_ZIP_NAME,
# KORVANE_VERSION, KORVANE_BUILD_TYPE, KORVANE_DEBUG_FORM (pdb or debuglink),
# KORVANE_LLVM_READOBJ, KORVANE_LLVM_PDBUTIL and KORVANE_TEST_NET_PROGRAM.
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

# A stripped PE file of the prefix and its DWARF file FILE.debug beside it:
# the file's .gnu_debuglink section names FILE.debug by its file name with
# its CRC-32, which a debugger compares before it uses the file, and the
# debug file holds the line tables.
check_debuglink() {
  local file="$prefix/$1" debug="$prefix/$1.debug" name
  name=$(basename "$1")
  grep -q ' \.gnu_debuglink ' <<<"$("$KORVANE_OBJDUMP" -h "$file")" || fail "$1 has no .gnu_debuglink section"
  debug_sections=$("$KORVANE_OBJDUMP" -h "$debug")
  for section in .debug_info .debug_line; do
    grep -q " $section " <<<"$debug_sections" || fail "$1.debug has no $section section"
  done
  "$KORVANE_OBJCOPY" --dump-section .gnu_debuglink="$work/$name.debuglink" "$file" "$work/$name.copy"
  "$KORVANE_PYTHON" - "$work/$name.debuglink" "$debug" "$name.debug" <<'EOF'
import struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")]
crc_at = (len(name) + 1 + 3) // 4 * 4
(crc,) = struct.unpack_from("<I", link, crc_at)
expected = zlib.crc32(open(sys.argv[2], "rb").read())
wanted = sys.argv[3].encode()
if name != wanted or crc != expected:
    sys.exit(f"package: .gnu_debuglink names {name!r} with CRC {crc:08x}, not {wanted!r} with {expected:08x}")
EOF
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
    config_type=$(tr '[:upper:]' '[:lower:]' <<<"${KORVANE_BUILD_TYPE:-noconfig}")
    if [ "$KORVANE_DEBUG_FORM" = pdb ]; then debug_file=bin/Korvane.pdb; else debug_file=bin/Korvane.dll.debug; fi
    expected=$( (printf '%s\n' bin/Korvane.dll "$debug_file" lib/Korvane.def lib/Korvane.lib \
                                lib/libKorvane.dll.a bin/korvane.exe bin/korvane.exe.debug doc/korvane.1.txt \
                                doc/korvane.conf.5.txt \
                                LICENSE.txt THIRD-PARTY-NOTICES.txt doc/README-Windows.md doc/integration.md \
                                doc/windows.md doc/cli.md lib/cmake/Korvane/KorvaneConfig.cmake \
                                lib/cmake/Korvane/KorvaneConfigVersion.cmake lib/cmake/Korvane/KorvaneTargets.cmake \
                                "lib/cmake/Korvane/KorvaneTargets-$config_type.cmake" \
                                include/korvane/version.h
                 cd "$KORVANE_SOURCE_DIR" && find include/korvane -type f) | LC_ALL=C sort)
    actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
    diff <(echo "$expected") <(echo "$actual") >&2 || fail "the installed files differ (< expected, > installed)"

    # The tool: stripped, importing Korvane.dll and the system's own DLLs only,
    # and its manual pages as text that names its commands.
    exe="$prefix/bin/korvane.exe"
    if grep -q ' \.debug_' <<<"$("$KORVANE_OBJDUMP" -h "$exe")"; then fail "bin/korvane.exe holds debug sections"; fi
    grep -q 'DLL Name: Korvane.dll' <<<"$("$KORVANE_OBJDUMP" -p "$exe")" || fail "bin/korvane.exe does not import Korvane.dll"
    check_debuglink bin/korvane.exe
    for page in korvane.1 korvane.conf.5; do
      text="$prefix/doc/$page.txt"
      if LC_ALL=C grep -q "$(printf '[\b\033]')" "$text"; then fail "doc/$page.txt holds escapes or overstrikes"; fi
    done
    for word in SYNOPSIS batch export apply KORVANE_PASSWORD_KEY; do
      grep -q "$word" "$prefix/doc/korvane.1.txt" || fail "doc/korvane.1.txt does not name $word"
    done
    # The pages of the Windows tool: CR LF line ends, no word broken across
    # two lines (by hyphenation, or after a hyphen of its own), and Windows'
    # settings, ACLs and Ctrl-C where Linux's pages have theirs.
    for page in korvane.1 korvane.conf.5; do
      text="$prefix/doc/$page.txt"
      if LC_ALL=C grep -qv $'\r$' "$text"; then fail "doc/$page.txt has a line that does not end in CR LF"; fi
      if grep -qE $'[[:alnum:]](-|\xe2\x80\x90)\r$' "$text"; then fail "doc/$page.txt breaks a word at a line's end"; fi
      for linux_word in XDG_CONFIG_HOME '~/.config' /dev/tty SIGINT SIGTERM SIGPIPE 'mode 0' chmod /etc/korvane; do
        if grep -qF -- "$linux_word" "$text"; then fail "doc/$page.txt speaks of $linux_word"; fi
      done
      for windows_word in '%APPDATA%\korvane\' icacls; do
        grep -qF -- "$windows_word" "$text" || fail "doc/$page.txt does not speak of $windows_word"
      done
    done
    grep -qF 'Ctrl-C or Ctrl-Break' "$prefix/doc/korvane.1.txt" || fail "doc/korvane.1.txt does not speak of Ctrl-C"
    "$KORVANE_WINE" "$exe" --version | grep -q '^korvane ' || fail "the installed korvane.exe does not run"

    # The licence and the notices: each component that the DLL or the tool
    # links statically, named with its licence's text.
    grep -q '^MIT License' "$prefix/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"
    notices="$prefix/THIRD-PARTY-NOTICES.txt"
    while IFS='|' read -r component licence_words; do
      grep -q "^$component" "$notices" || fail "THIRD-PARTY-NOTICES.txt has no part for $component"
      grep -qF "$licence_words" "$notices" || fail "THIRD-PARTY-NOTICES.txt lacks \"$licence_words\" ($component)"
    done <<'NOTICES'
mingw-w64 runtime|Names of the copyright holders must not be used to endorse or
winpthreads|Neither the name of Lockless Inc. nor the names of its
libgcc and libstdc++|GCC RUNTIME LIBRARY EXCEPTION
libgcc and libstdc++|GNU GENERAL PUBLIC LICENSE
CLI11|Neither the name of the University nor the names of its contributors
JSON for Modern C++|Copyright (C) 2013-2022 Niels Lohmann
toml++|Copyright (C) 2020-2022 Mark Gillard
NOTICES
    # The docs: the README's Windows part alone, and the page that
    # korvane.exe's --help points to.
    [ "$(head -n 1 "$prefix/doc/README-Windows.md")" = "## Windows" ] ||
      fail "doc/README-Windows.md does not begin with the README's Windows heading"
    if tail -n +2 "$prefix/doc/README-Windows.md" | grep -q '^## '; then
      fail "doc/README-Windows.md holds more than the README's Windows part"
    fi
    help_page=$("$KORVANE_WINE" "$exe" --help | tr -d '\r' | sed -n 's|^See docs/\([a-z]*\.md\).*|\1|p')
    [ -n "$help_page" ] && [ -f "$prefix/doc/$help_page" ] ||
      fail "korvane.exe --help points to a page (${help_page:-none}) that doc/ does not hold"

    dll="$prefix/bin/Korvane.dll"
    sections=$("$KORVANE_OBJDUMP" -h "$dll")
    if grep -q ' \.debug_' <<<"$sections"; then fail "bin/Korvane.dll holds debug sections"; fi
    grep -qx 'no symbols' <<<"$("$KORVANE_OBJDUMP" -t "$dll")" || fail "bin/Korvane.dll holds a symbol table"
    if [ "$KORVANE_DEBUG_FORM" = pdb ]; then
      # The DLL's CodeView record names the PDB by its file name alone, and
      # the PDB holds each exported function as a procedure with its code.
      pdb="$prefix/bin/Korvane.pdb"
      record=$("$KORVANE_LLVM_READOBJ" --coff-debug-directory "$dll")
      grep -q 'Type: CodeView' <<<"$record" || fail "bin/Korvane.dll has no CodeView record"
      named=$(sed -n 's/^ *PDBFileName: //p' <<<"$record")
      [ "$named" = Korvane.pdb ] || fail "bin/Korvane.dll names its PDB as '$named', not Korvane.pdb"
      if grep -q ' \.gnu_debuglink ' <<<"$sections"; then fail "bin/Korvane.dll names a DWARF file too"; fi
      procedures=$("$KORVANE_LLVM_PDBUTIL" dump -symbols "$pdb" | sed -n 's/.*S_GPROC32 .* `\(.*\)`$/\1/p')
      missing=$(sed 's/#.*//; /^[[:space:]]*$/d' "$KORVANE_SOURCE_DIR/src/exports.txt" | LC_ALL=C sort |
                LC_ALL=C comm -23 - <(LC_ALL=C sort -u <<<"$procedures"))
      [ -z "$missing" ] || fail "bin/Korvane.pdb has no procedure for: $(xargs <<<"$missing")"
    else
      check_debuglink bin/Korvane.dll
    fi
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
    # An integrator's own cross build: the compilers named, no toolchain
    # file of Korvane's, the package found by its prefix.
    IFS=. read -r major minor patch <<<"$KORVANE_VERSION"
    "$KORVANE_CMAKE" -S "$here/consumer" -B "$out/build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
      -DCMAKE_SYSTEM_PROCESSOR=i686 -DCMAKE_C_COMPILER="$KORVANE_MINGW_CC" -DCMAKE_CXX_COMPILER="$KORVANE_MINGW_CXX" \
      -DCMAKE_RC_COMPILER="$KORVANE_WINDRES" -DCMAKE_PREFIX_PATH="$prefix" -DNO_MANAGER="$no_manager" \
      -DEXPECTED_API_VERSION="$major.$minor.0.$patch" >"$out/configure.log" 2>&1 ||
      fail "the consumer project does not configure: $(cat "$out/configure.log")"
    "$KORVANE_CMAKE" --build "$out/build" >"$out/build.log" 2>&1 ||
      fail "the consumers do not build: $(cat "$out/build.log")"
    for program in consumer consumer_cpp; do
      grep -q 'DLL Name: Korvane.dll' <<<"$("$KORVANE_OBJDUMP" -p "$out/build/$program.exe")" ||
        fail "the MinGW $program does not import Korvane.dll"
      cp "$out/build/$program.exe" "$out/"
    done
    cp "$prefix/bin/Korvane.dll" "$out/"
    "$KORVANE_WINE" "$out/consumer.exe"
    "$KORVANE_WINE" "$out/consumer_cpp.exe"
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

  version)
    need_prefix
    # windres reads a PE file's resources back as a resource script.
    resources() { "$KORVANE_WINDRES" -i "$1" -O rc; }
    numbers() { sed -n 's/^ *\(FILEVERSION\|PRODUCTVERSION\) \(.*\)$/\1 \2/p'; }
    texts() {
      sed -n 's/^ *VALUE "\(FileVersion\|ProductVersion\|ProductName\|CompanyName\|LegalCopyright\)", \(.*\)$/\1 \2/p'
    }
    dll=$(resources "$prefix/bin/Korvane.dll")
    exe=$(resources "$prefix/bin/korvane.exe")
    [ -n "$(numbers <<<"$dll")" ] || fail "bin/Korvane.dll has no version resource"
    diff <(numbers <<<"$dll") <(numbers <<<"$exe") >&2 ||
      fail "korvane.exe's version numbers differ from Korvane.dll's (< DLL, > tool)"
    diff <(texts <<<"$dll") <(texts <<<"$exe") >&2 ||
      fail "korvane.exe's version texts differ from Korvane.dll's (< DLL, > tool)"
    IFS=. read -r major minor patch <<<"$KORVANE_VERSION"
    resource=$(numbers <<<"$dll" | sed -n 's/^FILEVERSION \(.*\)$/\1/p' | tr -d ' ' | tr ',' '.')
    [[ "$resource" =~ ^$major\.$minor\.[0-9]+\.$patch$ ]] ||
      fail "Korvane.dll's FILEVERSION $resource is not that of version $KORVANE_VERSION"
    # The manifest's assemblyIdentity version: the same four numbers.
    manifest=$(tr -d '"' <<<"$exe" | sed -n 's/.*<assemblyIdentity .* version=\([0-9.]*\) .*/\1/p')
    [ "$manifest" = "$resource" ] || fail "korvane.exe's manifest says version ${manifest:-none}, not $resource"
    ;;

  signed)
    need_prefix
    out="$work/signed"
    rm -rf "$out" && mkdir -p "$out"
    "$KORVANE_OPENSSL" req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Korvane package test" \
      -addext "extendedKeyUsage=codeSigning" -keyout "$out/key.pem" -out "$out/cert.pem" >"$out/openssl.log" 2>&1 ||
      fail "openssl made no certificate: $(cat "$out/openssl.log")"
    for file in Korvane.dll korvane.exe; do
      "$KORVANE_OSSLSIGNCODE" sign -certs "$out/cert.pem" -key "$out/key.pem" -h sha256 -n Korvane \
        -in "$prefix/bin/$file" -out "$out/$file" >"$out/sign.log" 2>&1 ||
        fail "osslsigncode did not sign $file: $(cat "$out/sign.log")"
      "$KORVANE_OSSLSIGNCODE" verify -CAfile "$out/cert.pem" -in "$out/$file" >"$out/verify.log" 2>&1 ||
        fail "the signature of $file does not verify: $(cat "$out/verify.log")"
      # The same check of the file as built, which carries no signature.
      if "$KORVANE_OSSLSIGNCODE" verify -CAfile "$out/cert.pem" -in "$prefix/bin/$file" >/dev/null 2>&1; then
        fail "osslsigncode verify accepted the unsigned $file"
      fi
    done
    "$KORVANE_WINE" "$out/korvane.exe" --version | grep -q '^korvane ' || fail "the signed korvane.exe does not run"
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
