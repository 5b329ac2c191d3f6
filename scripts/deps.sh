#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing Korvane need
# (tshark and text2pcap for the dissector's tests among them, systemd's
# systemd-analyze for the test of korvane-manager's units, unicode-data for
# the test that the hidden-character table is current, ansible-core for the
# Ansible collection's, cpp-httplib for korvane console and headless Chromium
# with its driver and Selenium for the console's browser tests), skipping
# those already present. Pass --i386 to add the 32-bit build's
# packages, --fuzz for clang's fuzzing runtime, --sanitize for clang 14 and
# its sanitizer runtime (the AddressSanitizer build), --windows for the cross
# compiler of Korvane.dll, Wine (32-bit) to run its tests, GoogleTest's
# sources, and clang, lld and llvm (clang-14, lld-link-14, llvm-dlltool-14):
# the MSVC import library Korvane.lib and the package test's MSVC-style
# consumer, and osslsigncode (the package test signs the DLL and the tool);
# the win32-threads mingw-w64 compilers for their runtime, with which clang
# and lld build the Korvane.dll that ships, and its PDB.
# Pass --packages for what the Debian packages' test
# (packaging/test-packages.sh) needs: lintian, file (for cpack's
# dpkg-shlibdeps step) and logrotate.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libssl-dev libgtest-dev libbenchmark-dev
          libsqlite3-dev libcli11-dev nlohmann-json3-dev libutf8proc-dev libtomlplusplus-dev valgrind scdoc groff-base zsh fish
          python3 python3-venv python3-setuptools python3-wheel python3-mypy tshark systemd unicode-data
          ansible-core libcpp-httplib-dev chromium chromium-driver python3-selenium)
i386=0
for arg in "$@"; do
  case "$arg" in
    --i386) i386=1; packages+=(gcc-multilib g++-multilib libssl-dev:i386 libsqlite3-dev:i386 libutf8proc-dev:i386
                               libgtest-dev:i386) ;;
    --windows) i386=1; packages+=(gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix binutils-mingw-w64-i686
                                  wine wine32:i386 googletest clang-14 lld-14 llvm-14 osslsigncode
                                  gcc-mingw-w64-i686-win32 g++-mingw-w64-i686-win32) ;;
    --fuzz|--sanitize) packages+=(clang-14 libclang-rt-14-dev) ;;
    --packages) packages+=(lintian file logrotate) ;;
    *) echo "deps.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
if [ "$i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
# tshark's package asks whether users outside the wireshark group may
# capture; answered beforehand (no), so that the install never stops for it.
if printf '%s\n' "${missing[@]}" | grep -qx tshark; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
